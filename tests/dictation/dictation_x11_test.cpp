// One whole dictation with the real parts: an ALSA capture device playing espeak-ng speech in real
// time, the streaming recorder on PortAudio, the overlay with the global hotkey listener, the Escape
// listener, the token refresh against the stand-in auth service, the transcription request to a
// stand-in backend, and the text put into a focused Tk entry by paste and by typing. The hotkey
// is pressed by xdotool.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "dictation/transcription_request.h"
#include "input/transcription_utils.h"
#include "recording_manager_support.h"
#include "support/alsa_test_device.h"
#include "support/x11/tk_text_window.h"
#include "support/x11/x11_test_tools.h"
#include "support/x11/server_grab.h"  // last: Xlib's macros

namespace quillora::test {
namespace {

constexpr const char* kSentence = "Hello from the stand-in backend.";

class WholeDictation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    // Before PortAudio first initialises in this process.
    device = std::make_unique<AlsaTestDevice>(AlsaTestDevice::speech_pcm_path(), "quillora_test", microphone_pace());
    speech = AlsaTestDevice::read_bytes(AlsaTestDevice::speech_pcm_path());
    app();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dictation-x11-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    std::filesystem::create_directories(dir / "localappdata");
    setenv("LOCALAPPDATA", (dir / "localappdata").c_str(), 1);
    log_lines().clear();
  }

  virtual AlsaTestDevice::Pace microphone_pace() const { return AlsaTestDevice::Pace::real_time; }

