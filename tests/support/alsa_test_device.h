#pragma once

// A real ALSA capture device for tests: a `file` PCM whose captured samples come from a raw PCM
// file (signed 16-bit little-endian, as the test asks for), behind a `plug` so that PortAudio can
// open it like any other device.
//
// The device is defined in a private ALSA configuration named by ALSA_CONFIG_PATH. ALSA and
// PortAudio read the configuration when the audio back end is first initialised, and this process
// initialises it once, so create the AlsaTestDevice before the first use of PortAudio (e.g. in the
// test's SetUp; every test runs in a process of its own). Child processes started while it lives
// (a client under test) inherit the configuration and see the same devices.
//
// Two paces:
// - as_fast_as_read: the `file` PCM itself is not paced by a clock. A running stream receives audio
//   much faster than real time, so a recording of a few milliseconds already holds the whole file.
//   After the file's end the `file` PCM hands out whatever its ring buffer last held, so the device
//   captures from a copy of the file followed by `trailing_silence_bytes` zero bytes: the buffer
//   then holds only silence when the file runs out, and everything after it reads as zeros. For
//   tests that compare what was recorded with the file, byte for byte.
// - real_time: the device plays the file and its trailing silence over and over at 16 kHz mono
//   (32000 bytes a second, what the recorder asks for), like a microphone next to a loudspeaker,
//   so a press of 2.5 s records 2.5 s. The `file` PCM reads its input from one end of a socket
//   pair whose other end a thread here feeds by the wall clock; the reading end waits for the whole
//   amount of each read (SO_RCVLOWAT), so every sample arrives once, in order. While nobody reads,
//   the feeder waits too: a recording starts with at most a few milliseconds of older audio, and
//   the first one from the file's first byte.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quillora::test {

// Hands a sound out through a socket at 16 kHz mono s16 by the wall clock, over and over.
class RealTimeAudioFeed {
public:
    static constexpr std::size_t kBytesPerSecond = 32000;

    explicit RealTimeAudioFeed(std::vector<std::uint8_t> loop) : loop_(std::move(loop)) {
        if (loop_.empty() || loop_.size() % 2 != 0) {
            throw std::invalid_argument("the sound must hold whole 16-bit samples");
        }
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            throw std::system_error(errno, std::generic_category(), "socketpair");
        }
        read_fd_ = ends[0];
        write_fd_ = ends[1];
        // Every read waits for all it asks for, so the file PCM never hands out a stale buffer.
        const int all = INT_MAX;
        const int small = 2048;
        if (::setsockopt(read_fd_, SOL_SOCKET, SO_RCVLOWAT, &all, sizeof all) != 0 ||
            ::setsockopt(write_fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) != 0 ||
            ::fcntl(read_fd_, F_SETFD, 0) != 0) {  // a client process started by the test reads it too
            const int error = errno;
            close_ends();
            throw std::system_error(error, std::generic_category(), "setting up the audio socket");
        }
        thread_ = std::thread([this] { feed(); });
    }

    ~RealTimeAudioFeed() {
        stop_ = true;
        thread_.join();
        close_ends();
    }

    RealTimeAudioFeed(const RealTimeAudioFeed&) = delete;
    RealTimeAudioFeed& operator=(const RealTimeAudioFeed&) = delete;

    int read_fd() const { return read_fd_; }
    const std::vector<std::uint8_t>& loop() const { return loop_; }

