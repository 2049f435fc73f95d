#include "audio/device_manager.h"

#include "core/config_manager.h"
#include "core/logger_service.h"
#include "core/python_json.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace quillora {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const std::shared_ptr<spdlog::logger> instance = get_logger("utils.device_manager");
    return instance;
}

constexpr const char* kSelectedDeviceKey = "device.selected_device_id";

// One UTF-8 sequence starting at `pos`: its code point and length. A byte that does not start a
// valid sequence counts as one unit with no code point.
struct Utf8Unit {
    char32_t code_point;
    std::size_t length;
    bool valid;
};

Utf8Unit decode_utf8(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return {0, 1, false};
    }
    if (pos + length > text.size()) {
        return {0, 1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) {
            return {0, 1, false};
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return {0, 1, false};
    }
    return {cp, length, true};
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Unit unit = decode_utf8(text, pos);
        if (!unit.valid) {
            return false;
        }
        pos += unit.length;
    }
    return true;
}

// Unicode White_Space.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string pa_error_description(AudioBackend& backend, PaError error) {
    return backend.error_text(error) + " [PaErrorCode " + std::to_string(error) + "]";
}

// Device information copied out of PortAudio, so later calls cannot invalidate it.
struct RawDevice {
    std::string name;
    PaHostApiIndex host_api;
    int max_input_channels;
    double default_sample_rate;
};

int score_device(const AudioDevice& device, const std::string& raw_name) {
    int score = 0;
    const auto contains = [](const std::string& text, const char* part) {
        return text.find(part) != std::string::npos;
    };
    if (device.is_default) score += 100;
    if (contains(device.hostapi_name, "MME")) score += 50;
    if (contains(device.hostapi_name, "DirectSound")) score += 40;
    if (contains(raw_name, "Sound Mapper") || contains(raw_name, "Primary")) score += 30;
    if (contains(device.hostapi_name, "WASAPI")) score += 20;
    return score;
}

// A saved selection as a device index: whole numbers as they are, fractions truncated toward
// zero, booleans as 1 and 0, and text holding a whole decimal number.

int device_id_from_setting(const nlohmann::json& value) {
    const auto in_range = [&](long double number) {
        if (number < static_cast<long double>(std::numeric_limits<int>::min()) ||
            number > static_cast<long double>(std::numeric_limits<int>::max())) {
            throw std::out_of_range("device index out of range: " + value.dump());
        }
        return static_cast<int>(number);
    };
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number_unsigned()) {
        return in_range(static_cast<long double>(value.get<std::uint64_t>()));
    }
    if (value.is_number_integer()) {
        return in_range(static_cast<long double>(value.get<std::int64_t>()));
    }
    if (value.is_number_float()) {
        return in_range(std::trunc(static_cast<long double>(value.get<double>())));
    }
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        std::size_t begin = 0;
        std::size_t end = text.size();
        const auto blank = [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x80 && is_unicode_space(byte);
        };
        while (begin < end && blank(text[begin])) ++begin;
        while (end > begin && blank(text[end - 1])) --end;
        std::string_view digits(text.data() + begin, end - begin);
        std::size_t pos = 0;
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) pos = 1;
        const bool well_formed =
            pos < digits.size() &&
            std::all_of(digits.begin() + static_cast<std::ptrdiff_t>(pos), digits.end(),
                        [](char c) { return c >= '0' && c <= '9'; });
        if (!well_formed) {
            throw std::invalid_argument("not a whole number: " + value.dump());
        }
        errno = 0;
        const std::string number(digits);
        const long long parsed = std::strtoll(number.c_str(), nullptr, 10);
        if (errno == ERANGE) {
            throw std::out_of_range("device index out of range: " + value.dump());
        }
        return in_range(static_cast<long double>(parsed));
    }
    if (const auto digits = python_json::big_integer_text(value)) {
        throw std::out_of_range("device index out of range: " + std::string(*digits));
    }
    throw std::invalid_argument("cannot use " + value.dump() + " as a device index");
}

}  // namespace

