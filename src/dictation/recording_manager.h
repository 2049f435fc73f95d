#pragma once

// Drives one dictation at a time: the hotkey press, the recording with its limits, the silence
// check, the token check, FLAC compression, the transcription request, insertion of the text and
// exactly one report on the overlay.

#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/sound_recorder.h"
#include "auth/token_refresh.h"
#include "platform/key_event_source.h"
#include "ui/overlay_window.h"

namespace quillora {

class AuthService;
class ConfigManager;

inline constexpr double MINIMUM_RECORDING_TIME_SECONDS = 2.0;
inline constexpr double SILENCE_THRESHOLD = 0.001;
inline constexpr int MAXIMUM_RECORDING_TIME_SECONDS = 180;
inline constexpr int TOKEN_EXPIRY_MARGIN_SECONDS = 60;
inline constexpr int RESULT_DISPLAY_DURATION_MS = 2000;

// The token lifetime a complete recording needs: 240 seconds.
int required_token_lifetime_seconds();

// Root mean square of signed 16-bit little-endian samples, divided by 32768; 0 for no samples.
double normalized_rms(std::span<const std::uint8_t> pcm);

// What the manager needs of a recorder (the streaming recorder in the product, a fake in tests).
class DictationRecorder {
 public:
  virtual ~DictationRecorder() = default;
  virtual bool start_recording() = 0;
  virtual std::optional<AudioBuffer> get_audio_data() = 0;
  virtual bool is_active() const = 0;
  virtual void cleanup() noexcept = 0;
  virtual std::optional<int> device() const = 0;
};

// Makes the recorder for a device (16000 Hz, one channel).
using RecorderFactory = std::function<std::unique_ptr<DictationRecorder>(std::optional<int> device)>;
RecorderFactory streaming_recorder_factory();

// What the manager needs of the main window; all calls come on the Qt thread.
class DictationMainWindow {
 public:
  virtual ~DictationMainWindow() = default;
  // Shows the window, brings it forward and flashes its taskbar entry.
  virtual void show_window() = 0;
  // Shows the signed-in or signed-out controls. A window without them keeps this default.
  virtual void update_ui_for_auth_state(bool authenticated) { (void)authenticated; }
};

// Seams and durations; the defaults are the product's, tests put fakes and short times in.
struct RecordingManagerOptions {
  RecorderFactory make_recorder;          // the streaming recorder when empty
  KeyEventSourceFactory make_key_source;  // the X11 key event source when empty
  std::function<bool(const std::string&)> paste_text;  // clipboard paste when empty
  std::function<bool(const std::string&)> type_text;   // typing with line breaks replaced when empty
  std::chrono::milliseconds maximum_recording_time{MAXIMUM_RECORDING_TIME_SECONDS * 1000};
  std::chrono::milliseconds refresh_wait{(TOKEN_REFRESH_TIMEOUT_SECONDS + 1) * 1000};
  std::chrono::milliseconds connect_timeout{60000};
  std::chrono::milliseconds read_timeout{60000};
  // Runs a transcription worker's body on a thread of its own that nobody joins; throws when no
  // thread can be started. A detached std::thread when empty.
  std::function<void(std::function<void()>)> start_worker;
};

class RecordingManager : public QObject {
  Q_OBJECT

 public:
  using TranscriptionCallback = std::function<void(const std::string&)>;
  using TypingMethodCallback = std::function<std::string()>;
  using FormFields = std::vector<std::pair<std::string, std::string>>;

  // The overlay, the auth service and the main window must outlive the manager, or at least its
  // cleanup(); the manager never owns them.
  RecordingManager(OverlayWindow* overlay_window, AuthService* auth_service, DictationMainWindow* main_window,
                   std::string app_version, std::string backend_url,
                   TranscriptionCallback transcription_callback = {}, std::optional<int> device_id = std::nullopt,
                   TypingMethodCallback typing_method_callback = {},
                   std::shared_ptr<ConfigManager> config_manager = {}, RecordingManagerOptions options = {});
  ~RecordingManager() override;

  RecordingManager(const RecordingManager&) = delete;
  RecordingManager& operator=(const RecordingManager&) = delete;

  // The form fields that come from the settings: `model`, then `glossary` when there is one.
  FormFields _get_transcription_params() const;
  static OverlayState _overlay_state(std::string_view name);

  // Both arguments are taken by reference, and the outcome is read from the operation: they come
  // from the refresh worker through Qt's event queue, whose lock the thread sanitizer cannot see,
  // while the operation hands its outcome over under a lock of its own.
  void _handle_refresh_completed(const quillora::TokenRefreshOperationPtr& operation,
                                 const quillora::TokenRefreshOutcomePtr& outcome);
  void _handle_authentication_required();
  void _handle_workflow_failure(quillora::TokenRefreshOutcomePtr outcome);
  void _show_authentication_required();
  void _stop_max_recording_timer();
  void _handle_hotkey_press();
  void _start_recording(const CachedSessionState& cached_session);
  void _stop_recording_and_transcribe();
  void _handle_max_recording_timeout();
  void _start_escape_listener();
  void _stop_escape_listener();
  void cancel_recording();
  void cleanup();
  // The PCM of the last recording that produced audio, until a failure or cleanup() drops it.
  std::shared_ptr<const std::vector<std::uint8_t>> get_last_audio_data() const;
  // Safe from any thread; takes no lock.
  bool is_busy() const;
  void update_device_selection(std::optional<int> device_id);
  bool update_hotkey(const std::string& hotkey);
  std::optional<int> get_current_device_id() const;

  // State a test may look at (Qt thread).
  bool is_recording() const;
  bool is_transcribing() const;
  TokenRefreshOperationPtr refresh_operation() const;
  std::optional<std::string> recording_access_token() const;
  bool has_escape_listener() const { return static_cast<bool>(_escape_listener); }
  const QTimer* max_recording_timer() const { return _max_recording_timer.get(); }

  OverlayWindow* const overlay;
  AuthService* const auth_service;
  DictationMainWindow* const main_window;
  const TranscriptionCallback transcription_callback;
  const TypingMethodCallback typing_method_callback;
  const std::shared_ptr<ConfigManager> config_manager;
  const std::string app_version;
  std::unique_ptr<DictationRecorder> recorder;
  const std::string backend_url;
  const std::string transcribe_url;

 signals:
  // A copy, not a pointer: the worker's record would reach this thread through Qt's event queue,
  // whose lock the thread sanitizer cannot see.
  void workflow_failed(quillora::TokenRefreshOutcome outcome);

 public:
  // Everything a worker or a key listener thread touches; they hold it, so it outlives the manager.
  struct Shared;

 private:
  struct TimerDeleter {
    void operator()(QTimer* timer) const;
  };
  struct EscapeListener;

  RecordingManagerOptions _options;
  std::shared_ptr<Shared> _shared;
  std::shared_ptr<const std::vector<std::uint8_t>> _current_audio_data;
  std::unique_ptr<QTimer, TimerDeleter> _max_recording_timer;
  std::unique_ptr<EscapeListener> _escape_listener;
};

}  // namespace quillora
