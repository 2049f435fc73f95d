#pragma once

// Records 16-bit PCM from one input device into memory, for toggle or push-to-talk dictation.

#include "audio/audio_backend.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quillora {

// A recording: signed 16-bit little-endian samples, interleaved frame by frame, and its length.
struct AudioBuffer {
    std::vector<std::uint8_t> audio_bytes;
    double duration = 0.0;  // frames / sample rate, in seconds
};

// The collected PCM bytes, appended into fixed-size chunks mapped straight from the system, so a
// long recording never copies what it already holds and costs its byte count plus the untouched
// rest of one chunk. Handing over copies the chunks into one buffer and unmaps each chunk as soon
// as it is copied, so even then the process holds little more than one copy of the audio.
class PcmChunks {
public:
    static constexpr std::size_t CHUNK_BYTES = 256 * 1024;  // about 8 s of 16 kHz mono audio

    PcmChunks() = default;
    PcmChunks(PcmChunks&& other) noexcept;
    PcmChunks& operator=(PcmChunks&& other) noexcept;
    ~PcmChunks();

    // Throws std::bad_alloc when no chunk can be mapped; nothing of the block is kept then.
    void append(const std::uint8_t* data, std::size_t length);
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() noexcept;
    // Moves everything into one contiguous buffer and leaves this empty.
    std::vector<std::uint8_t> take_joined();

private:
    std::vector<std::uint8_t*> chunks_;
    std::size_t size_ = 0;
};

// Operations run on one caller thread (the Qt thread); the stream callback runs on PortAudio's
// audio thread and shares only the collected audio and the recording flag, under `_lock`.
class StreamingRecorder {
public:
    // A recording keeps at most `maximum_duration` seconds of audio, however fast the device
    // delivers it (a file-backed or virtual device may outrun the clock); none keeps everything.
    explicit StreamingRecorder(int sample_rate = 16000, int num_channels = 1,
                               std::optional<int> device = std::nullopt,
                               std::optional<double> maximum_duration = std::nullopt);
    // Same, with the back end supplied by `backend_loader` instead of the process's PortAudio.
    StreamingRecorder(int sample_rate, int num_channels, std::optional<int> device,
                      AudioBackendLoader backend_loader,
                      std::optional<double> maximum_duration = std::nullopt);
    // Closes a held stream: its callback refers to this object.
    ~StreamingRecorder();

    StreamingRecorder(const StreamingRecorder&) = delete;
    StreamingRecorder& operator=(const StreamingRecorder&) = delete;

    // True when the stream runs; false when a recording is already running or the start failed.
    bool start_recording();
    // Ends the recording and hands over its audio; nothing when no block was collected.
    std::optional<AudioBuffer> get_audio_data();
    bool is_active() const;
    // Ends any recording, closes the stream and drops the audio. Never fails.
    void cleanup() noexcept;

    // The stream callback's body, run on the audio thread once per block.
    int _audio_callback(const void* input, unsigned long frame_count,
                        const PaStreamCallbackTimeInfo* time_info,
                        PaStreamCallbackFlags status_flags);
    void _ensure_audio_deps();

    const int sample_rate;
    const int num_channels;
    const std::optional<int> device;
    const std::optional<double> maximum_duration;
    std::atomic<bool> is_recording{false};

private:
    static int stream_callback(const void* input, void* output, unsigned long frame_count,
                               const PaStreamCallbackTimeInfo* time_info,
                               PaStreamCallbackFlags status_flags, void* user_data) noexcept;
    void close_stream() noexcept;

    AudioBackendLoader backend_loader_;
    std::shared_ptr<AudioBackend> _audio_backend;
    PaStream* _stream = nullptr;
    std::mutex _lock;
    const std::optional<std::size_t> _max_bytes;  // the whole frames within maximum_duration
    PcmChunks _recorded_frames;       // guarded by _lock
    std::size_t _block_count = 0;     // guarded by _lock: blocks collected in this recording
    bool _limit_reached = false;      // guarded by _lock: audio of this recording was dropped
};

// Makes the audio back end available, initialising PortAudio when this process has not yet done
// so. Throws std::runtime_error saying that the audio dependencies are missing, with the
// underlying error nested as its cause.
std::shared_ptr<AudioBackend> _import_audio_deps(const AudioBackendLoader& loader);

}  // namespace quillora