AudioDevice::AudioDevice(int device_id, std::string name, int hostapi, int max_input_channels,
                         double default_samplerate, bool is_default, std::string hostapi_name)
    : device_id(device_id),
      name(std::move(name)),
      hostapi(hostapi),
      max_input_channels(max_input_channels),
      default_samplerate(default_samplerate),
      is_default(is_default),
      hostapi_name(std::move(hostapi_name)) {}

std::string AudioDevice::display_text() const {
    return is_default ? name + " (Default)" : name;
}

DeviceManager::DeviceManager(std::shared_ptr<ConfigManager> config_manager)
    : DeviceManager(std::move(config_manager), &load_portaudio_backend) {}

DeviceManager::DeviceManager(std::shared_ptr<ConfigManager> config_manager,
                             AudioBackendLoader backend_loader)
    : config(config_manager ? std::move(config_manager) : std::make_shared<ConfigManager>()),
      backend_loader_(std::move(backend_loader)) {
    logger();
}

void DeviceManager::_ensure_audio_backend() {
    if (_audio_backend) {
        return;
    }
    try {
        _audio_backend = backend_loader_();
    } catch (const AudioLibraryMissingError& e) {
        throw std::runtime_error(
            std::string("The PortAudio library is required for device enumeration. "
                        "Please install it (Debian/Ubuntu: sudo apt install libportaudio2). "
                        "Details: ") +
            e.what());
    }
}

std::string DeviceManager::_normalize_device_name(std::string_view name) {
    struct Unit {
        std::string_view bytes;
        bool space;
    };
    std::vector<Unit> units;
    for (std::size_t pos = 0; pos < name.size();) {
        const Utf8Unit u = decode_utf8(name, pos);
        units.push_back({name.substr(pos, u.length), u.valid && is_unicode_space(u.code_point)});
        pos += u.length;
    }
    std::size_t first = 0;
    std::size_t last = units.size();
    while (first < last && units[first].space) ++first;
    while (last > first && units[last - 1].space) --last;

    std::string result;
    long open = 0;
    long close = 0;
    bool in_space_run = false;
    for (std::size_t i = first; i < last; ++i) {
        if (units[i].space) {
            if (!in_space_run) result += ' ';
            in_space_run = true;
            continue;
        }
        in_space_run = false;
        if (units[i].bytes == "(") ++open;
        if (units[i].bytes == ")") ++close;
        result += units[i].bytes;
    }
    if (open > close) {
        result.append(static_cast<std::size_t>(open - close), ')');
    }
    return result;
}

