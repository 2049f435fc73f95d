// The device list and the recorder on the real PortAudio, capturing from an ALSA device whose
// samples come from a known speech recording.

#include "audio/device_manager.h"
#include "audio/sound_recorder.h"

#include "audio_test_env.h"
#include "core/config_manager.h"
#include "support/log_capture.h"
#include "support/alsa_test_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace quillora {
namespace {

using test::AlsaTestDevice;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class AlsaCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        speech = AlsaTestDevice::read_bytes(AlsaTestDevice::speech_pcm_path());
        ASSERT_GT(speech.size(), 32000u);
        device = std::make_unique<AlsaTestDevice>(std::vector<AlsaTestDevice::Device>{
            {"quillora_test", AlsaTestDevice::speech_pcm_path()},
            {"quillora_test_second", AlsaTestDevice::speech_pcm_path()}});
    }

    // The PortAudio index of a device by its name, from the real device list.
    int index_of(const std::string& name) {
        DeviceManager manager(std::make_shared<ConfigManager>());
        for (const AudioDevice& d : manager.refresh_devices()) {
            if (d.name == name) return d.device_id;
        }
        ADD_FAILURE() << name << " not listed";
        return -1;
    }

    // Records until at least the whole speech file has come in. The test device is not paced by
    // a clock, so a few milliseconds usually suffice; a slow machine gets longer attempts.
    AudioBuffer record(StreamingRecorder& recorder) {
        for (int wait_ms = 10; wait_ms <= 20480; wait_ms *= 2) {
            EXPECT_TRUE(recorder.start_recording());
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
            std::optional<AudioBuffer> audio = recorder.get_audio_data();
            if (audio && audio->audio_bytes.size() >= speech.size()) return *audio;
        }
        ADD_FAILURE() << "the device delivered less than the speech file";
        return {};
    }

    // The buffer holds the speech once, from its first byte, and silence after it.
    void expect_speech_then_silence(const AudioBuffer& audio) {
        ASSERT_GE(audio.audio_bytes.size(), speech.size());
        EXPECT_TRUE(std::equal(speech.begin(), speech.end(), audio.audio_bytes.begin()));
        EXPECT_TRUE(std::all_of(audio.audio_bytes.begin() + static_cast<std::ptrdiff_t>(speech.size()),
                                audio.audio_bytes.end(), [](std::uint8_t b) { return b == 0; }));
        EXPECT_DOUBLE_EQ(audio.duration, static_cast<double>(audio.audio_bytes.size()) / 32000.0);
    }

    test::PrivateDataRoot data_root;
    std::vector<std::uint8_t> speech;
    std::unique_ptr<AlsaTestDevice> device;
};

TEST_F(AlsaCaptureTest, DeviceListShowsTheAlsaDevices) {
    DeviceManager manager(std::make_shared<ConfigManager>());
    const auto devices = manager.refresh_devices();
    std::vector<std::string> names;
    for (const AudioDevice& d : devices) {
        names.push_back(d.name);
        EXPECT_EQ(d.hostapi_name, "ALSA");
        EXPECT_GE(d.max_input_channels, 1);
    }
    EXPECT_THAT(names, ::testing::Contains("quillora_test"));
    EXPECT_THAT(names, ::testing::Contains("quillora_test_second"));
    // The first device is PortAudio's default here (no sound card, no "default" PCM that opens).
    ASSERT_TRUE(manager.get_default_device());
    EXPECT_TRUE(manager.get_default_device()->is_default);
    EXPECT_EQ(manager.get_default_device()->display_text(), manager.get_default_device()->name + " (Default)");
}

TEST_F(AlsaCaptureTest, RecordsTheKnownSpeechFromTheSelectedDevice) {
    auto config = std::make_shared<ConfigManager>();
    DeviceManager manager(config);
    const int second = index_of("quillora_test_second");
    ASSERT_TRUE(manager.set_selected_device(second));
    manager.load_config();
    ASSERT_EQ(manager.get_effective_device_id(), second);

    StreamingRecorder recorder(16000, 1, manager.get_effective_device_id());
    expect_speech_then_silence(record(recorder));
    EXPECT_FALSE(recorder.is_active());
}

TEST_F(AlsaCaptureTest, TwoRecordingsInARowEachHoldTheirOwnAudio) {
    StreamingRecorder recorder(16000, 1, index_of("quillora_test"));
    const AudioBuffer first = record(recorder);
    const AudioBuffer second = record(recorder);
    // Each start opens the device afresh, so each recording begins with the speech; a block left
    // over from the first would show up as speech after the silence.
    expect_speech_then_silence(first);
    expect_speech_then_silence(second);
}

TEST_F(AlsaCaptureTest, DefaultDeviceWhenNoneIsGiven) {
    StreamingRecorder recorder;
    expect_speech_then_silence(record(recorder));
}

TEST_F(AlsaCaptureTest, DeviceIndexThatNoLongerExists) {
    DeviceManager manager(std::make_shared<ConfigManager>());
    const int count = static_cast<int>(manager.refresh_devices().size());
    const int gone = count + 40;
    test::LogCapture log("utils.sound_recorder");
    StreamingRecorder recorder(16000, 1, gone);
    EXPECT_FALSE(recorder.start_recording());
    EXPECT_FALSE(recorder.is_active());
    EXPECT_THAT(log.texts(spdlog::level::err),
                ElementsAre("Failed to start recording: No audio device with index " + std::to_string(gone)));
    // The device list does not offer it either, and falls back to the default device.
    ASSERT_TRUE(manager.get_selected_device_id() == std::nullopt);
    EXPECT_FALSE(manager.set_selected_device(gone));
    EXPECT_EQ(manager.get_effective_device_id(), manager.get_default_device()->device_id);
}

TEST_F(AlsaCaptureTest, FailedStartLeavesDeviceUsable) {
    const int index = index_of("quillora_test");
    test::LogCapture log("utils.sound_recorder");
    {
        // More channels than the device offers: PortAudio refuses the stream.
        StreamingRecorder too_many(16000, 1000, index);
        EXPECT_FALSE(too_many.start_recording());
        too_many.cleanup();
        EXPECT_FALSE(too_many.is_active());
    }
    const auto errors = log.texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("Failed to start recording: Error opening input stream: "));
    EXPECT_THAT(errors[0], HasSubstr("[PaErrorCode "));

    StreamingRecorder recorder(16000, 1, index);
    expect_speech_then_silence(record(recorder));
}

TEST_F(AlsaCaptureTest, BackendIsSharedAndLoadedOnce) {
    const auto first = load_portaudio_backend();
    const auto second = load_portaudio_backend();
    EXPECT_EQ(first.get(), second.get());
    EXPECT_GE(first->device_count(), 2);
}

TEST(AudioBackendLoad, MissingLibraryIsReportedAsSuch) {
    try {
        probe_portaudio_library("libquillora-no-such-portaudio.so.2");
        FAIL() << "no error";
    } catch (const AudioLibraryMissingError& e) {
        EXPECT_THAT(e.what(), HasSubstr("libquillora-no-such-portaudio.so.2"));
    }
    EXPECT_NO_THROW(probe_portaudio_library(PORTAUDIO_LIBRARY));
}

}  // namespace
}  // namespace quillora
