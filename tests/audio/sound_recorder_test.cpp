// The recorder's logic against a scripted PortAudio stand-in whose stream the test drives.

#include "audio/sound_recorder.h"

#include "fake_audio_backend.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>
#include <thread>
#include <cstring>
#include <numeric>

namespace quillora {
namespace {

using test::FakeAudioBackend;
using test::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

std::vector<std::int16_t> ramp(std::size_t count, std::int16_t first) {
    std::vector<std::int16_t> samples(count);
    std::iota(samples.begin(), samples.end(), first);
    return samples;
}

std::vector<std::int16_t> as_samples(const AudioBuffer& buffer) {
    std::vector<std::int16_t> samples(buffer.audio_bytes.size() / 2);
    if (!samples.empty()) std::memcpy(samples.data(), buffer.audio_bytes.data(), samples.size() * 2);
    return samples;
}

class RecorderTest : public ::testing::Test {
protected:
    AudioBackendLoader counting_loader() {
        return [this]() -> std::shared_ptr<AudioBackend> {
            ++loads;
            return backend;
        };
    }
    std::unique_ptr<StreamingRecorder> make(std::optional<int> device = 1, int channels = 1) {
        return std::make_unique<StreamingRecorder>(16000, channels, device, counting_loader());
    }
    void SetUp() override {
        backend->devices = {{"Built-in", 0, 2}, {"USB Mic", 0, 2}};
        backend->default_input = 0;
    }

