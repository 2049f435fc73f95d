// Memory held by StreamingRecorder for 180 s of 16 kHz mono audio (5,760,000 bytes of PCM).
//
// Figures are resident memory (RSS) of this process, read from /proc/self/statm, and its peak
// (getrusage), measured as differences, plus the C++ heap bytes counted by operator new. Runs:
//   1. a scripted stream delivering exactly 180 s in PortAudio-sized blocks to the recorder;
//   2. the real PortAudio on the ALSA test device (not paced by a clock), stopped once 180 s
//      have come in;
//   3. for reference, the same blocks kept the plain way, one vector per block, joined at the end.
// Each run goes in a process of its own (this program started again with the run's name), so
// the peak, a lifetime maximum, belongs to that run alone.

#include "audio/sound_recorder.h"
#include "core/logger_service.h"
#include "support/alsa_test_device.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <new>
#include <thread>
#include <vector>

namespace {

std::atomic<long long> g_heap{0};

void count(void* p) {
    if (p != nullptr) g_heap += static_cast<long long>(malloc_usable_size(p));
}
void uncount(void* p) {
    if (p != nullptr) g_heap -= static_cast<long long>(malloc_usable_size(p));
}

}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    count(p);
    return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
    uncount(p);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using quillora::AudioBackend;
using quillora::StreamingRecorder;

constexpr int kRate = 16000;
constexpr int kSeconds = 180;
constexpr long long kPcmBytes = 2LL * kRate * kSeconds;  // 5,760,000

long long rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    long long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

long long peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<long long>(usage.ru_maxrss) * 1024;
}

double mb(long long bytes) { return static_cast<double>(bytes) / 1e6; }

// Just enough of PortAudio to run one stream whose blocks the bench delivers.
class ScriptedBackend : public AudioBackend {
public:
    PaDeviceIndex device_count() override { return 1; }
    const PaDeviceInfo* device_info(PaDeviceIndex i) override {
        info_.maxInputChannels = 1;
        info_.defaultHighInputLatency = 0.04;
        info_.name = "scripted";
        return i == 0 ? &info_ : nullptr;
    }
    PaDeviceIndex default_input_device() override { return 0; }
    const PaHostApiInfo* host_api_info(PaHostApiIndex) override { return nullptr; }
    PaHostApiIndex host_api_type_to_index(PaHostApiTypeId) override { return -1; }
    PaError open_stream(PaStream** s, const PaStreamParameters*, double, unsigned long, PaStreamFlags,
                        PaStreamCallback* cb, void* user) override {
        callback = cb;
        user_data = user;
        *s = reinterpret_cast<PaStream*>(this);
        return paNoError;
    }
    PaError start_stream(PaStream*) override { return paNoError; }
    PaError stop_stream(PaStream*) override { return paNoError; }
    PaError close_stream(PaStream*) override { return paNoError; }
    std::string error_text(PaError) override { return "scripted"; }
    const PaHostErrorInfo* last_host_error_info() override { return nullptr; }

    PaStreamCallback* callback = nullptr;
    void* user_data = nullptr;

private:
    PaDeviceInfo info_{};
};

// Block sizes as PortAudio hands them out with an unspecified buffer size.
const unsigned long kBlockSizes[] = {128, 256, 137, 512};

void print_row(const char* what, long long held_rss, long long held_heap, long long peak, long long result) {
    std::printf("%-36s held: RSS %6.3f MB (PCM %+9lld B), C++ heap %6.3f MB   peak RSS %6.3f MB (x%.3f PCM)\n",
                what, mb(held_rss), held_rss - result, mb(held_heap), mb(peak),
                static_cast<double>(peak) / static_cast<double>(result));
}

