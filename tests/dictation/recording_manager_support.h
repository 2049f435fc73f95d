#pragma once

#include "support/counted_worker.h"
#include "support/log_capture.h"

// Fakes and a fixture for the recording manager: a scripted recorder, a key source the test
// drives, recorded insertion, a main window that counts calls, the real overlay (offscreen), the
// real auth service against the stand-in auth service, and a stand-in backend.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QThread>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_service.h"
#include "auth/file_storage.h"
#include "core/config_manager.h"
#include "core/logger_service.h"
#include "dictation/recording_manager.h"
#include "support/stub_auth_service.h"
#include "support/stub_http_server.h"
#include "ui/overlay_window.h"

namespace quillora::test {

using namespace std::chrono_literals;

inline QApplication& app() {
  static int argc = 1;
  static char name[] = "dictation_test";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = new QApplication(argc, argv);
  return *instance;
}

// Runs the event loop until `condition` holds or the time is up; returns the condition.
inline bool spin_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
  QDeadlineTimer deadline(static_cast<qint64>(timeout.count()));
  while (!condition()) {
    if (deadline.hasExpired()) return condition();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return true;
}

inline void spin_for(std::chrono::milliseconds duration) {
  QDeadlineTimer deadline(static_cast<qint64>(duration.count()));
  while (!deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
}

// PCM of `frames` samples of one constant value.
inline std::vector<std::uint8_t> constant_pcm(std::size_t frames, std::int16_t value) {
  std::vector<std::uint8_t> pcm(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    pcm[2 * i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xff);
    pcm[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8);
  }
  return pcm;
}

inline AudioBuffer audio_of(std::vector<std::uint8_t> pcm) {
  AudioBuffer buffer;
  buffer.duration = static_cast<double>(pcm.size() / 2) / 16000.0;
  buffer.audio_bytes = std::move(pcm);
  return buffer;
}

// What every fake recorder of one test shares with the test.
struct FakeRecorderState {
  std::mutex mutex;
  bool start_result = true;
  bool throw_on_get = false;
  std::optional<AudioBuffer> audio = audio_of(constant_pcm(48000, 1000));  // 3 s, clearly audible
  std::vector<std::optional<int>> devices_made;
  int starts = 0;
  int gets = 0;
  int cleanups = 0;
  bool active = false;
};

class FakeRecorder final : public DictationRecorder {
 public:
  FakeRecorder(std::shared_ptr<FakeRecorderState> state, std::optional<int> device)
      : state_(std::move(state)), device_(device) {}
  bool start_recording() override {
    std::lock_guard lock(state_->mutex);
    ++state_->starts;
    state_->active = state_->start_result;
    return state_->start_result;
  }
  std::optional<AudioBuffer> get_audio_data() override {
    std::lock_guard lock(state_->mutex);
    ++state_->gets;
    state_->active = false;
    if (state_->throw_on_get) throw std::runtime_error("the input stream could not be stopped");
    return state_->audio;
  }
  bool is_active() const override {
    std::lock_guard lock(state_->mutex);
    return state_->active;
  }
  void cleanup() noexcept override {
    std::lock_guard lock(state_->mutex);
    ++state_->cleanups;
    state_->active = false;
  }
  std::optional<int> device() const override { return device_; }

 private:
  std::shared_ptr<FakeRecorderState> state_;
  std::optional<int> device_;
};

// Key sources the test drives: press() hands an event to every started source from the calling
// thread (a real source calls from its own thread).
struct FakeKeys {
  std::mutex mutex;
  std::vector<std::shared_ptr<KeyEventSource::Handler>> handlers;
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  std::atomic<bool> fail_start{false};

  class Source final : public KeyEventSource {
   public:
    explicit Source(FakeKeys* keys) : keys_(keys) {}
    ~Source() override { stop(); }
    void start(Handler handler) override {
      if (keys_->fail_start) throw KeyEventSourceError("the X server has no RECORD extension");
      handler_ = std::make_shared<Handler>(std::move(handler));
      std::lock_guard lock(keys_->mutex);
      keys_->handlers.push_back(handler_);
      ++keys_->started;
    }
    void stop() override {
      if (!handler_) return;
      std::lock_guard lock(keys_->mutex);
      std::erase(keys_->handlers, handler_);
      handler_.reset();
      ++keys_->stopped;
    }

   private:
    FakeKeys* keys_;
    std::shared_ptr<Handler> handler_;
  };

  KeyEventSourceFactory factory() {
    return [this] { return std::make_unique<Source>(this); };
  }
  int active() {
    std::lock_guard lock(mutex);
    return static_cast<int>(handlers.size());
  }
  void press(std::uint32_t keysym) {
    std::vector<std::shared_ptr<KeyEventSource::Handler>> copy;
    {
      std::lock_guard lock(mutex);
      copy = handlers;
    }
    KeyEvent down;
    down.press = true;
    down.keysym = keysym;
    KeyEvent up = down;
    up.press = false;
    for (auto& handler : copy) (*handler)(down);
    for (auto& handler : copy) (*handler)(up);
  }
  // From a thread of its own, as the real listener does.
  void press_from_thread(std::uint32_t keysym) { std::thread([this, keysym] { press(keysym); }).join(); }
};

struct FakeMainWindow final : DictationMainWindow {
  std::vector<std::string> calls;
  void show_window() override { calls.push_back("show_window"); }
  void update_ui_for_auth_state(bool authenticated) override {
    calls.push_back(authenticated ? "update_ui_for_auth_state(true)" : "update_ui_for_auth_state(false)");
  }
};

struct BareMainWindow final : DictationMainWindow {
  int shown = 0;
  void show_window() override { ++shown; }
};

// The lines of the loggers the test watches, for the whole test program.
inline test::LogCapture& log_lines() {
  static test::LogCapture capture{"utils.recording_manager", "auth.auth_service", "auth.auth_client"};
  return capture;
}

// A transcription backend on the stand-in server that answers with a fixed sentence; the parts
// of each request are kept in the order they came.
class MultipartBackend {
 public:
  explicit MultipartBackend(std::string answer = R"({"transcription": "hello world"})") {
    server_.on("POST", "/v1/transcribe",
               testing::StubHttpServer::Handler([this, answer = std::move(answer)](const testing::RecordedRequest& request) {
                 std::function<bool(const std::string&)> accepts;
                 {
                   std::lock_guard lock(mutex_);
                   accepts = accepts_token_;
                 }
                 const std::string authorization = request.header("Authorization").value_or("");
                 const std::string token =
                     authorization.rfind("Bearer ", 0) == 0 ? authorization.substr(7) : std::string();
                 if (accepts && !accepts(token)) return testing::StubResponse(401, R"({"detail": "invalid token"})");
                 return testing::StubResponse(200, answer);
               }));
  }
  std::string url() const { return server_.url(); }
  // Of the last request.
  std::vector<testing::RecordedPart> parts() const {
    const auto all = received();
    return all.empty() ? std::vector<testing::RecordedPart>() : all.back().parts;
  }
  std::string header(const std::string& name) const {
    const auto all = received();
    return all.empty() ? std::string() : all.back().header(name).value_or("");
  }
  int requests() const { return static_cast<int>(received().size()); }
  // Answers 401 to a bearer token the check refuses.
  void accept_only(std::function<bool(const std::string&)> check) {
    std::lock_guard lock(mutex_);
    accepts_token_ = std::move(check);
  }

 private:
  std::vector<testing::RecordedRequest> received() const { return server_.requests_to("POST", "/v1/transcribe"); }

  std::mutex mutex_;
  std::function<bool(const std::string&)> accepts_token_;
  testing::StubHttpServer server_;  // last: stops serving before the members its handler reads go
};

constexpr double kNow = 1800000000.0;

class DictationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dictation-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    std::filesystem::create_directories(dir / "localappdata");
    setenv("LOCALAPPDATA", (dir / "localappdata").c_str(), 1);
    log_lines().clear();
    backend.on("POST", "/v1/transcribe", testing::StubResponse(200, R"({"transcription": "hello world"})"));
  }