    std::shared_ptr<FakeAudioBackend> backend = std::make_shared<FakeAudioBackend>();
    int loads = 0;
};

TEST_F(RecorderTest, NewRecorderIsIdleAndTouchesNoBackend) {
    LogCapture log("utils.sound_recorder");
    auto recorder = make();
    EXPECT_FALSE(recorder->is_active());
    EXPECT_FALSE(recorder->get_audio_data().has_value());
    recorder->cleanup();
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(backend->open_calls + backend->stop_calls + backend->close_calls, 0);
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(RecorderTest, StartOpensAndStartsTheStreamAsAsked) {
    LogCapture log("utils.sound_recorder");
    auto recorder = make(1);
    ASSERT_TRUE(recorder->start_recording());
    EXPECT_TRUE(recorder->is_active());
    EXPECT_TRUE(backend->running());
    EXPECT_EQ(backend->last_input.device, 1);
    EXPECT_EQ(backend->last_input.channelCount, 1);
    EXPECT_EQ(backend->last_input.sampleFormat, paInt16);
    EXPECT_DOUBLE_EQ(backend->last_input.suggestedLatency, 0.04);
    EXPECT_EQ(backend->last_input.hostApiSpecificStreamInfo, nullptr);
    EXPECT_EQ(backend->last_sample_rate, 16000);
    EXPECT_EQ(backend->last_frames_per_buffer, paFramesPerBufferUnspecified);
    EXPECT_EQ(backend->last_flags, paNoFlag);
    EXPECT_THAT(log.formatted(), ElementsAre("DEBUG 🎤 StreamingRecorder: Ensuring audio dependencies...",
                                         "DEBUG 🎤 StreamingRecorder: Creating input stream...",
                                         "DEBUG 🎤 StreamingRecorder: Starting stream...",
                                         "INFO ✅ StreamingRecorder: Started (sample_rate=16000, channels=1)"));
}

TEST_F(RecorderTest, AbsentDeviceMeansDefaultInputAtStart) {
    auto recorder = make(std::nullopt);
    backend->default_input = 1;
    ASSERT_TRUE(recorder->start_recording());
    EXPECT_EQ(backend->last_input.device, 1);
}

TEST_F(RecorderTest, SecondStartIsRefusedAndRecordingGoesOn) {
    auto recorder = make();
    ASSERT_TRUE(recorder->start_recording());
    backend->deliver(ramp(160, 1), 160);
    LogCapture log("utils.sound_recorder");
    EXPECT_FALSE(recorder->start_recording());
    EXPECT_THAT(log.formatted(), ElementsAre("WARNING Recording is already in progress"));
    EXPECT_EQ(backend->open_calls, 1);
    backend->deliver(ramp(160, 161), 160);
    auto audio = recorder->get_audio_data();
    ASSERT_TRUE(audio);
    EXPECT_EQ(as_samples(*audio), ramp(320, 1));
}

TEST_F(RecorderTest, BlocksOfDifferentSizesJoinInOrder) {
    auto recorder = make();
    ASSERT_TRUE(recorder->start_recording());
    backend->deliver(ramp(160, 0), 160);
    backend->deliver(ramp(320, 160), 320);
    backend->deliver(ramp(480, 480), 480);
    auto audio = recorder->get_audio_data();
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->audio_bytes.size(), 1920u);
    EXPECT_DOUBLE_EQ(audio->duration, 0.06);
    EXPECT_EQ(as_samples(*audio), ramp(960, 0));
    EXPECT_FALSE(recorder->is_active());
    EXPECT_EQ(backend->stop_calls, 1);
    EXPECT_EQ(backend->close_calls, 1);
}

TEST_F(RecorderTest, StreamIsStoppedWithoutHoldingTheCallbacksLock) {
    auto recorder = make();
    ASSERT_TRUE(recorder->start_recording());
    backend->deliver(ramp(10, 0), 10);
    // PortAudio lets a callback in progress finish inside Pa_StopStream. Were the lock held
    // around the stop, that callback would wait for it forever.
    backend->on_stop = [this] {
        std::packaged_task<void()> task([this] { backend->deliver(ramp(10, 10), 10); });
        auto done = task.get_future();
        std::thread audio_thread(std::move(task));
        if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the callback could not take the lock during the stop";
            std::_Exit(1);
        }
        audio_thread.join();
    };
    auto audio = recorder->get_audio_data();
    ASSERT_TRUE(audio);
    EXPECT_EQ(as_samples(*audio), ramp(20, 0));  // the last block is part of the recording
}

TEST_F(RecorderTest, LongRecordingCrossesChunksIntact) {
    auto recorder = make();
    ASSERT_TRUE(recorder->start_recording());
    // 1237-frame blocks never line up with the storage chunks.
    std::vector<std::int16_t> expected;
    for (int block = 0; block < 600; ++block) {
        const auto samples = ramp(1237, static_cast<std::int16_t>(block * 37));
        backend->deliver(samples, 1237);
        expected.insert(expected.end(), samples.begin(), samples.end());
    }
    auto audio = recorder->get_audio_data();
    ASSERT_TRUE(audio);
    EXPECT_EQ(as_samples(*audio), expected);
    EXPECT_DOUBLE_EQ(audio->duration, 600 * 1237 / 16000.0);
}

// A device may deliver faster than the clock (a file-backed or virtual one): past the maximum
// duration nothing more is kept, a block that crosses it is cut at a frame, and the first block
// dropped is reported once per recording.
TEST_F(RecorderTest, AudioPastTheMaximumDurationIsDroppedAndReportedOnce) {
    constexpr const char* kDropped = "🎤 Recording reached its maximum of 0.01s of audio; later audio is dropped";
    struct Case {
        const char* what;
        int channels;
        double maximum_seconds;
        std::vector<unsigned long> blocks;  // frames of each delivered block
        std::size_t kept_frames;
        const char* report;  // the warning's text, or none when nothing was dropped
    };
    const std::vector<Case> cases = {
        {"a block crosses the maximum", 1, 0.01, {100, 100, 100}, 160, kDropped},
        {"blocks end exactly at the maximum", 1, 0.01, {80, 80}, 160, nullptr},
        {"the block after an exact end", 1, 0.01, {80, 80, 1}, 160, kDropped},
        {"stereo is cut at a whole frame", 2, 0.01, {150, 150}, 160, kDropped},
        {"a part of a frame is not kept", 1, 0.0101, {200}, 161,
         "🎤 Recording reached its maximum of 0.0101s of audio; later audio is dropped"},
        {"a huge block after the maximum", 1, 0.01, {160, 16000 * 60}, 160, kDropped},
        {"an empty block below the maximum still counts", 1, 0.01, {0}, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamingRecorder recorder(16000, c.channels, 1, counting_loader(), c.maximum_seconds);
        for (int recording = 0; recording < 2; ++recording) {  // the second starts afresh
            ASSERT_TRUE(recorder.start_recording());
            LogCapture log("utils.sound_recorder");
            std::vector<std::int16_t> delivered;
            for (unsigned long frames : c.blocks) {
                const auto samples = ramp(frames * static_cast<unsigned long>(c.channels),
                                          static_cast<std::int16_t>(delivered.size()));
                EXPECT_EQ(backend->deliver(samples, frames), paContinue);
                delivered.insert(delivered.end(), samples.begin(), samples.end());
            }
            auto audio = recorder.get_audio_data();
            ASSERT_TRUE(audio);
            const std::size_t kept_samples = c.kept_frames * static_cast<std::size_t>(c.channels);
            ASSERT_LE(kept_samples, delivered.size());
            EXPECT_EQ(as_samples(*audio),
                      std::vector<std::int16_t>(delivered.begin(),
                                                delivered.begin() + static_cast<std::ptrdiff_t>(kept_samples)));
            EXPECT_DOUBLE_EQ(audio->duration, static_cast<double>(c.kept_frames) / 16000.0);
            EXPECT_EQ(log.texts(spdlog::level::warn),
                      c.report ? std::vector<std::string>{c.report} : std::vector<std::string>{});
        }
    }
}

TEST_F(RecorderTest, StereoDurationCountsFrames) {
    auto recorder = make(1, 2);
    ASSERT_TRUE(recorder->start_recording());
    EXPECT_EQ(backend->last_input.channelCount, 2);
    const auto interleaved = ramp(2000, -1000);  // L R L R ...
    backend->deliver(interleaved, 1000);
    auto audio = recorder->get_audio_data();
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->audio_bytes.size(), 4000u);
    EXPECT_DOUBLE_EQ(audio->duration, 1000 / 16000.0);
    EXPECT_EQ(as_samples(*audio), interleaved);
}

TEST_F(RecorderTest, SecondRecordingHoldsOnlyItsOwnBlocks) {
    auto recorder = make();
    ASSERT_TRUE(recorder->start_recording());
    backend->deliver(ramp(100, 0), 100);
    ASSERT_TRUE(recorder->get_audio_data());
    ASSERT_TRUE(recorder->start_recording());
    backend->deliver(ramp(50, 500), 50);
    auto second = recorder->get_audio_data();
    ASSERT_TRUE(second);
    EXPECT_EQ(as_samples(*second), ramp(50, 500));
    EXPECT_EQ(backend->open_streams, 0);
}

TEST_F(RecorderTest, StopBeforeFirstBlockGivesNothingAndClosesStream) {
    auto recorder = make();
    ASSERT_TRUE(recorder->start_recording());
    EXPECT_FALSE(recorder->get_audio_data().has_value());
    EXPECT_FALSE(recorder->is_active());
    EXPECT_EQ(backend->open_streams, 0);
}

TEST_F(RecorderTest, AudioIsHandedOverOnce) {
    auto recorder = make();
    ASSERT_TRUE(recorder->start_recording());
    backend->deliver(ramp(10, 0), 10);
    EXPECT_TRUE(recorder->get_audio_data().has_value());
    EXPECT_FALSE(recorder->get_audio_data().has_value());
    EXPECT_EQ(backend->stop_calls, 1);
}

TEST_F(RecorderTest, StatusFlagsAreLoggedAndBlockStillCollected) {
    auto recorder = make();
    ASSERT_TRUE(recorder->start_recording());
    LogCapture log("utils.sound_recorder");
    backend->deliver(ramp(10, 0), 10, paInputOverflow);
    backend->deliver(ramp(10, 10), 10, paInputOverflow | paInputUnderflow);
    backend->deliver(ramp(10, 20), 10, paPrimingOutput | paOutputUnderflow);
    EXPECT_THAT(log.formatted(), ElementsAre("DEBUG 🎤 Audio input status: input overflow",
                                         "DEBUG 🎤 Audio input status: input overflow, input underflow",
                                         "DEBUG 🎤 Audio input status: output underflow, priming output"));
    EXPECT_EQ(as_samples(*recorder->get_audio_data()), ramp(30, 0));
}

TEST_F(RecorderTest, ProgressLineEveryFiveHundredBlocks) {
    auto recorder = make();
    ASSERT_TRUE(recorder->start_recording());
    LogCapture log("utils.sound_recorder");
    const auto block = ramp(16, 0);
    for (int i = 0; i < 499; ++i) backend->deliver(block, 16);
    EXPECT_THAT(log.lines(), IsEmpty());
    for (int i = 0; i < 501; ++i) backend->deliver(block, 16);
    EXPECT_THAT(log.formatted(), ElementsAre("DEBUG 🎤 Audio callback: 500 frames captured",
                                         "DEBUG 🎤 Audio callback: 1000 frames captured"));
    // A new recording counts from zero again.
    recorder->get_audio_data();
    ASSERT_TRUE(recorder->start_recording());
    for (int i = 0; i < 499; ++i) backend->deliver(block, 16);
    EXPECT_EQ(log.lines().size(), 2u + 4u);  // only the four start lines were added
}

struct StartFailure {
    const char* what;
    std::function<void(FakeAudioBackend&)> arrange;
    std::optional<int> device;
    const char* message;  // the text after "Failed to start recording: "
    int streams_left;     // opened and not closed after the failed start
};

void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.what; }

