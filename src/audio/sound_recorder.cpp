#include "audio/sound_recorder.h"

#include "core/logger_service.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace quillora {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const std::shared_ptr<spdlog::logger> instance = get_logger("utils.sound_recorder");
    return instance;
}

constexpr std::size_t kBlocksPerProgressLine = 500;

std::string status_flags_text(PaStreamCallbackFlags flags) {
    static constexpr std::pair<PaStreamCallbackFlags, const char*> kNames[] = {
        {paInputOverflow, "input overflow"},   {paInputUnderflow, "input underflow"},
        {paOutputOverflow, "output overflow"}, {paOutputUnderflow, "output underflow"},
        {paPrimingOutput, "priming output"},
    };
    std::string text;
    for (const auto& [flag, name] : kNames) {
        if (flags & flag) {
            if (!text.empty()) text += ", ";
            text += name;
        }
    }
    return text;
}

// "<step>: <PortAudio's text> [PaErrorCode <n>]", with the host's own error appended when
// PortAudio only knows that the host API failed.
std::string describe_pa_error(AudioBackend& backend, const char* step, PaError error) {
    std::string text = std::string(step) + ": " + backend.error_text(error) + " [PaErrorCode " +
                       std::to_string(error) + "]";
    if (error == paUnanticipatedHostError) {
        if (const PaHostErrorInfo* host = backend.last_host_error_info()) {
            std::string api_name = "unknown host API";
            const PaHostApiIndex api = backend.host_api_type_to_index(host->hostApiType);
            if (api >= 0) {
                if (const PaHostApiInfo* info = backend.host_api_info(api); info && info->name) {
                    api_name = info->name;
                }
            }
            text += ": " + std::string(host->errorText ? host->errorText : "") + " [" + api_name +
                    " error " + std::to_string(host->errorCode) + "]";
        }
    }
    return text;
}

// The bytes of the whole 16-bit frames that fit in `seconds`; none without a limit.
std::optional<std::size_t> bytes_within(std::optional<double> seconds, int sample_rate, int num_channels) {
    if (!seconds) return std::nullopt;
    const double frames = std::floor(std::max(*seconds, 0.0) * std::max(sample_rate, 0));
    return static_cast<std::size_t>(frames) * static_cast<std::size_t>(std::max(num_channels, 1)) * 2;
}

}  // namespace

// --- PcmChunks ---------------------------------------------------------------------------------