  void TearDown() override {
    if (manager) manager->cleanup();
    manager.reset();
    overlay.reset();
    spin_until([this] { return running_workers == 0; }, 15s);
    auth.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::vector<std::uint8_t> decode_with_flac_tool(const std::string& flac_bytes) {
    const auto in = dir / "sent.flac";
    const auto out = dir / "sent.raw";
    std::ofstream(in, std::ios::binary).write(flac_bytes.data(), static_cast<std::streamsize>(flac_bytes.size()));
    EXPECT_EQ(run("flac -s -t '" + in.string() + "'"), 0);
    EXPECT_EQ(run("flac -s -d -f --force-raw-format --endian=little --sign=signed -o '" + out.string() + "' '" +
                  in.string() + "'"),
              0);
    return AlsaTestDevice::read_bytes(out);
  }

  // Presses the hotkey, holds the recording for `hold` and presses it again.
  void record_for(std::chrono::milliseconds hold) {
    ASSERT_EQ(run("xdotool key F9"), 0);
    ASSERT_TRUE(spin_until([&] { return manager->is_recording(); }, 30s));
    EXPECT_EQ(overlay->current_state(), OverlayState::RECORDING);
    spin_for(hold);
    ASSERT_EQ(run("xdotool key F9"), 0);
    ASSERT_TRUE(spin_until([&] { return !manager->is_recording(); }, 30s));
  }

  // The overlay and the auth service of a client, against the stand-ins.
  void make_overlay() {
    OverlayTimings timings;
    timings.cancelled_duration_ms = 200;
    LogCapture hotkey_log("utils.hotkey_listener");
    overlay = std::make_unique<OverlayWindow>(QStringLiteral("F9"), MAXIMUM_RECORDING_TIME_SECONDS, 300,
                                              HotkeyListenerFactory{}, timings);
    // The listener sets its hook up on a thread of its own: a key pressed before that is not seen.
    ASSERT_TRUE(spin_until([&] { return hotkey_log.contains("DEBUG Started hotkey listener for: F9"); }, 30s));
  }

  void make_auth() {
    AuthServiceOptions auth_options;
    auth_options.supabase_url = auth_stub.url();
    auth_options.supabase_key = "anon-key";
    auth_options.session_file = dir / "quillora_auth_token";
    auth = std::make_unique<AuthService>(auth_options);
  }

  void store_session(double seconds_left) {
    SecureFileStorage storage((dir / "quillora_auth_token").string());
    const double now = static_cast<double>(std::time(nullptr));
    storage.set_item("session", nlohmann::json{{"access_token", "nearly-expired-token"},
                                               {"refresh_token", "stored-refresh-token"},
                                               {"expires_at", static_cast<long long>(now + seconds_left)},
                                               {"token_type", "bearer"},
                                               {"user", {{"id", "user-1"}, {"email", "ada@example.com"}}}}
                                        .dump());
  }

  // A manager with the product's recorder and default callbacks; its workers are counted.
  void make_manager(FakeMainWindow& window, RecordingManagerOptions options = {}) {
    options.start_worker = [this](std::function<void()> body) {
      test::start_counted_worker(running_workers, std::move(body));
    };
    manager = std::make_unique<RecordingManager>(overlay.get(), auth.get(), &window, "0.2.1", backend.url(),
                                                 RecordingManager::TranscriptionCallback{}, std::nullopt,
                                                 RecordingManager::TypingMethodCallback{},
                                                 std::make_shared<ConfigManager>(), options);
  }

  std::unique_ptr<AlsaTestDevice> device;
  std::vector<std::uint8_t> speech;
  std::filesystem::path dir;
  testing::StubAuthService auth_stub;
  MultipartBackend backend{nlohmann::json{{"transcription", kSentence}, {"backend_latency_ms", 12.0}}.dump()};
  std::atomic<int> running_workers{0};
  std::string typing_method = "clipboard";
  std::mutex mutex;
  std::vector<std::string> handed_over;
  std::unique_ptr<OverlayWindow> overlay;
  std::unique_ptr<AuthService> auth;
  std::unique_ptr<RecordingManager> manager;
};

TEST_F(WholeDictation, F9TwiceByPasteAndByTyping) {
  // The stored token has 100 s left, so the first dictation refreshes it while recording; the
  // backend takes only a token the auth service handed out.
  store_session(100);
  backend.accept_only([this](const std::string& token) { return !token.empty() && token == auth_stub.last_access_token(); });

  TkTextWindow target;
  make_overlay();
  overlay->setAttribute(Qt::WA_ShowWithoutActivating);
  overlay->show();

  make_auth();

  RecordingManagerOptions options;
  options.start_worker = [this](std::function<void()> body) {
    test::start_counted_worker(running_workers, std::move(body));
  };
  FakeMainWindow window;
  manager = std::make_unique<RecordingManager>(
      overlay.get(), auth.get(), &window, "0.2.1", backend.url(),
      [this](const std::string& text) {
        std::lock_guard lock(mutex);
        handed_over.push_back(text);
      },
      std::nullopt,
      [this] {
        std::lock_guard lock(mutex);
        return typing_method;
      },
      std::make_shared<ConfigManager>(), options);

  for (const std::string method : {"clipboard", "typewriter"}) {
    SCOPED_TRACE(method);
    {
      std::lock_guard lock(mutex);
      typing_method = method;
    }
    target.clear();
    target.focus();
    ASSERT_TRUE(spin_until([&] { return overlay->current_state() == OverlayState::READY; }, 30s));

    constexpr auto hold = 2500ms;
    record_for(hold);

    ASSERT_TRUE(spin_until([&] { return target.contents() == kSentence; }, 20s)) << target.contents();
    ASSERT_TRUE(spin_until([&] { return !manager->is_busy(); }, 30s));
    ASSERT_TRUE(spin_until([&] { return overlay->current_state() == OverlayState::ON_COOLDOWN; }, 30s));
    EXPECT_TRUE(overlay->findChild<QLabel*>()->text().startsWith("Done in "));

    // The recording is as long as the press, every sample of the microphone once and in order
    // (the first from the speech's start), and what was sent is what was recorded, through the
    // reference decoder.
    const auto recorded = manager->get_last_audio_data();
    ASSERT_TRUE(recorded);
    const double seconds = static_cast<double>(recorded->size()) / 32000.0;
    EXPECT_GE(seconds, 2.2);
    EXPECT_LE(seconds, 4.5);
    EXPECT_TRUE(device->plays(*recorded));
    if (method == "clipboard") {
      const std::size_t common = std::min(recorded->size(), speech.size());
      EXPECT_TRUE(std::equal(speech.begin(), speech.begin() + static_cast<std::ptrdiff_t>(common), recorded->begin()));
    }
    const auto parts = backend.parts();
    ASSERT_EQ(parts.size(), 4u);  // no glossary in the settings
    EXPECT_EQ(parts[1].body, format_shortest_decimal(static_cast<double>(recorded->size() / 2) / 16000.0));
    EXPECT_EQ(parts[2].body, "gemini-3-flash-enhanced");
    EXPECT_EQ(parts[3].filename, "recording.flac");
    EXPECT_EQ(decode_with_flac_tool(parts[3].body), *recorded);
  }
  EXPECT_EQ(backend.requests(), 2);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(handed_over, (std::vector<std::string>{kSentence, kSentence}));
  }
  EXPECT_TRUE(window.calls.empty());
  EXPECT_GE(auth_stub.server.request_count(), 1u);  // the refresh
  for (const auto& line : log_lines().formatted()) {
    EXPECT_EQ(line.find(auth_stub.last_access_token()), std::string::npos) << line;
  }
}

