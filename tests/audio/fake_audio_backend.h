#pragma once

// A scripted stand-in for PortAudio: a device table, host APIs, injectable failures, and streams
// whose callback the test drives block by block, the way PortAudio's audio thread would.

#include "audio/audio_backend.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::test {

class FakeAudioBackend : public AudioBackend {
public:
    struct Device {
        std::string name;
        PaHostApiIndex host_api = 0;
        int max_input_channels = 1;
        double default_sample_rate = 44100.0;
    };

    // Device table.
    std::vector<Device> devices;
    std::vector<std::string> host_api_names = {"ALSA"};
    PaDeviceIndex default_input = paNoDevice;
    PaDeviceIndex count_error = 0;               // a negative value makes device_count fail
    std::optional<PaDeviceIndex> missing_info;   // device_info gives nothing for this index

    // Streams.
    PaError open_result = paNoError;
    PaError start_result = paNoError;
    int open_calls = 0;
    int start_calls = 0;
    int stop_calls = 0;
    int close_calls = 0;
    int open_streams = 0;  // opened and not yet closed
    PaStreamParameters last_input{};
    double last_sample_rate = 0;
    unsigned long last_frames_per_buffer = 0;
    PaStreamFlags last_flags = 0;
    PaStreamCallback* callback = nullptr;
    void* user_data = nullptr;
    PaHostErrorInfo host_error{paALSA, -16, "Device or resource busy"};

    int count_calls = 0;

    PaDeviceIndex device_count() override {
        ++count_calls;
        return count_error < 0 ? count_error : static_cast<PaDeviceIndex>(devices.size());
    }
    const PaDeviceInfo* device_info(PaDeviceIndex index) override {
        if (index < 0 || index >= static_cast<PaDeviceIndex>(devices.size()) || missing_info == index) {
            return nullptr;
        }
        info_.resize(devices.size());
        const Device& d = devices[static_cast<std::size_t>(index)];
        PaDeviceInfo& info = info_[static_cast<std::size_t>(index)];
        info = PaDeviceInfo{};
        info.structVersion = 2;
        info.name = d.name.c_str();
        info.hostApi = d.host_api;
        info.maxInputChannels = d.max_input_channels;
        info.defaultHighInputLatency = 0.04;
        info.defaultSampleRate = d.default_sample_rate;
        return &info;
    }
    PaDeviceIndex default_input_device() override { return default_input; }
    const PaHostApiInfo* host_api_info(PaHostApiIndex index) override {
        if (index < 0 || index >= static_cast<PaHostApiIndex>(host_api_names.size())) {
            return nullptr;
        }
        api_info_.resize(host_api_names.size());
        PaHostApiInfo& info = api_info_[static_cast<std::size_t>(index)];
        info = PaHostApiInfo{};
        info.name = host_api_names[static_cast<std::size_t>(index)].c_str();
        return &info;
    }
    PaHostApiIndex host_api_type_to_index(PaHostApiTypeId type) override {
        return type == paALSA ? 0 : paHostApiNotFound;
    }

    PaError open_stream(PaStream** stream, const PaStreamParameters* input, double sample_rate,
                        unsigned long frames_per_buffer, PaStreamFlags flags,
                        PaStreamCallback* cb, void* user) override {
        ++open_calls;
        last_input = *input;
        last_sample_rate = sample_rate;
        last_frames_per_buffer = frames_per_buffer;
        last_flags = flags;
        if (open_result != paNoError) {
            return open_result;
        }
        ++open_streams;
        callback = cb;
        user_data = user;
        running_ = false;
        *stream = reinterpret_cast<PaStream*>(&stream_token_);
        return paNoError;
    }
    PaError start_stream(PaStream*) override {
        ++start_calls;
        if (start_result == paNoError) running_ = true;
        return start_result;
    }
    // Runs inside stop_stream, before the stream counts as stopped (a callback still in progress).
    std::function<void()> on_stop;

    PaError stop_stream(PaStream*) override {
        ++stop_calls;
        if (on_stop) on_stop();
        running_ = false;
        return paNoError;
    }
    PaError close_stream(PaStream*) override {
        ++close_calls;
        --open_streams;
        running_ = false;
        callback = nullptr;
        return paNoError;
    }
    std::string error_text(PaError error) override {
        switch (error) {
            case paInvalidSampleRate: return "Invalid sample rate";
            case paDeviceUnavailable: return "Device unavailable";
            case paUnanticipatedHostError: return "Unanticipated host error";
            default: return "Fake error";
        }
    }
    const PaHostErrorInfo* last_host_error_info() override { return &host_error; }

    bool running() const { return running_; }

    // Delivers one block to the running stream, as PortAudio's audio thread does; returns the
    // callback's answer.
    int deliver(const std::vector<std::int16_t>& samples, unsigned long frames,
                PaStreamCallbackFlags flags = 0) {
        if (callback == nullptr || !running_) {
            throw std::logic_error("no running stream");
        }
        PaStreamCallbackTimeInfo time{};
        const int result = callback(samples.data(), nullptr, frames, &time, flags, user_data);
        if (result != paContinue) running_ = false;
        return result;
    }

private:
    std::vector<PaDeviceInfo> info_;
    std::vector<PaHostApiInfo> api_info_;
    int stream_token_ = 0;
    bool running_ = false;
};

// A loader that always hands out `backend`.
inline AudioBackendLoader loader_for(std::shared_ptr<FakeAudioBackend> backend) {
    return [backend]() -> std::shared_ptr<AudioBackend> { return backend; };
}

}  // namespace quillora::test