private:
    void feed() {
        using namespace std::chrono_literals;
        constexpr std::size_t chunk = kBytesPerSecond / 100;  // 10 ms
        std::vector<std::uint8_t> buffer(chunk);
        std::size_t position = 0;
        auto due = std::chrono::steady_clock::now();
        while (!stop_) {
            for (std::uint8_t& byte : buffer) {
                byte = loop_[position];
                position = (position + 1) % loop_.size();
            }
            if (!send_all(buffer)) return;
            due += 10ms;
            // After waiting for a reader, go on from now: never faster than real time.
            const auto now = std::chrono::steady_clock::now();
            if (now - due > 100ms) due = now;
            std::this_thread::sleep_until(due);
        }
    }

    // Writes the whole buffer, waiting for room; false when stopped or the socket is gone.
    bool send_all(const std::vector<std::uint8_t>& buffer) {
        std::size_t sent = 0;
        while (sent < buffer.size()) {
            pollfd room{write_fd_, POLLOUT, 0};
            const int ready = ::poll(&room, 1, 50);
            if (stop_) return false;
            if (ready <= 0) continue;
            const ssize_t n = ::send(write_fd_, buffer.data() + sent, buffer.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    void close_ends() {
        if (read_fd_ >= 0) ::close(read_fd_);
        if (write_fd_ >= 0) ::close(write_fd_);
        read_fd_ = write_fd_ = -1;
    }

    std::vector<std::uint8_t> loop_;
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class AlsaTestDevice {
public:
    enum class Pace { as_fast_as_read, real_time };

    struct Device {
        std::string name;              // the PCM name, which is also PortAudio's device name
        std::filesystem::path infile;  // the raw PCM it captures
        std::size_t trailing_silence_bytes = 64000;  // two seconds of 16 kHz mono s16
        Pace pace = Pace::as_fast_as_read;
    };

    explicit AlsaTestDevice(std::filesystem::path infile, std::string name = "quillora_test",
                            Pace pace = Pace::as_fast_as_read)
        : AlsaTestDevice(std::vector<Device>{{std::move(name), std::move(infile), 64000, pace}}) {}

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
            if (device.pace == Pace::real_time) {
                feeds_.push_back(std::make_unique<RealTimeAudioFeed>(std::move(content)));
                continue;
            }
            feeds_.push_back(nullptr);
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
        for (std::size_t index = 0; index < devices_.size(); ++index) {
            const Device& device = devices_[index];
            // A number is a descriptor that the file PCM reads from as it is.
            const std::string infile = feeds_[index] ? std::to_string(feeds_[index]->read_fd())
                                                     : "\"" + device.infile.string() + "\"";
            out << "pcm." << device.name << " {\n"
                << "  type plug\n"
                << "  slave.pcm {\n"
                << "    type file\n"
                << "    slave.pcm \"null\"\n"
                << "    file \"/dev/null\"\n"
                << "    infile " << infile << "\n"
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
        feeds_.clear();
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

    // For a real-time device: true when `recorded` is one unbroken stretch of what it plays (its
    // file and trailing silence over and over), i.e. no sample was lost, repeated or made up.
    bool plays(const std::vector<std::uint8_t>& recorded, std::size_t index = 0) const {
        if (index >= feeds_.size() || !feeds_[index]) throw std::logic_error("not a real-time device");
        const std::vector<std::uint8_t>& loop = feeds_[index]->loop();
        // Offsets are tried at the first sound of the recording, which rules most of them out at once.
        const auto sound = std::find_if(recorded.begin(), recorded.end(), [](std::uint8_t b) { return b != 0; });
        const std::size_t first = static_cast<std::size_t>(sound - recorded.begin()) & ~std::size_t{1};
        for (std::size_t offset = 0; offset < loop.size(); offset += 2) {
            bool same = true;
            for (std::size_t i = first; same && i < recorded.size(); ++i) {
                same = recorded[i] == loop[(offset + i) % loop.size()];
            }
            for (std::size_t i = 0; same && i < first; ++i) {
                same = recorded[i] == loop[(offset + i) % loop.size()];
            }
            if (same) return true;
        }
        return false;
    }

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
    std::vector<std::unique_ptr<RealTimeAudioFeed>> feeds_;  // one per device; empty for as_fast_as_read
    std::filesystem::path dir_;
    std::filesystem::path config_path_;
    std::optional<std::string> previous_config_path_;
};

}  // namespace quillora::test