// The microphone runs by the clock, so a recording lasts as long as the press: one shorter than the
// minimum is not sent, and the time limit ends a recording at its length.
TEST_F(WholeDictation, AShortPressIsNotSentAndTheLimitEndsARecordingOnTime) {
  store_session(3600);
  TkTextWindow target;
  make_overlay();
  make_auth();
  RecordingManagerOptions options;
  options.maximum_recording_time = 2500ms;
  FakeMainWindow window;
  make_manager(window, options);
  target.focus();

  record_for(1000ms);
  ASSERT_TRUE(spin_until([&] { return overlay->findChild<QLabel*>()->text() == "Recording too short"; }, 30s))
      << overlay->findChild<QLabel*>()->text().toStdString();
  EXPECT_EQ(backend.requests(), 0);
  ASSERT_TRUE(spin_until([&] { return overlay->current_state() == OverlayState::READY; }, 30s));

  ASSERT_EQ(run("xdotool key F9"), 0);
  ASSERT_TRUE(spin_until([&] { return manager->is_recording(); }, 30s));
  ASSERT_TRUE(spin_until([&] { return !manager->is_recording(); }, 10s));
  ASSERT_TRUE(spin_until([&] { return target.contents() == kSentence; }, 20s)) << target.contents();
  const auto parts = backend.parts();
  ASSERT_GE(parts.size(), 2u);
  const double sent_seconds = std::stod(parts[1].body);
  // A starved recorder gets the device's audio late, so less than the limit's length may be in when
  // the limit ends it; the lower bound only rules out an early end.
  EXPECT_GE(sent_seconds, 1.5) << parts[1].body;
  EXPECT_LE(sent_seconds, 4.0) << parts[1].body;
  EXPECT_EQ(backend.requests(), 1);
}

TEST_F(WholeDictation, EscapeCancelsAndTheTargetStillGetsTheKey) {
  store_session(3600);
  TkTextWindow target;
  make_overlay();
  make_auth();
  FakeMainWindow window;
  manager = std::make_unique<RecordingManager>(overlay.get(), auth.get(), &window, "0.2.1", backend.url());

  target.focus();
  ASSERT_EQ(run("xdotool key F9"), 0);
  ASSERT_TRUE(spin_until([&] { return manager->is_recording(); }, 30s));
  ASSERT_EQ(run("xdotool type x"), 0);  // another key: nothing happens
  spin_for(100ms);
  EXPECT_TRUE(manager->is_recording());
  ASSERT_EQ(run("xdotool key Escape"), 0);
  ASSERT_TRUE(spin_until([&] { return overlay->current_state() == OverlayState::CANCELLED; }, 30s));
  EXPECT_FALSE(manager->is_busy());
  EXPECT_FALSE(manager->has_escape_listener());
  // Keys are only observed, never taken: the entry got the "x" typed during the recording.
  EXPECT_EQ(target.contents(), "x");
  ASSERT_TRUE(spin_until([&] { return overlay->current_state() == OverlayState::READY; }, 30s));
  EXPECT_EQ(backend.requests(), 0);
}