class RecorderStartFailure : public RecorderTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(RecorderStartFailure, ReportsFalseAndLogsTheReason) {
    const StartFailure& c = GetParam();
    c.arrange(*backend);
    auto recorder = make(c.device);
    LogCapture log("utils.sound_recorder");
    EXPECT_FALSE(recorder->start_recording());
    EXPECT_FALSE(recorder->is_active());
    EXPECT_THAT(log.texts(spdlog::level::err), ElementsAre(std::string("Failed to start recording: ") + c.message));
    EXPECT_EQ(backend->open_streams, c.streams_left);
    // The leftover stays through get_audio_data; cleanup closes it.
    EXPECT_FALSE(recorder->get_audio_data().has_value());
    EXPECT_EQ(backend->open_streams, c.streams_left);
    recorder->cleanup();
    EXPECT_EQ(backend->open_streams, 0);
    EXPECT_EQ(backend->stop_calls, c.streams_left);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecorderStartFailure,
    ::testing::Values(
        StartFailure{"no input device on the system", [](FakeAudioBackend& b) { b.default_input = paNoDevice; },
                     std::nullopt, "No audio device with index -1", 0},
        StartFailure{"device index that no longer exists", [](FakeAudioBackend&) {}, 7,
                     "No audio device with index 7", 0},
        StartFailure{"open fails", [](FakeAudioBackend& b) { b.open_result = paInvalidSampleRate; }, 1,
                     "Error opening input stream: Invalid sample rate [PaErrorCode -9997]", 0},
        StartFailure{"host error names the host API",
                     [](FakeAudioBackend& b) { b.open_result = paUnanticipatedHostError; }, 1,
                     "Error opening input stream: Unanticipated host error [PaErrorCode -9999]: "
                     "Device or resource busy [ALSA error -16]",
                     0},
        StartFailure{"start fails after open", [](FakeAudioBackend& b) { b.start_result = paDeviceUnavailable; },
                     1, "Error starting stream: Device unavailable [PaErrorCode -9985]", 1}),
    [](const ::testing::TestParamInfo<StartFailure>& info) { return "case" + std::to_string(info.index); });

