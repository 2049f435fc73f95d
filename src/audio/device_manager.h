#pragma once

// The list of audio input devices: one entry per physical device, ordered by preference, and the
// user's choice of device kept in memory and in the settings document.

#include "audio/audio_backend.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

class ConfigManager;

// One input device as the device list shows it. Made by DeviceManager::refresh_devices only.
struct AudioDevice {
    AudioDevice(int device_id, std::string name, int hostapi, int max_input_channels,
                double default_samplerate, bool is_default = false,
                std::string hostapi_name = {});

    int device_id;  // PortAudio device index: what is selected, saved and handed to the recorder
    std::string name;  // normalised, not PortAudio's raw name
    int hostapi;
    int max_input_channels;
    double default_samplerate;
    bool is_default;
    std::string hostapi_name;  // "Unknown" when the host API could not be read

    // The name, followed by " (Default)" for PortAudio's default input device.
    std::string display_text() const;

    bool operator==(const AudioDevice&) const = default;
};

// Not thread-safe: used from the Qt thread only.
class DeviceManager {
public:
    // Uses the given settings store, else a store of its own on the default settings document.
    // Loads nothing: the back end and the saved selection come on first use.
    explicit DeviceManager(std::shared_ptr<ConfigManager> config_manager = nullptr);
    // Same, with the back end supplied by `backend_loader` instead of the process's PortAudio.
    DeviceManager(std::shared_ptr<ConfigManager> config_manager, AudioBackendLoader backend_loader);

    // Enumerates, folds and orders the input devices and caches the result. A back end that
    // cannot be loaded throws; any other failure is logged and gives an empty list, leaving the
    // cached list as it was.
    std::vector<AudioDevice> refresh_devices();
    // The cached list; enumerates when it is empty.
    std::vector<AudioDevice> get_devices();
    std::optional<AudioDevice> get_default_device();
    std::optional<AudioDevice> get_device_by_id(int device_id);
    // Selects and saves a listed device; true only when the settings document was saved.
    bool set_selected_device(int device_id);
    std::optional<AudioDevice> get_selected_device();
    std::optional<int> get_selected_device_id() const;
    // Migrates the legacy device file and reads the saved selection.
    void load_config();
    // The selected device when listed, else the default (or first) device, else nothing.
    std::optional<int> get_effective_device_id();

    static std::string _normalize_device_name(std::string_view name);
    void _ensure_audio_backend();

    std::shared_ptr<ConfigManager> config;

private:
    AudioBackendLoader backend_loader_;
    std::shared_ptr<AudioBackend> _audio_backend;
    std::optional<int> _current_device_id;
    std::vector<AudioDevice> _devices;
};

}  // namespace quillora