void scripted_run() {
    auto backend = std::make_shared<ScriptedBackend>();
    std::vector<std::int16_t> block(512, 7);
    StreamingRecorder recorder(kRate, 1, 0, [backend] { return std::static_pointer_cast<AudioBackend>(backend); });
    recorder.start_recording();
    const long long rss0 = rss_bytes();
    const long long heap0 = g_heap;
    const long long peak0 = peak_rss_bytes();
    long long frames = 0;
    int blocks = 0;
    PaStreamCallbackTimeInfo time{};
    const auto t0 = std::chrono::steady_clock::now();
    while (frames < kRate * kSeconds) {
        unsigned long n = kBlockSizes[blocks++ % 4];
        n = static_cast<unsigned long>(std::min<long long>(n, kRate * kSeconds - frames));
        backend->callback(block.data(), nullptr, n, &time, 0, backend->user_data);
        frames += static_cast<long long>(n);
    }
    const auto t1 = std::chrono::steady_clock::now();
    const long long held_rss = rss_bytes() - rss0;
    const long long held_heap = g_heap - heap0;
    auto audio = recorder.get_audio_data();
    const auto t2 = std::chrono::steady_clock::now();
    (void)peak0;
    print_row("StreamingRecorder, scripted stream", held_rss, held_heap, peak_rss_bytes() - rss0,
              static_cast<long long>(audio->audio_bytes.size()));
    std::printf("%-36s %d blocks, %.3f s of audio, %.2f us per block, get_audio_data %.2f ms\n", "", blocks,
                audio->duration, std::chrono::duration<double, std::micro>(t1 - t0).count() / blocks,
                std::chrono::duration<double, std::milli>(t2 - t1).count());
}

void alsa_run() {
    quillora::test::AlsaTestDevice device(quillora::test::AlsaTestDevice::speech_pcm_path());
    StreamingRecorder recorder(kRate, 1, std::nullopt);
    // A first short recording loads PortAudio, so its own memory stays out of the figures.
    if (!recorder.start_recording()) {
        std::printf("ALSA test device: could not start recording\n");
        return;
    }
    recorder.cleanup();
    const long long rss0 = rss_bytes();
    const long long heap0 = g_heap;
    if (!recorder.start_recording()) return;
    const auto t0 = std::chrono::steady_clock::now();
    // The device runs far faster than real time; stop once the resident growth passes the PCM size.
    while (rss_bytes() - rss0 < kPcmBytes && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const long long held_rss = rss_bytes() - rss0;
    const long long held_heap = g_heap - heap0;
    auto audio = recorder.get_audio_data();
    if (!audio) return;
    // The stream ran on between the last reading and the stop; scale the reading to the result.
    print_row("StreamingRecorder, ALSA test device", held_rss, held_heap, peak_rss_bytes() - rss0,
              static_cast<long long>(audio->audio_bytes.size()));
    std::printf("%-36s %.3f s of audio in the result (%.3f MB); 'held' is read while the stream\n"
                "%-36s still runs, so it and the result differ by the blocks in between\n",
                "", audio->duration, mb(static_cast<long long>(audio->audio_bytes.size())), "");
}

void per_block_reference() {
    std::vector<std::int16_t> block(512, 7);
    const long long rss0 = rss_bytes();
    const long long heap0 = g_heap;
    std::vector<std::vector<std::uint8_t>> blocks;
    long long frames = 0;
    int count = 0;
    while (frames < kRate * kSeconds) {
        unsigned long n = kBlockSizes[count++ % 4];
        n = static_cast<unsigned long>(std::min<long long>(n, kRate * kSeconds - frames));
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
        blocks.emplace_back(bytes, bytes + n * 2);
        frames += static_cast<long long>(n);
    }
    const long long held_rss = rss_bytes() - rss0;
    const long long held_heap = g_heap - heap0;
    std::vector<std::uint8_t> joined;
    for (const auto& b : blocks) joined.insert(joined.end(), b.begin(), b.end());
    print_row("reference: one vector per block", held_rss, held_heap, peak_rss_bytes() - rss0,
              static_cast<long long>(joined.size()));
}

}  // namespace

int main(int argc, char** argv) {
    quillora::QuilloraLogger::setup(spdlog::level::warn);
    const std::string run = argc > 1 ? argv[1] : "";
    if (run == "scripted") {
        scripted_run();
    } else if (run == "alsa") {
        alsa_run();
    } else if (run == "reference") {
        per_block_reference();
    } else {
        std::printf("PCM of %d s at %d Hz, mono, 16-bit: %.3f MB\n", kSeconds, kRate, mb(kPcmBytes));
        std::fflush(stdout);
        for (const char* name : {"scripted", "alsa", "reference"}) {
            const pid_t child = fork();
            if (child == 0) {
                execl("/proc/self/exe", argv[0], name, static_cast<char*>(nullptr));
                _exit(127);
            }
            int status = 0;
            waitpid(child, &status, 0);
        }
    }
    return 0;
}