// The recording start does not wait for the X server: the Escape listener sets itself up on its
// own thread, so a busy server (here held by another client) delays only the listener.
TEST_F(WholeDictation, ARecordingStartsWhileAnotherClientHoldsTheServer) {
  store_session(3600);
  make_overlay();
  make_auth();
  FakeMainWindow window;
  manager = std::make_unique<RecordingManager>(overlay.get(), auth.get(), &window, "0.2.1", backend.url());
  ASSERT_TRUE(spin_until([&] { return overlay->current_state() == OverlayState::READY; }, 30s));

  bool started_while_held = false;
  {
    ServerGrab grab;
    manager->_handle_hotkey_press();  // as the overlay hands F9 on
    started_while_held = grab.held() && manager->is_recording();
  }
  EXPECT_TRUE(started_while_held);
  ASSERT_TRUE(manager->is_recording());
  // Escape cancels once the listener is in force; one pressed during its set-up is not seen.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (overlay->current_state() != OverlayState::CANCELLED && std::chrono::steady_clock::now() < give_up) {
    ASSERT_EQ(run("xdotool key Escape"), 0);
    spin_until([&] { return overlay->current_state() == OverlayState::CANCELLED; }, 250ms);
  }
  EXPECT_EQ(overlay->current_state(), OverlayState::CANCELLED);
  EXPECT_FALSE(manager->is_busy());
  EXPECT_FALSE(manager->has_escape_listener());
}

// A capture device that hands out its audio as fast as it is read, as a file-backed or virtual one
// may: minutes of audio come in a moment of a press.
class FastMicrophoneDictation : public WholeDictation {
 protected:
  AlsaTestDevice::Pace microphone_pace() const override { return AlsaTestDevice::Pace::as_fast_as_read; }
};

// The recording keeps only the first 180 s of audio however much the device delivers, so memory
// stays bounded; that recording is sent like any other.
TEST_F(FastMicrophoneDictation, OnlyTheFirstMaximumOfAudioIsKeptAndSent) {
  store_session(3600);
  TkTextWindow target;
  make_overlay();
  make_auth();
  LogCapture recorder_log("utils.sound_recorder");
  FakeMainWindow window;
  make_manager(window);
  target.focus();
  ASSERT_EQ(run("xdotool key F9"), 0);
  ASSERT_TRUE(spin_until([&] { return manager->is_recording(); }, 30s));
  const std::string dropped = "WARNING 🎤 Recording reached its maximum of 180s of audio; later audio is dropped";
  // Not asserted here: a recorder that keeps everything shows below what it kept.
  spin_until([&] { return recorder_log.contains(dropped); }, 20s);
  spin_for(300ms);  // the device goes on delivering past the maximum
  ASSERT_EQ(run("xdotool key F9"), 0);
  ASSERT_TRUE(spin_until([&] { return !manager->is_recording(); }, 30s));
  ASSERT_TRUE(spin_until([&] { return target.contents() == kSentence; }, 30s)) << target.contents();

  const auto recorded = manager->get_last_audio_data();
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->size(), std::size_t{MAXIMUM_RECORDING_TIME_SECONDS} * 32000);
  EXPECT_TRUE(std::equal(speech.begin(), speech.end(), recorded->begin()));
  EXPECT_TRUE(std::all_of(recorded->begin() + static_cast<std::ptrdiff_t>(speech.size()), recorded->end(),
                          [](std::uint8_t byte) { return byte == 0; }));
  const auto parts = backend.parts();
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[1].body, format_shortest_decimal(MAXIMUM_RECORDING_TIME_SECONDS));
  EXPECT_EQ(decode_with_flac_tool(parts[3].body), *recorded);
  const std::vector<std::string> lines = recorder_log.formatted();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), dropped), 1) << recorder_log.all();
}

}  // namespace
}  // namespace quillora::test
