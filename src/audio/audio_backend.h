#pragma once

// The audio back end shared by the device list and every recorder: PortAudio, loaded on first use
// and initialised once per process, so a device index means the same everywhere.

#include <portaudio.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace quillora {

// The PortAudio calls the audio modules make. The real implementation forwards to the library;
// tests hand the modules a stand-in through the loaders below.
class AudioBackend {
public:
    virtual ~AudioBackend() = default;

    virtual PaDeviceIndex device_count() = 0;
    virtual const PaDeviceInfo* device_info(PaDeviceIndex index) = 0;
    virtual PaDeviceIndex default_input_device() = 0;
    virtual const PaHostApiInfo* host_api_info(PaHostApiIndex index) = 0;
    virtual PaHostApiIndex host_api_type_to_index(PaHostApiTypeId type) = 0;

    virtual PaError open_stream(PaStream** stream, const PaStreamParameters* input,
                                double sample_rate, unsigned long frames_per_buffer,
                                PaStreamFlags flags, PaStreamCallback* callback,
                                void* user_data) = 0;
    virtual PaError start_stream(PaStream* stream) = 0;
    virtual PaError stop_stream(PaStream* stream) = 0;
    virtual PaError close_stream(PaStream* stream) = 0;

    virtual std::string error_text(PaError error) = 0;
    virtual const PaHostErrorInfo* last_host_error_info() = 0;
};

// The PortAudio library itself could not be loaded (or lacks a function we call).
class AudioLibraryMissingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Makes a back end available; throws when it cannot.
using AudioBackendLoader = std::function<std::shared_ptr<AudioBackend>()>;

// The process-wide PortAudio back end. The first successful call loads the library, silences
// ALSA's (and JACK's) diagnostics on stderr and runs Pa_Initialize; later calls return the same
// object. Pa_Terminate runs when the process exits. Throws AudioLibraryMissingError when the
// library cannot be loaded and std::runtime_error when Pa_Initialize fails; nothing of a failure
// is kept, so the next call tries again.
std::shared_ptr<AudioBackend> load_portaudio_backend();

// Loads the PortAudio functions from `library` without initialising anything, only to check that
// the library is usable. Throws AudioLibraryMissingError as above.
void probe_portaudio_library(const std::string& library);

// The soname the back end is loaded from.
inline constexpr const char* PORTAUDIO_LIBRARY = "libportaudio.so.2";

}  // namespace quillora