  void TearDown() override {
    manager.reset();
    // Workers of this test end before its objects and folder go.
    spin_until([this] { return running_workers == 0; }, 15s);
    overlay.reset();
    auth.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  AuthServiceOptions auth_options() {
    AuthServiceOptions o;
    o.supabase_url = auth_stub.url();
    o.supabase_key = "anon-key";
    o.http_timeout = 3s;
    o.clock = [] { return kNow; };
    o.session_file = dir / "quillora_auth_token";
    o.start_refresh_worker = [this](std::function<void()> body) {
      start_counted_worker(running_workers, std::move(body));
    };
    return o;
  }

  // A stored session whose access token lasts `seconds_left` more seconds.
  void store_session(double seconds_left = 3600, const std::string& access = "stored-access-token",
                     const std::string& refresh = "stored-refresh-token") {
    SecureFileStorage storage((dir / "quillora_auth_token").string());
    nlohmann::ordered_json record = {
        {"access_token", access},
        {"refresh_token", refresh},
        {"expires_at", static_cast<long long>(kNow + seconds_left)},
        {"token_type", "bearer"},
        {"user", {{"id", "user-1"}, {"email", "ada@example.com"}, {"user_metadata", {{"full_name", "Ada"}}}}}};
    storage.set_item("session", record.dump());
  }
  bool session_stored() {
    SecureFileStorage storage((dir / "quillora_auth_token").string());
    return storage.get_item("session").has_value();
  }

  RecordingManagerOptions options() {
    RecordingManagerOptions o;
    o.make_recorder = [this](std::optional<int> device) {
      {
        std::lock_guard lock(recorder_state->mutex);
        recorder_state->devices_made.push_back(device);
      }
      return std::make_unique<FakeRecorder>(recorder_state, device);
    };
    o.make_key_source = keys.factory();
    o.paste_text = [this](const std::string& text) {
      std::lock_guard lock(insert_mutex);
      insertions.push_back("paste:" + text);
      events.push_back("insert");
      return insert_result.load();
    };
    o.type_text = [this](const std::string& text) {
      std::lock_guard lock(insert_mutex);
      insertions.push_back("type:" + text);
      events.push_back("insert");
      return insert_result.load();
    };
    o.refresh_wait = 5s;
    o.connect_timeout = 2s;
    o.read_timeout = 2s;
    o.start_worker = [this](std::function<void()> body) {
      if (fail_worker_start) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      start_counted_worker(running_workers, std::move(body));
    };
    return o;
  }

  // Builds the overlay, the auth service and the manager; `customise` may change the options.
  RecordingManager& make(const std::function<void(RecordingManagerOptions&)>& customise = {},
                         std::shared_ptr<ConfigManager> config = nullptr, bool with_typing_callback = true,
                         DictationMainWindow* window = nullptr) {
    OverlayTimings timings;
    timings.cancelled_duration_ms = 150;
    timings.hide_delay_ms = 60000;
    hotkey_listener_made = false;
    overlay = std::make_unique<OverlayWindow>(
        QStringLiteral("F9"), MAXIMUM_RECORDING_TIME_SECONDS, 150,
        [this](std::function<void()>, const QString&) -> std::unique_ptr<OverlayHotkeyListener> {
          if (!with_hotkey_listener) return nullptr;
          hotkey_listener_made = true;
          return std::make_unique<ScriptedHotkeyListener>(this);
        },
        timings);
    auth = std::make_unique<AuthService>(auth_options());
    RecordingManagerOptions o = options();
    if (customise) customise(o);
    RecordingManager::TypingMethodCallback typing;
    if (with_typing_callback) typing = [this] {
      std::lock_guard lock(insert_mutex);
      return typing_method;
    };
    manager = std::make_unique<RecordingManager>(
        overlay.get(), auth.get(), window ? window : &main_window, "0.2.1", backend_url(),
        [this](const std::string& text) {
          {
            std::lock_guard lock(insert_mutex);
            handed_over.push_back(text);
            events.push_back("callback");
          }
          if (callback_throws) throw std::runtime_error("the tray is gone");
        },
        std::nullopt, typing, std::move(config), std::move(o));
    QObject::connect(overlay.get(), &OverlayWindow::transcription_completed, overlay.get(),
                     [this](const QString& message, bool with_time) {
                       std::lock_guard lock(insert_mutex);
                       reports.push_back(message.toStdString() + (with_time ? " +time" : ""));
                       events.push_back("report:" + message.toStdString());
                     },
                     Qt::DirectConnection);  // recorded when emitted, on the emitting thread
    return *manager;
  }

  std::string backend_url() { return backend_base.empty() ? backend.url() + "/" : backend_base; }

  QString overlay_text() { return overlay->findChild<QLabel*>()->text(); }
  OverlayState overlay_state() { return overlay->current_state(); }

  void press_hotkey() { emit overlay->hotkey_pressed(); }
  // A press delivered as the hotkey listener delivers it: emitted on another thread, queued.
  void press_hotkey_from_listener() {
    std::thread([this] { emit overlay->hotkey_pressed(); }).join();
    QCoreApplication::processEvents();
  }

  bool wait_idle(std::chrono::milliseconds timeout = 30s) {
    return spin_until([this] { return running_workers == 0 && !manager->is_busy(); }, timeout);
  }
  std::vector<std::string> reports_seen() {
    std::lock_guard lock(insert_mutex);
    return reports;
  }
  std::vector<std::string> insertions_seen() {
    std::lock_guard lock(insert_mutex);
    return insertions;
  }
  std::vector<std::string> handed_over_seen() {
    std::lock_guard lock(insert_mutex);
    return handed_over;
  }
  std::vector<std::string> events_seen() {
    std::lock_guard lock(insert_mutex);
    return events;
  }

  // Records one dictation: press, wait for the recording, press again.
  void dictate() {
    press_hotkey();
    ASSERT_TRUE(manager->is_recording());
    press_hotkey();
  }

  struct ScriptedHotkeyListener final : OverlayHotkeyListener {
    explicit ScriptedHotkeyListener(DictationFixture* f) : fixture(f) {}
    void start() override {}
    void stop() override {}
    bool update_hotkey(const QString& hotkey) override {
      fixture->hotkey_updates.push_back(hotkey.toStdString());
      if (fixture->hotkey_update_throws) throw std::runtime_error("the keyboard hook is gone");
      return fixture->hotkey_update_result;
    }
    DictationFixture* fixture;
  };

  std::filesystem::path dir;
  testing::StubAuthService auth_stub;
  testing::StubHttpServer backend;
  std::string backend_base;
  std::shared_ptr<FakeRecorderState> recorder_state = std::make_shared<FakeRecorderState>();
  FakeKeys keys;
  FakeMainWindow main_window;
  std::mutex insert_mutex;
  std::vector<std::string> insertions;
  std::vector<std::string> handed_over;
  std::vector<std::string> reports;
  std::vector<std::string> events;
  std::string typing_method = "clipboard";
  std::atomic<bool> insert_result{true};
  std::atomic<bool> callback_throws{false};
  std::atomic<bool> fail_worker_start{false};
  std::atomic<int> running_workers{0};
  bool with_hotkey_listener = true;
  bool hotkey_listener_made = false;
  bool hotkey_update_result = true;
  bool hotkey_update_throws = false;
  std::vector<std::string> hotkey_updates;
  std::unique_ptr<OverlayWindow> overlay;
  std::unique_ptr<AuthService> auth;
  std::unique_ptr<RecordingManager> manager;
};

}  // namespace quillora::test