namespace {

std::uint8_t* map_chunk() {
    void* p = mmap(nullptr, PcmChunks::CHUNK_BYTES, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return static_cast<std::uint8_t*>(p);
}

void unmap_chunk(std::uint8_t* chunk) noexcept { munmap(chunk, PcmChunks::CHUNK_BYTES); }

}  // namespace

PcmChunks::PcmChunks(PcmChunks&& other) noexcept
    : chunks_(std::move(other.chunks_)), size_(std::exchange(other.size_, 0)) {
    other.chunks_.clear();
}

PcmChunks& PcmChunks::operator=(PcmChunks&& other) noexcept {
    if (this != &other) {
        clear();
        chunks_ = std::move(other.chunks_);
        size_ = std::exchange(other.size_, 0);
        other.chunks_.clear();
    }
    return *this;
}

PcmChunks::~PcmChunks() { clear(); }

void PcmChunks::append(const std::uint8_t* data, std::size_t length) {
    // Map first, so that running out of memory leaves no partial block behind.
    const std::size_t needed = (size_ + length + CHUNK_BYTES - 1) / CHUNK_BYTES;
    if (needed > chunks_.size()) {
        chunks_.reserve(needed);
        while (chunks_.size() < needed) {
            chunks_.push_back(map_chunk());
        }
    }
    while (length > 0) {
        const std::size_t used = size_ % CHUNK_BYTES;
        const std::size_t n = std::min(length, CHUNK_BYTES - used);
        std::uint8_t* target = chunks_[size_ / CHUNK_BYTES] + used;
        if (data != nullptr) {
            std::memcpy(target, data, n);
            data += n;
        } else {
            std::memset(target, 0, n);
        }
        size_ += n;
        length -= n;
    }
}

void PcmChunks::clear() noexcept {
    for (std::uint8_t* chunk : chunks_) {
        unmap_chunk(chunk);
    }
    chunks_.clear();
    size_ = 0;
}

std::vector<std::uint8_t> PcmChunks::take_joined() {
    std::vector<std::uint8_t> joined;
    joined.reserve(size_);  // fresh pages: they cost memory only as they are written
    std::size_t remaining = size_;
    for (std::uint8_t*& chunk : chunks_) {
        const std::size_t n = std::min(remaining, CHUNK_BYTES);
        joined.insert(joined.end(), chunk, chunk + n);
        remaining -= n;
        unmap_chunk(chunk);
        chunk = nullptr;
    }
    chunks_.clear();
    size_ = 0;
    return joined;
}

// --- StreamingRecorder -------------------------------------------------------------------------

std::shared_ptr<AudioBackend> _import_audio_deps(const AudioBackendLoader& loader) {
    try {
        return loader();
    } catch (...) {
        std::throw_with_nested(std::runtime_error(
            "Audio dependencies are missing. Please install PortAudio "
            "(Debian/Ubuntu: sudo apt install libportaudio2)."));
    }
}

StreamingRecorder::StreamingRecorder(int sample_rate, int num_channels, std::optional<int> device,
                                     std::optional<double> maximum_duration)
    : StreamingRecorder(sample_rate, num_channels, device, &load_portaudio_backend, maximum_duration) {}

StreamingRecorder::StreamingRecorder(int sample_rate, int num_channels, std::optional<int> device,
                                     AudioBackendLoader backend_loader,
                                     std::optional<double> maximum_duration)
    : sample_rate(sample_rate),
      num_channels(num_channels),
      device(device),
      maximum_duration(maximum_duration),
      backend_loader_(std::move(backend_loader)),
      _max_bytes(bytes_within(maximum_duration, sample_rate, num_channels)) {
    logger();
}

StreamingRecorder::~StreamingRecorder() { cleanup(); }

void StreamingRecorder::_ensure_audio_deps() {
    if (!_audio_backend) {
        _audio_backend = _import_audio_deps(backend_loader_);
    }
}

bool StreamingRecorder::start_recording() {
    if (is_recording.load()) {
        logger()->warn("Recording is already in progress");
        return false;
    }
    try {
        logger()->debug("🎤 StreamingRecorder: Ensuring audio dependencies...");
        _ensure_audio_deps();
        AudioBackend& backend = *_audio_backend;

        {
            std::lock_guard guard(_lock);
            _recorded_frames.clear();
            _block_count = 0;
            _limit_reached = false;
            is_recording.store(true);
        }

        logger()->debug("🎤 StreamingRecorder: Creating input stream...");
        const PaDeviceIndex index = device ? *device : backend.default_input_device();
        const PaDeviceInfo* info = backend.device_info(index);
        if (info == nullptr) {
            throw std::runtime_error("No audio device with index " + std::to_string(index));
        }
        const PaStreamParameters input{index, num_channels, paInt16,
                                       info->defaultHighInputLatency, nullptr};
        // A stream left open by a failed start still holds its device; let go of it first.
        close_stream();
        PaStream* stream = nullptr;
        const PaError open_error =
            backend.open_stream(&stream, &input, sample_rate, paFramesPerBufferUnspecified,
                                paNoFlag, &StreamingRecorder::stream_callback, this);
        if (open_error != paNoError) {
            throw std::runtime_error(
                describe_pa_error(backend, "Error opening input stream", open_error));
        }
        _stream = stream;

        logger()->debug("🎤 StreamingRecorder: Starting stream...");
        const PaError start_error = backend.start_stream(_stream);
        if (start_error != paNoError) {
            throw std::runtime_error(describe_pa_error(backend, "Error starting stream", start_error));
        }
        logger()->info("✅ StreamingRecorder: Started (sample_rate={}, channels={})", sample_rate,
                       num_channels);
        return true;
    } catch (const std::exception& e) {
        logger()->error("Failed to start recording: {}", e.what());
    } catch (...) {
        logger()->error("Failed to start recording: {}", "unknown error");
    }
    is_recording.store(false);
    return false;
}

std::optional<AudioBuffer> StreamingRecorder::get_audio_data() {
    // Stop before taking the lock: Pa_StopStream waits for a running callback, which takes it.
    if (is_recording.load() && _stream != nullptr) {
        close_stream();
    }
    PcmChunks collected;
    {
        std::lock_guard guard(_lock);
        is_recording.store(false);
        if (_block_count == 0) {
            return std::nullopt;
        }
        collected = std::move(_recorded_frames);
        _recorded_frames = PcmChunks();
        _block_count = 0;
    }
    AudioBuffer buffer;
    buffer.audio_bytes = collected.take_joined();
    const std::size_t frames =
        buffer.audio_bytes.size() / (2 * static_cast<std::size_t>(std::max(num_channels, 1)));
    buffer.duration = static_cast<double>(frames) / static_cast<double>(sample_rate);
    return buffer;
}

bool StreamingRecorder::is_active() const { return is_recording.load(); }

void StreamingRecorder::cleanup() noexcept {
    close_stream();
    try {
        std::lock_guard guard(_lock);
        is_recording.store(false);
        _recorded_frames.clear();
        _block_count = 0;
    } catch (...) {
        is_recording.store(false);
    }
}

void StreamingRecorder::close_stream() noexcept {
    if (_stream == nullptr) {
        return;
    }
    if (_audio_backend) {
        // Failures are ignored: the stream is dropped either way.
        _audio_backend->stop_stream(_stream);
        _audio_backend->close_stream(_stream);
    }
    _stream = nullptr;
}

int StreamingRecorder::_audio_callback(const void* input, unsigned long frame_count,
                                       const PaStreamCallbackTimeInfo* /*time_info*/,
                                       PaStreamCallbackFlags status_flags) {
    if (status_flags != 0) {
        logger()->debug("🎤 Audio input status: {}", status_flags_text(status_flags));
    }
    {
        std::lock_guard guard(_lock);
        if (is_recording.load()) {
            const std::size_t frame_bytes = static_cast<std::size_t>(std::max(num_channels, 1)) * 2;
            if (frame_count > std::numeric_limits<std::size_t>::max() / frame_bytes -
                                  _recorded_frames.size() / frame_bytes) {
                throw std::length_error("block of " + std::to_string(frame_count) +
                                        " frames does not fit in memory");
            }
            std::size_t bytes = static_cast<std::size_t>(frame_count) * frame_bytes;
            const std::size_t room = _max_bytes ? *_max_bytes - std::min(*_max_bytes, _recorded_frames.size())
                                                : bytes;
            if (bytes > room) {
                bytes = room;
                if (!_limit_reached) {
                    _limit_reached = true;
                    logger()->warn("🎤 Recording reached its maximum of {:g}s of audio; later audio is dropped",
                                   *maximum_duration);
                }
            }
            if (bytes > 0 || !_limit_reached) {  // an empty block still counts, unless it was cut
                _recorded_frames.append(static_cast<const std::uint8_t*>(input), bytes);
                ++_block_count;
                if (_block_count % kBlocksPerProgressLine == 0) {
                    logger()->debug("🎤 Audio callback: {} frames captured", _block_count);
                }
            }
        }
    }
    return paContinue;
}

int StreamingRecorder::stream_callback(const void* input, void* /*output*/,
                                       unsigned long frame_count,
                                       const PaStreamCallbackTimeInfo* time_info,
                                       PaStreamCallbackFlags status_flags,
                                       void* user_data) noexcept {
    // Nothing may unwind into PortAudio's C code; an error ends the stream instead.
    try {
        return static_cast<StreamingRecorder*>(user_data)->_audio_callback(input, frame_count,
                                                                           time_info, status_flags);
    } catch (...) {
        return paAbort;
    }
}

}  // namespace quillora