TEST_F(RecorderTest, StartAfterFailedStartReplacesLeftoverStream) {
    backend->start_result = paDeviceUnavailable;
    auto recorder = make();
    ASSERT_FALSE(recorder->start_recording());
    ASSERT_EQ(backend->open_streams, 1);
    backend->start_result = paNoError;
    ASSERT_TRUE(recorder->start_recording());
    EXPECT_EQ(backend->open_streams, 1);  // the leftover was closed before the new one opened
    backend->deliver(ramp(8, 3), 8);
    EXPECT_EQ(as_samples(*recorder->get_audio_data()), ramp(8, 3));
    EXPECT_EQ(backend->open_streams, 0);
}

TEST_F(RecorderTest, BackendFailureIsReportedAndRetriedNextStart) {
    int attempts = 0;
    StreamingRecorder recorder(16000, 1, 1, [&]() -> std::shared_ptr<AudioBackend> {
        if (++attempts == 1) throw AudioLibraryMissingError("cannot load libportaudio.so.2");
        return backend;
    });
    LogCapture log("utils.sound_recorder");
    EXPECT_FALSE(recorder.start_recording());
    EXPECT_FALSE(recorder.is_active());
    const auto errors = log.texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], StartsWith("Failed to start recording: Audio dependencies are missing"));
    EXPECT_THAT(errors[0], HasSubstr("install"));
    EXPECT_TRUE(recorder.start_recording());
    EXPECT_EQ(attempts, 2);
    recorder.cleanup();
    EXPECT_TRUE(recorder.start_recording());
    EXPECT_EQ(attempts, 2);  // kept once loaded
}

TEST_F(RecorderTest, ImportedDepsErrorKeepsTheCause) {
    try {
        _import_audio_deps([]() -> std::shared_ptr<AudioBackend> { throw std::runtime_error("no libasound"); });
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("Audio dependencies are missing"));
        try {
            std::rethrow_if_nested(e);
            FAIL() << "no cause";
        } catch (const std::runtime_error& cause) {
            EXPECT_STREQ(cause.what(), "no libasound");
        }
    }
}

TEST_F(RecorderTest, CleanupDuringRecordingDropsEverything) {
    auto recorder = make();
    ASSERT_TRUE(recorder->start_recording());
    backend->deliver(ramp(100, 0), 100);
    LogCapture log("utils.sound_recorder");
    recorder->cleanup();
    EXPECT_FALSE(recorder->is_active());
    EXPECT_EQ(backend->open_streams, 0);
    EXPECT_FALSE(recorder->get_audio_data().has_value());
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(RecorderTest, DestroyingARecordingRecorderClosesItsStream) {
    auto recorder = make();
    ASSERT_TRUE(recorder->start_recording());
    recorder.reset();
    EXPECT_EQ(backend->open_streams, 0);
}

TEST_F(RecorderTest, ErrorInsideCallbackAbortsStreamButKeepsAudio) {
    auto recorder = make();
    ASSERT_TRUE(recorder->start_recording());
    backend->deliver(ramp(40, 0), 40);
    // A frame count that cannot be held makes the block copy fail; the error stays on this side.
    EXPECT_EQ(backend->deliver(ramp(1, 0), ULONG_MAX), paAbort);
    EXPECT_TRUE(recorder->is_active());
    auto audio = recorder->get_audio_data();
    ASSERT_TRUE(audio);
    EXPECT_EQ(as_samples(*audio), ramp(40, 0));
}

}  // namespace
}  // namespace quillora
