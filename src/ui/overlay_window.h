#pragma once

#include <QPoint>
#include <QString>
#include <QWidget>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

class QCloseEvent;
class QLabel;
class QMouseEvent;
class QPropertyAnimation;
class QShowEvent;
class QTimer;

namespace quillora {

enum class OverlayState {
  READY = 1,
  RECORDING,
  TRANSCRIBING,
  ON_COOLDOWN,
  CANCELLED,
};

// "OverlayState.RECORDING" and so on, the form used in log lines.
std::string_view to_string(OverlayState state);

struct OverlayConstants {
  OverlayConstants() = delete;

  static constexpr int DEFAULT_WIDTH = 200;
  static constexpr int DEFAULT_HEIGHT = 40;
  static constexpr double VISIBLE_OPACITY = 0.7;
  static constexpr double HIDDEN_OPACITY = 0.0;
  static constexpr int HIDE_DELAY_MS = 5000;
  static constexpr int FADE_DURATION_MS = 200;
  static constexpr int CANCELLED_DURATION_MS = 2000;
  static constexpr int FONT_SIZE = 10;
  static constexpr int BORDER_RADIUS = 5;
  static constexpr int PADDING = 8;
};

// Texts of the running states and of a result with its time.
QString _format_recording_status(double elapsed_ms, int maximum_recording_time_seconds);
QString _format_transcribing_status(double elapsed_ms);
QString _format_completed_status(const QString& message, double elapsed_ms);

// A Qt timer that remembers its start on the monotonic clock, so its callback can be told
// the milliseconds since that start. Lives on the Qt thread.
class SmartTimer {
 public:
  using ElapsedCallback = std::function<void(double)>;
  using PlainCallback = std::function<void()>;

  SmartTimer(ElapsedCallback callback, int interval_ms, bool single_shot = true);
  SmartTimer(PlainCallback callback, int interval_ms, bool single_shot = true);
  ~SmartTimer();

  SmartTimer(const SmartTimer&) = delete;
  SmartTimer& operator=(const SmartTimer&) = delete;

  void start();
  void stop();
  double elapsed_ms() const;

  bool is_active() const;
  int interval_ms() const { return interval_ms_; }
  bool is_single_shot() const;
  bool callback_accepts_elapsed() const { return callback_accepts_elapsed_; }

 private:
  SmartTimer(ElapsedCallback elapsed_callback, PlainCallback plain_callback, int interval_ms,
             bool single_shot);
  void _on_timeout();

  ElapsedCallback elapsed_callback_;
  PlainCallback plain_callback_;
  int interval_ms_;
  std::optional<double> start_time_;
  bool callback_accepts_elapsed_;
  QTimer* timer_;
  // Points at a flag on the stack of a running timeout, so that destroying the timer from its
  // own callback is noticed and the QTimer is released only after its signal has returned.
  bool* destroyed_during_timeout_ = nullptr;
};

// What the overlay needs of the global hotkey listener.
class OverlayHotkeyListener {
 public:
  virtual ~OverlayHotkeyListener() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool update_hotkey(const QString& hotkey) = 0;
};

// Makes the listener for a callback (called on the listener's own thread) and a hotkey string.
using HotkeyListenerFactory = std::function<std::unique_ptr<OverlayHotkeyListener>(
    std::function<void()> hotkey_callback, const QString& hotkey)>;

// The factory of the system's HotkeyListener.
HotkeyListenerFactory default_hotkey_listener_factory();

// Durations of the overlay; the defaults are the product's, tests shorten them.
struct OverlayTimings {
  int hide_delay_ms = OverlayConstants::HIDE_DELAY_MS;
  int fade_duration_ms = OverlayConstants::FADE_DURATION_MS;
  int cancelled_duration_ms = OverlayConstants::CANCELLED_DURATION_MS;
  int tick_interval_ms = 250;
};

class OverlayWindow : public QWidget {
  Q_OBJECT

 public:
  OverlayWindow(const QString& hotkey, int maximum_recording_time_seconds,
                int result_display_duration_ms, HotkeyListenerFactory listener_factory = {},
                OverlayTimings timings = {});
  ~OverlayWindow() override;

  OverlayState current_state() const { return current_state_; }

  void set_text(const QString& text);
  void set_color(const QString& background_color, const QString& text_color = QStringLiteral("white"));
  void set_state(OverlayState new_state);
  // Safe from any thread: only emits transcription_completed.
  void notify_transcription_complete(const QString& message, bool include_elapsed_time = false);
  bool update_hotkey(const QString& new_hotkey);

  void fade_out();
  void show_window();
  void handle_hotkey_press();
  void end_cooldown();

 signals:
  void hotkey_pressed();
  void transcription_completed(const QString& message, bool include_elapsed_time);
  void escape_pressed();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  using TimerMember = std::unique_ptr<SmartTimer> OverlayWindow::*;
  struct HotkeyCallbackGuard;

  void _init_attributes();
  void _setup_window();
  void _setup_label();
  void _setup_timers();
  void _setup_animations();
  void _setup_hotkey_listener(const QString& hotkey = QStringLiteral("F9"));
  void _start_hide_timer();
  void _stop_hide_timer();
  void _let_input_through(bool through);
  void _on_fade_finished();
  void _emit_hotkey_signal();
  QPoint _get_screen_bottom_center_position() const;

  void _on_transcription_complete(const QString& message, bool include_elapsed_time);
  void _apply_ready_style();
  void _apply_recording_style();
  void _apply_transcribing_style();
  void _apply_cooldown_style(const QString& message = QStringLiteral("Done"));
  void _apply_cancelled_style();
  void _start_recording_elapsed_timer();
  void _stop_recording_elapsed_timer();
  void _start_transcribing_elapsed_timer();
  void _stop_transcribing_elapsed_timer();
  void _start_cooldown_timer();
  void _start_cancelled_timer();
  void _end_cancelled_state();
  void _update_recording_elapsed(double elapsed_ms);
  void _update_transcribing_elapsed(double elapsed_ms);
  void _update_cancelled_countdown(double elapsed_ms);
  int _calculate_remaining_seconds(double elapsed_ms, int duration_ms) const;
  void _cleanup_timers_and_transition_to_ready(std::initializer_list<TimerMember> timer_attr_names);
  void _discard_timers(std::initializer_list<TimerMember> timers);

  int maximum_recording_time_seconds_;
  int result_display_duration_ms_;
  OverlayTimings timings_;
  HotkeyListenerFactory listener_factory_;

  bool text_visible_ = true;
  OverlayState current_state_ = OverlayState::READY;
  std::unique_ptr<SmartTimer> cooldown_timer;
  std::unique_ptr<SmartTimer> hide_timer;
  std::unique_ptr<OverlayHotkeyListener> hotkey_listener;
  QString _cooldown_message;
  std::unique_ptr<SmartTimer> cancelled_timer;
  std::unique_ptr<SmartTimer> cancelled_countdown_timer;
  std::unique_ptr<SmartTimer> recording_elapsed_timer;
  std::unique_ptr<SmartTimer> transcribing_elapsed_timer;
  std::optional<QPoint> drag_position;
  QLabel* label = nullptr;
  std::unique_ptr<QPropertyAnimation> fade_animation;
  // Hidden at the end of a fade on a desktop where opacity shows nothing; shown by show_window.
  bool hidden_by_fade_ = false;
  std::shared_ptr<HotkeyCallbackGuard> hotkey_callback_guard_;

  friend struct OverlayWindowTestPeer;
};

}  // namespace quillora
