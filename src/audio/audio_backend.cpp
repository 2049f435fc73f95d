#include "audio/audio_backend.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace quillora {
namespace {

// The PortAudio entry points, resolved from the library at run time so that a missing library
// fails the call that needs it instead of the whole program.
struct PortAudioFunctions {
    void* handle = nullptr;
    decltype(&Pa_Initialize) initialize = nullptr;
    decltype(&Pa_Terminate) terminate = nullptr;
    decltype(&Pa_GetDeviceCount) get_device_count = nullptr;
    decltype(&Pa_GetDeviceInfo) get_device_info = nullptr;
    decltype(&Pa_GetDefaultInputDevice) get_default_input_device = nullptr;
    decltype(&Pa_GetHostApiInfo) get_host_api_info = nullptr;
    decltype(&Pa_HostApiTypeIdToHostApiIndex) host_api_type_to_index = nullptr;
    decltype(&Pa_OpenStream) open_stream = nullptr;
    decltype(&Pa_StartStream) start_stream = nullptr;
    decltype(&Pa_StopStream) stop_stream = nullptr;
    decltype(&Pa_CloseStream) close_stream = nullptr;
    decltype(&Pa_GetErrorText) get_error_text = nullptr;
    decltype(&Pa_GetLastHostErrorInfo) get_last_host_error_info = nullptr;
};

template <typename F>
void resolve(void* handle, const char* name, F& target) {
    dlerror();
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        const char* why = dlerror();
        throw AudioLibraryMissingError(std::string("PortAudio function ") + name +
                                       " not found: " + (why ? why : "unknown error"));
    }
    target = reinterpret_cast<F>(symbol);
}

PortAudioFunctions open_library(const std::string& library) {
    PortAudioFunctions f;
    f.handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (f.handle == nullptr) {
        const char* why = dlerror();
        throw AudioLibraryMissingError("cannot load " + library + ": " +
                                       (why ? why : "unknown error"));
    }
    try {
        resolve(f.handle, "Pa_Initialize", f.initialize);
        resolve(f.handle, "Pa_Terminate", f.terminate);
        resolve(f.handle, "Pa_GetDeviceCount", f.get_device_count);
        resolve(f.handle, "Pa_GetDeviceInfo", f.get_device_info);
        resolve(f.handle, "Pa_GetDefaultInputDevice", f.get_default_input_device);
        resolve(f.handle, "Pa_GetHostApiInfo", f.get_host_api_info);
        resolve(f.handle, "Pa_HostApiTypeIdToHostApiIndex", f.host_api_type_to_index);
        resolve(f.handle, "Pa_OpenStream", f.open_stream);
        resolve(f.handle, "Pa_StartStream", f.start_stream);
        resolve(f.handle, "Pa_StopStream", f.stop_stream);
        resolve(f.handle, "Pa_CloseStream", f.close_stream);
        resolve(f.handle, "Pa_GetErrorText", f.get_error_text);
        resolve(f.handle, "Pa_GetLastHostErrorInfo", f.get_last_host_error_info);
    } catch (...) {
        dlclose(f.handle);
        throw;
    }
    return f;
}

// ALSA and JACK print their own diagnostics to stderr while PortAudio probes devices (missing
// cards, no JACK server). They say nothing the user can act on, so they are dropped.
void quiet_alsa_error(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack_message(const char*) {}

void silence_audio_stack_diagnostics(void* portaudio_handle) {
    snd_lib_error_set_handler(&quiet_alsa_error);
    using JackMessageSetter = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
        if (void* symbol = dlsym(portaudio_handle, name)) {
            reinterpret_cast<JackMessageSetter>(symbol)(&quiet_jack_message);
        }
    }
}

class PortAudioBackend final : public AudioBackend {
public:
    explicit PortAudioBackend(PortAudioFunctions functions) : f_(functions) {}

    // Ends PortAudio for the process (closing any stream still open). Later calls answer as an
    // uninitialised PortAudio would; the library stays mapped for objects that still hold us.
    void terminate() {
        if (!terminated_.exchange(true)) {
            f_.terminate();
        }
    }

    PaDeviceIndex device_count() override { return live() ? f_.get_device_count() : paNotInitialized; }
    const PaDeviceInfo* device_info(PaDeviceIndex index) override {
        return live() ? f_.get_device_info(index) : nullptr;
    }
    PaDeviceIndex default_input_device() override {
        return live() ? f_.get_default_input_device() : paNoDevice;
    }
    const PaHostApiInfo* host_api_info(PaHostApiIndex index) override {
        return live() ? f_.get_host_api_info(index) : nullptr;
    }
    PaHostApiIndex host_api_type_to_index(PaHostApiTypeId type) override {
        return live() ? f_.host_api_type_to_index(type) : paNotInitialized;
    }
    PaError open_stream(PaStream** stream, const PaStreamParameters* input, double sample_rate,
                        unsigned long frames_per_buffer, PaStreamFlags flags,
                        PaStreamCallback* callback, void* user_data) override {
        if (!live()) return paNotInitialized;
        return f_.open_stream(stream, input, nullptr, sample_rate, frames_per_buffer, flags,
                              callback, user_data);
    }
    PaError start_stream(PaStream* stream) override {
        return live() ? f_.start_stream(stream) : paNotInitialized;
    }
    PaError stop_stream(PaStream* stream) override {
        return live() ? f_.stop_stream(stream) : paNotInitialized;
    }
    PaError close_stream(PaStream* stream) override {
        return live() ? f_.close_stream(stream) : paNotInitialized;
    }
    std::string error_text(PaError error) override {
        const char* text = f_.get_error_text(error);
        return text ? text : "unknown error";
    }
    const PaHostErrorInfo* last_host_error_info() override {
        return live() ? f_.get_last_host_error_info() : nullptr;
    }

private:
    bool live() const { return !terminated_.load(); }

    PortAudioFunctions f_;
    std::atomic<bool> terminated_{false};
};

// The process's back end. Its destruction at exit terminates PortAudio, whoever still holds it.
struct ProcessBackend {
    std::mutex mutex;
    std::shared_ptr<PortAudioBackend> backend;

    ~ProcessBackend() {
        if (backend) {
            backend->terminate();
        }
    }
};

ProcessBackend g_process;

}  // namespace

std::shared_ptr<AudioBackend> load_portaudio_backend() {
    std::lock_guard guard(g_process.mutex);
    if (g_process.backend) {
        return g_process.backend;
    }
    PortAudioFunctions functions = open_library(PORTAUDIO_LIBRARY);
    silence_audio_stack_diagnostics(functions.handle);
    const PaError error = functions.initialize();
    if (error != paNoError) {
        const char* text = functions.get_error_text(error);
        // Pa_Initialize cleans up after itself when it fails; dropping our reference lets the
        // next attempt start from a fresh load.
        dlclose(functions.handle);
        throw std::runtime_error(std::string("PortAudio initialisation failed: ") +
                                 (text ? text : "unknown error") + " [PaErrorCode " +
                                 std::to_string(error) + "]");
    }
    g_process.backend = std::make_shared<PortAudioBackend>(functions);
    return g_process.backend;
}

void probe_portaudio_library(const std::string& library) {
    PortAudioFunctions functions = open_library(library);
    dlclose(functions.handle);
}

}  // namespace quillora