std::vector<AudioDevice> DeviceManager::refresh_devices() {
    _ensure_audio_backend();
    AudioBackend& backend = *_audio_backend;
    try {
        const PaDeviceIndex count = backend.device_count();
        if (count < 0) {
            throw std::runtime_error("cannot count devices: " + pa_error_description(backend, count));
        }
        std::vector<RawDevice> all;
        all.reserve(static_cast<std::size_t>(count));
        for (PaDeviceIndex i = 0; i < count; ++i) {
            const PaDeviceInfo* info = backend.device_info(i);
            if (info == nullptr) {
                throw std::runtime_error("no device information for device " + std::to_string(i));
            }
            std::string raw_name = info->name ? info->name : "";
            if (!is_valid_utf8(raw_name)) {
                throw std::runtime_error("the name of device " + std::to_string(i) +
                                         " is not valid UTF-8");
            }
            all.push_back({std::move(raw_name), info->hostApi, info->maxInputChannels,
                           info->defaultSampleRate});
        }

        std::optional<int> default_device_id;
        const PaDeviceIndex default_index = backend.default_input_device();
        if (default_index != paNoDevice && default_index >= 0) {
            const PaDeviceInfo* info = backend.device_info(default_index);
            if (info != nullptr && info->maxInputChannels >= 1) {
                default_device_id = default_index;
            }
        }

        // Normalised name -> (device, score), names kept in the order first stored.
        std::vector<std::pair<AudioDevice, int>> device_map;
        std::unordered_map<std::string, std::size_t> position;
        int total_inputs = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const RawDevice& raw = all[i];
            if (raw.max_input_channels <= 0) {
                continue;
            }
            ++total_inputs;
            const int index = static_cast<int>(i);
            std::string hostapi_name = "Unknown";
            if (const PaHostApiInfo* api = backend.host_api_info(raw.host_api);
                api != nullptr && api->name != nullptr && is_valid_utf8(api->name)) {
                hostapi_name = api->name;
            }
            AudioDevice device(index, _normalize_device_name(raw.name), raw.host_api,
                               raw.max_input_channels, raw.default_sample_rate,
                               default_device_id == index, std::move(hostapi_name));
            const int score = score_device(device, raw.name);
            const auto found = position.find(device.name);
            if (found == position.end()) {
                position.emplace(device.name, device_map.size());
                device_map.emplace_back(std::move(device), score);
            } else if (score > device_map[found->second].second) {
                device_map[found->second] = {std::move(device), score};
            }
        }

        std::stable_sort(device_map.begin(), device_map.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        std::vector<AudioDevice> result;
        result.reserve(device_map.size());
        for (auto& entry : device_map) {
            result.push_back(std::move(entry.first));
        }
        _devices = result;
        logger()->info("Found {} input devices (filtered from {} total)", result.size(),
                       total_inputs);
        return result;
    } catch (const std::exception& e) {
        logger()->error("Failed to enumerate devices: {}", e.what());
    } catch (...) {
        logger()->error("Failed to enumerate devices: {}", "unknown error");
    }
    return {};
}

std::vector<AudioDevice> DeviceManager::get_devices() {
    if (_devices.empty()) {
        return refresh_devices();
    }
    return _devices;
}

std::optional<AudioDevice> DeviceManager::get_default_device() {
    const std::vector<AudioDevice> devices = get_devices();
    for (const AudioDevice& device : devices) {
        if (device.is_default) {
            return device;
        }
    }
    if (!devices.empty()) {
        return devices.front();
    }
    return std::nullopt;
}

std::optional<AudioDevice> DeviceManager::get_device_by_id(int device_id) {
    for (const AudioDevice& device : get_devices()) {
        if (device.device_id == device_id) {
            return device;
        }
    }
    return std::nullopt;
}

bool DeviceManager::set_selected_device(int device_id) {
    const std::optional<AudioDevice> device = get_device_by_id(device_id);
    if (!device) {
        logger()->warn("Device with ID {} not found", device_id);
        return false;
    }
    _current_device_id = device_id;
    const bool saved = config->set(kSelectedDeviceKey, device_id);
    if (saved) {
        logger()->info("Selected device: {}", device->display_text());
    } else {
        logger()->error("Failed to save device selection to config");
    }
    return saved;
}

std::optional<AudioDevice> DeviceManager::get_selected_device() {
    if (!_current_device_id) {
        return std::nullopt;
    }
    return get_device_by_id(*_current_device_id);
}

std::optional<int> DeviceManager::get_selected_device_id() const {
    return _current_device_id;
}

void DeviceManager::load_config() {
    try {
        config->migrate_device_config();
        const auto value = config->get(kSelectedDeviceKey);
        if (value.is_null()) {
            return;
        }
        _current_device_id = device_id_from_setting(value);
        logger()->info("Loaded saved device selection ID: {}",
                       value.is_string() ? value.get<std::string>() : value.dump());
    } catch (const std::exception& e) {
        logger()->error("Failed to load device config: {}", e.what());
    } catch (...) {
        logger()->error("Failed to load device config: {}", "unknown error");
    }
}

std::optional<int> DeviceManager::get_effective_device_id() {
    if (const std::optional<AudioDevice> selected = get_selected_device()) {
        return selected->device_id;
    }
    if (const std::optional<AudioDevice> fallback = get_default_device()) {
        return fallback->device_id;
    }
    return std::nullopt;
}

}  // namespace quillora
