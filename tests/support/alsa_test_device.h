#pragma once

// A real ALSA capture device for tests: a `file` PCM whose captured samples come from a raw PCM
// file (signed 16-bit little-endian, as the test asks for), behind a `plug` so that PortAudio can
// open it like any other device. After the file's end the device delivers silence.
//
// The device is defined in a private ALSA configuration named by ALSA_CONFIG_PATH. ALSA and
// PortAudio read the configuration when the audio back end is first initialised, and this process
// initialises it once, so create the AlsaTestDevice before the first use of PortAudio (e.g. in the
// test's SetUp; every test runs in a process of its own).
//
// Note: the device is not paced by a clock. A running stream receives audio much faster than real
// time, so a recording of a few milliseconds already holds the whole file. After the file's end
// the `file` PCM hands out whatever its ring buffer last held, so the device captures from a copy
// of the file followed by `trailing_silence_bytes` zero bytes: the buffer then holds only silence
// when the file runs out, and everything after the file's content reads as zeros.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quillora::test {

class AlsaTestDevice {
public:
    struct Device {
        std::string name;              // the PCM name, which is also PortAudio's device name
        std::filesystem::path infile;  // the raw PCM it captures
        std::size_t trailing_silence_bytes = 64000;  // two seconds of 16 kHz mono s16
    };

    explicit AlsaTestDevice(std::filesystem::path infile, std::string name = "quillora_test")
        : AlsaTestDevice(std::vector<Device>{{std::move(name), std::move(infile)}}) {}

    explicit AlsaTestDevice(const std::vector<Device>& devices) : devices_(devices) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillora-alsa-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        dir_ = pattern;
        for (Device& device : devices_) {
            std::vector<std::uint8_t> content = read_bytes(device.infile);
            content.resize(content.size() + device.trailing_silence_bytes, 0);
            device.infile = dir_ / (device.name + ".raw");
            std::ofstream copy(device.infile, std::ios::binary);
            copy.write(reinterpret_cast<const char*>(content.data()),
                       static_cast<std::streamsize>(content.size()));
            if (!copy) {
                throw std::runtime_error("cannot write " + device.infile.string());
            }
        }
        config_path_ = dir_ / "asound.conf";
        std::ofstream out(config_path_);
        out << "</usr/share/alsa/alsa.conf>\n";
        for (const Device& device : devices_) {
            out << "pcm." << device.name << " {\n"
                << "  type plug\n"
                << "  slave.pcm {\n"
                << "    type file\n"
                << "    slave.pcm \"null\"\n"
                << "    file \"/dev/null\"\n"
                << "    infile \"" << device.infile.string() << "\"\n"
                << "    format \"raw\"\n"
                << "  }\n"
                << "}\n";
        }
        out.close();
        if (!out) {
            throw std::runtime_error("cannot write " + config_path_.string());
        }
        if (const char* previous = std::getenv("ALSA_CONFIG_PATH")) {
            previous_config_path_ = previous;
        }
        setenv("ALSA_CONFIG_PATH", config_path_.c_str(), 1);
    }

    ~AlsaTestDevice() {
        if (previous_config_path_) {
            setenv("ALSA_CONFIG_PATH", previous_config_path_->c_str(), 1);
        } else {
            unsetenv("ALSA_CONFIG_PATH");
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    AlsaTestDevice(const AlsaTestDevice&) = delete;
    AlsaTestDevice& operator=(const AlsaTestDevice&) = delete;

    const std::string& name() const { return devices_.front().name; }
    const std::vector<Device>& devices() const { return devices_; }
    const std::filesystem::path& config_path() const { return config_path_; }
    const std::filesystem::path& directory() const { return dir_; }

#ifdef QUILLORA_SOURCE_DIR
    // About three seconds of espeak-ng speech, 16 kHz mono signed 16-bit little-endian.
    static std::filesystem::path speech_pcm_path() {
        return std::filesystem::path(QUILLORA_SOURCE_DIR) / "tests/support/data/speech_16k_mono.raw";
    }
#endif

    static std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            throw std::runtime_error("cannot read " + path.string());
        }
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::vector<Device> devices_;
    std::filesystem::path dir_;
    std::filesystem::path config_path_;
    std::optional<std::string> previous_config_path_;
};

}  // namespace quillora::test
