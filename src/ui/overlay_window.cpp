#include "ui/overlay_window.h"

#include <QCloseEvent>
#include <QCursor>
#include <QEasingCurve>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QRegion>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <QWindow>

#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>

#include "ui/x11_desktop.h"

namespace quillora {

namespace {

constexpr int BOTTOM_MARGIN = 10;

const QString READY_BACKGROUND = QStringLiteral("rgba(13, 2, 24, 200)");
const QString RECORDING_BACKGROUND = QStringLiteral("rgba(255, 0, 0, 200)");
const QString TRANSCRIBING_BACKGROUND = QStringLiteral("rgba(255, 165, 0, 200)");
const QString COOLDOWN_BACKGROUND = QStringLiteral("rgba(13, 2, 24, 200)");
const QString CANCELLED_BACKGROUND = QStringLiteral("rgba(128, 128, 128, 200)");
const QString TEXT_COLOR = QStringLiteral("white");

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Integer division rounding toward negative infinity, so a screen narrower than the overlay
// puts it left of the screen's edge by the full half pixel.
int floor_div(int numerator, int denominator) {
  int quotient = numerator / denominator;
  if ((numerator % denominator != 0) && ((numerator < 0) != (denominator < 0))) {
    --quotient;
  }
  return quotient;
}

// The label's rounded background as a window shape.
QRegion rounded_region(const QRect& rect, int radius) {
  QPainterPath path;
  path.addRoundedRect(QRectF(rect), radius, radius);
  return QRegion(path.toFillPolygon().toPolygon());
}

}  // namespace

std::string_view to_string(OverlayState state) {
  switch (state) {
    case OverlayState::READY:
      return "OverlayState.READY";
    case OverlayState::RECORDING:
      return "OverlayState.RECORDING";
    case OverlayState::TRANSCRIBING:
      return "OverlayState.TRANSCRIBING";
    case OverlayState::ON_COOLDOWN:
      return "OverlayState.ON_COOLDOWN";
    case OverlayState::CANCELLED:
      return "OverlayState.CANCELLED";
  }
  return "OverlayState.UNKNOWN";
}

QString _format_recording_status(double elapsed_ms, int maximum_recording_time_seconds) {
  const auto seconds = static_cast<long long>(std::trunc(elapsed_ms / 1000.0));
  const long long shown = std::min<long long>(seconds, maximum_recording_time_seconds);
  return QStringLiteral("Recording: %1 / %2s").arg(shown).arg(maximum_recording_time_seconds);
}

QString _format_transcribing_status(double elapsed_ms) {
  const auto seconds = static_cast<long long>(std::trunc(elapsed_ms / 1000.0));
  return QStringLiteral("Transcribing: %1s").arg(seconds);
}

QString _format_completed_status(const QString& message, double elapsed_ms) {
  // to_chars is independent of the locale (no decimal comma) and rounds an exact tie to even.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, elapsed_ms / 1000.0, std::chars_format::fixed, 1);
  const QString seconds = QString::fromLatin1(buffer, static_cast<qsizetype>(result.ptr - buffer));
  return message + QStringLiteral(" in ") + seconds + QStringLiteral("s");
}

// ---------------------------------------------------------------------------------------------
// SmartTimer

SmartTimer::SmartTimer(ElapsedCallback callback, int interval_ms, bool single_shot)
    : SmartTimer(std::move(callback), PlainCallback{}, interval_ms, single_shot) {}

SmartTimer::SmartTimer(PlainCallback callback, int interval_ms, bool single_shot)
    : SmartTimer(ElapsedCallback{}, std::move(callback), interval_ms, single_shot) {}

SmartTimer::SmartTimer(ElapsedCallback elapsed_callback, PlainCallback plain_callback,
                       int interval_ms, bool single_shot)
    : elapsed_callback_(std::move(elapsed_callback)),
      plain_callback_(std::move(plain_callback)),
      interval_ms_(interval_ms),
      callback_accepts_elapsed_(static_cast<bool>(elapsed_callback_)),
      timer_(new QTimer()) {
  QObject::connect(timer_, &QTimer::timeout, [this] { _on_timeout(); });
  timer_->setSingleShot(single_shot);
}

SmartTimer::~SmartTimer() {
  timer_->stop();
  if (destroyed_during_timeout_ != nullptr) {
    // Still inside this timer's timeout signal: hand the QTimer to the event loop.
    *destroyed_during_timeout_ = true;
    QObject::disconnect(timer_, nullptr, nullptr, nullptr);
    timer_->deleteLater();
  } else {
    delete timer_;
  }
}

void SmartTimer::start() {
  start_time_ = monotonic_seconds();
  timer_->start(interval_ms_);
}

void SmartTimer::stop() {
  timer_->stop();
  start_time_.reset();
}

double SmartTimer::elapsed_ms() const {
  if (!start_time_) {
    return 0.0;
  }
  return (monotonic_seconds() - *start_time_) * 1000.0;
}

bool SmartTimer::is_active() const { return timer_->isActive(); }

bool SmartTimer::is_single_shot() const { return timer_->isSingleShot(); }

void SmartTimer::_on_timeout() {
  const double elapsed = elapsed_ms();
  if (timer_->isSingleShot()) {
    start_time_.reset();
  }
  // Copies, because the callback may destroy this timer (and with it the stored callbacks).
  bool destroyed = false;
  bool* const outer_flag = destroyed_during_timeout_;
  destroyed_during_timeout_ = &destroyed;
  if (callback_accepts_elapsed_) {
    const ElapsedCallback callback = elapsed_callback_;
    callback(elapsed);
  } else if (plain_callback_) {
    const PlainCallback callback = plain_callback_;
    callback();
  }
  if (destroyed) {
    if (outer_flag != nullptr) {
      *outer_flag = true;
    }
    return;  // nothing of this object may be touched any more
  }
  destroyed_during_timeout_ = outer_flag;
}

// ---------------------------------------------------------------------------------------------
// OverlayWindow

// Shared with the listener's thread: the callback may still run after the overlay is gone.
struct OverlayWindow::HotkeyCallbackGuard {
  std::mutex mutex;
  OverlayWindow* overlay = nullptr;
};

OverlayWindow::OverlayWindow(const QString& hotkey, int maximum_recording_time_seconds,
                             int result_display_duration_ms, HotkeyListenerFactory listener_factory,
                             OverlayTimings timings)
    : QWidget(nullptr),
      maximum_recording_time_seconds_(maximum_recording_time_seconds),
      result_display_duration_ms_(result_display_duration_ms),
      timings_(timings),
      listener_factory_(listener_factory ? std::move(listener_factory)
                                         : default_hotkey_listener_factory()) {
  _init_attributes();
  _setup_window();
  _setup_label();
  _setup_timers();
  _setup_animations();
  _setup_hotkey_listener(hotkey);
  _start_hide_timer();
}

OverlayWindow::~OverlayWindow() {
  if (hotkey_callback_guard_) {
    std::lock_guard lock(hotkey_callback_guard_->mutex);
    hotkey_callback_guard_->overlay = nullptr;
  }
  if (hotkey_listener) {
    hotkey_listener->stop();
    hotkey_listener.reset();
  }
  if (fade_animation) {
    fade_animation->stop();
  }
}

void OverlayWindow::_init_attributes() {
  text_visible_ = true;
  current_state_ = OverlayState::READY;
  cooldown_timer.reset();
  hide_timer.reset();
  hotkey_listener.reset();
  _cooldown_message = QStringLiteral("Done");
  cancelled_timer.reset();
  cancelled_countdown_timer.reset();
  recording_elapsed_timer.reset();
  transcribing_elapsed_timer.reset();
  drag_position.reset();
}

void OverlayWindow::_setup_window() {
  setWindowTitle(QStringLiteral("Quillora Overlay"));
  resize(OverlayConstants::DEFAULT_WIDTH, OverlayConstants::DEFAULT_HEIGHT);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect available = screen->availableGeometry();
    const int x =
        available.x() + floor_div(available.width() - OverlayConstants::DEFAULT_WIDTH, 2);
    const int y = available.y() + available.height() - OverlayConstants::DEFAULT_HEIGHT -
                  BOTTOM_MARGIN;
    move(x, y);
  }
  setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
  setAttribute(Qt::WA_TranslucentBackground, true);
  // Showing the overlay never takes the focus from the application the text is meant for.
  setAttribute(Qt::WA_ShowWithoutActivating, true);
  setWindowOpacity(OverlayConstants::VISIBLE_OPACITY);
  setFixedSize(OverlayConstants::DEFAULT_WIDTH, OverlayConstants::DEFAULT_HEIGHT);
}

void OverlayWindow::_setup_label() {
  label = new QLabel(this);
  label->setAlignment(Qt::AlignCenter);
  QFont font(QStringLiteral("Arial"), OverlayConstants::FONT_SIZE, QFont::Bold);
  label->setFont(font);
  _apply_ready_style();
  label->resize(size());
}

void OverlayWindow::set_text(const QString& text) { label->setText(text); }

void OverlayWindow::set_color(const QString& background_color, const QString& text_color) {
  label->setStyleSheet(QStringLiteral("QLabel { background-color: %1; color: %2; "
                                      "border-radius: %3px; padding: %4px; }")
                           .arg(background_color, text_color)
                           .arg(OverlayConstants::BORDER_RADIUS)
                           .arg(OverlayConstants::PADDING));
}

QPoint OverlayWindow::_get_screen_bottom_center_position() const {
  const QPoint cursor_pos = QCursor::pos();
  QScreen* screen = QGuiApplication::screenAt(cursor_pos);
  if (screen == nullptr) {
    screen = QGuiApplication::primaryScreen();
  }
  if (screen == nullptr) {
    // No screen at all: stay where the window is.
    return pos();
  }
  const QRect available = screen->availableGeometry();
  const int x = available.x() + floor_div(available.width() - width(), 2);
  const int y = available.y() + available.height() - height() - BOTTOM_MARGIN;
  return {x, y};
}

void OverlayWindow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    drag_position = event->globalPosition().toPoint() - frameGeometry().topLeft();
  }
}

void OverlayWindow::mouseMoveEvent(QMouseEvent* event) {
  if (event->buttons() == Qt::LeftButton && drag_position) {
    move(event->globalPosition().toPoint() - *drag_position);
  }
}

void OverlayWindow::mouseReleaseEvent(QMouseEvent* /*event*/) { drag_position.reset(); }

void OverlayWindow::closeEvent(QCloseEvent* event) {
  for (TimerMember member :
       {&OverlayWindow::cooldown_timer, &OverlayWindow::hide_timer, &OverlayWindow::cancelled_timer,
        &OverlayWindow::cancelled_countdown_timer, &OverlayWindow::recording_elapsed_timer,
        &OverlayWindow::transcribing_elapsed_timer}) {
    if (auto& timer = this->*member) {
      timer->stop();
    }
  }
  if (hotkey_listener) {
    hotkey_listener->stop();
  }
  hidden_by_fade_ = false;  // a closed overlay never comes back
  QWidget::closeEvent(event);
}

void OverlayWindow::showEvent(QShowEvent* event) {
  // Without a compositing manager translucent pixels are drawn black: cut the corners off.
  if (compositing_manager_running()) {
    clearMask();
  } else {
    setMask(rounded_region(rect(), OverlayConstants::BORDER_RADIUS));
  }
  QWidget::showEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Visibility and hotkey hand-off

void OverlayWindow::_setup_timers() {
  hide_timer = std::make_unique<SmartTimer>(SmartTimer::PlainCallback([this] { fade_out(); }),
                                            timings_.hide_delay_ms, true);
}

void OverlayWindow::_setup_animations() {
  fade_animation = std::make_unique<QPropertyAnimation>(this, QByteArrayLiteral("windowOpacity"));
  fade_animation->setDuration(timings_.fade_duration_ms);
  fade_animation->setEasingCurve(QEasingCurve::InOutQuad);
  // Only a fade that runs to its end finishes; show_window stops it without this signal.
  connect(fade_animation.get(), &QPropertyAnimation::finished, this,
          &OverlayWindow::_on_fade_finished);
}

void OverlayWindow::_setup_hotkey_listener(const QString& hotkey) {
  connect(this, &OverlayWindow::hotkey_pressed, this, &OverlayWindow::handle_hotkey_press);
  connect(this, &OverlayWindow::transcription_completed, this,
          &OverlayWindow::_on_transcription_complete);
  hotkey_callback_guard_ = std::make_shared<HotkeyCallbackGuard>();
  hotkey_callback_guard_->overlay = this;
  auto guard = hotkey_callback_guard_;
  hotkey_listener = listener_factory_(
      [guard] {
        std::lock_guard lock(guard->mutex);
        if (guard->overlay != nullptr) {
          guard->overlay->_emit_hotkey_signal();
        }
      },
      hotkey);
  if (hotkey_listener) {
    hotkey_listener->start();
  }
}

void OverlayWindow::_start_hide_timer() {
  if (current_state_ == OverlayState::READY && hide_timer) {
    hide_timer->start();
  }
}

void OverlayWindow::_stop_hide_timer() {
  if (hide_timer) {
    hide_timer->stop();
  }
}

void OverlayWindow::_emit_hotkey_signal() { emit hotkey_pressed(); }

bool OverlayWindow::update_hotkey(const QString& new_hotkey) {
  if (hotkey_listener) {
    return hotkey_listener->update_hotkey(new_hotkey);
  }
  return false;
}

void OverlayWindow::fade_out() {
  if (!text_visible_) {
    return;
  }
  text_visible_ = false;
  _let_input_through(true);
  fade_animation->setStartValue(OverlayConstants::VISIBLE_OPACITY);
  fade_animation->setEndValue(OverlayConstants::HIDDEN_OPACITY);
  fade_animation->start();
}

void OverlayWindow::show_window() {
  if (text_visible_) {
    return;
  }
  if (fade_animation->state() == QAbstractAnimation::Running) {
    fade_animation->stop();
  }
  text_visible_ = true;
  setWindowOpacity(OverlayConstants::VISIBLE_OPACITY);
  _let_input_through(false);
  if (hidden_by_fade_) {
    hidden_by_fade_ = false;
    show();
  }
}

void OverlayWindow::_on_fade_finished() {
  // Opacity shows only through a compositing manager; elsewhere the faded window would stay on
  // screen as it was.
  if (!text_visible_ && isVisible() && !compositing_manager_running()) {
    hidden_by_fade_ = true;
    hide();
  }
}

// An invisible window must not sit in front of the user's work: while the overlay fades and
// while it is faded, clicks and drags go to the window underneath and it never takes the focus.
void OverlayWindow::_let_input_through(bool through) {
  Qt::WindowFlags flags = windowFlags();
  flags.setFlag(Qt::WindowTransparentForInput, through);
  flags.setFlag(Qt::WindowDoesNotAcceptFocus, through);
  if (flags == windowFlags()) {
    return;
  }
  // setWindowFlags would hide and re-create the window; the native window takes them in place.
  overrideWindowFlags(flags);
  if (QWindow* window = windowHandle()) {
    window->setFlags(flags);
  }
}

void OverlayWindow::handle_hotkey_press() {
  show_window();
  if (current_state_ == OverlayState::READY) {
    move(_get_screen_bottom_center_position());
  }
}

// ---------------------------------------------------------------------------------------------
// State machine

void OverlayWindow::set_state(OverlayState new_state) {
  current_state_ = new_state;
  // A result or a cancellation is shown until its timer ends it, unless another state comes first:
  // then its timers must neither write over what that state shows (a failure text after Escape)
  // nor end it.
  if (new_state != OverlayState::ON_COOLDOWN) _discard_timers({&OverlayWindow::cooldown_timer});
  if (new_state != OverlayState::CANCELLED) {
    _discard_timers({&OverlayWindow::cancelled_timer, &OverlayWindow::cancelled_countdown_timer});
  }
  show_window();
  switch (new_state) {
    case OverlayState::READY:
      _stop_recording_elapsed_timer();
      _stop_transcribing_elapsed_timer();
      _apply_ready_style();
      _start_hide_timer();
      break;
    case OverlayState::RECORDING:
      _stop_hide_timer();
      _apply_recording_style();
      break;
    case OverlayState::TRANSCRIBING:
      _stop_hide_timer();
      _stop_recording_elapsed_timer();
      _apply_transcribing_style();
      break;
    case OverlayState::ON_COOLDOWN:
      _stop_hide_timer();
      _stop_transcribing_elapsed_timer();
      _apply_cooldown_style(_cooldown_message);
      _start_cooldown_timer();
      break;
    case OverlayState::CANCELLED:
      _stop_hide_timer();
      _stop_recording_elapsed_timer();
      _stop_transcribing_elapsed_timer();
      _apply_cancelled_style();
      _start_cancelled_timer();
      break;
  }
}

void OverlayWindow::notify_transcription_complete(const QString& message,
                                                  bool include_elapsed_time) {
  emit transcription_completed(message, include_elapsed_time);
}

void OverlayWindow::_on_transcription_complete(const QString& message, bool include_elapsed_time) {
  QString shown = message;
  if (include_elapsed_time && transcribing_elapsed_timer) {
    shown = _format_completed_status(message, transcribing_elapsed_timer->elapsed_ms());
  }
  _cooldown_message = shown;
  set_state(OverlayState::ON_COOLDOWN);
}

void OverlayWindow::_apply_ready_style() {
  set_text(QStringLiteral("Quillora ready"));
  set_color(READY_BACKGROUND, TEXT_COLOR);
}

void OverlayWindow::_apply_recording_style() {
  set_text(QStringLiteral("Recording"));
  set_color(RECORDING_BACKGROUND, TEXT_COLOR);
  _start_recording_elapsed_timer();
}

void OverlayWindow::_apply_transcribing_style() {
  set_text(QStringLiteral("Transcribing: 0s"));
  set_color(TRANSCRIBING_BACKGROUND, TEXT_COLOR);
  _start_transcribing_elapsed_timer();
}

void OverlayWindow::_apply_cooldown_style(const QString& message) {
  set_text(message);
  set_color(COOLDOWN_BACKGROUND, TEXT_COLOR);
}

void OverlayWindow::_apply_cancelled_style() {
  set_text(QStringLiteral("Cancelled"));
  set_color(CANCELLED_BACKGROUND, TEXT_COLOR);
}

void OverlayWindow::_start_recording_elapsed_timer() {
  if (recording_elapsed_timer) {
    recording_elapsed_timer->stop();
  }
  recording_elapsed_timer = std::make_unique<SmartTimer>(
      SmartTimer::ElapsedCallback([this](double elapsed) { _update_recording_elapsed(elapsed); }),
      timings_.tick_interval_ms, false);
  recording_elapsed_timer->start();
  _update_recording_elapsed(0);
}

void OverlayWindow::_stop_recording_elapsed_timer() {
  if (recording_elapsed_timer) {
    recording_elapsed_timer->stop();
  }
}

void OverlayWindow::_start_transcribing_elapsed_timer() {
  if (transcribing_elapsed_timer) {
    transcribing_elapsed_timer->stop();
  }
  transcribing_elapsed_timer = std::make_unique<SmartTimer>(
      SmartTimer::ElapsedCallback(
          [this](double elapsed) { _update_transcribing_elapsed(elapsed); }),
      timings_.tick_interval_ms, false);
  transcribing_elapsed_timer->start();
  _update_transcribing_elapsed(0);
}

void OverlayWindow::_stop_transcribing_elapsed_timer() {
  if (transcribing_elapsed_timer) {
    transcribing_elapsed_timer->stop();
  }
}

void OverlayWindow::_start_cooldown_timer() {
  if (cooldown_timer) {
    cooldown_timer->stop();
  }
  cooldown_timer = std::make_unique<SmartTimer>(
      SmartTimer::PlainCallback([this] { end_cooldown(); }), result_display_duration_ms_, true);
  cooldown_timer->start();
}

void OverlayWindow::_start_cancelled_timer() {
  if (cancelled_timer) {
    cancelled_timer->stop();
  }
  if (cancelled_countdown_timer) {
    cancelled_countdown_timer->stop();
  }
  cancelled_timer = std::make_unique<SmartTimer>(
      SmartTimer::PlainCallback([this] { _end_cancelled_state(); }),
      timings_.cancelled_duration_ms, true);
  cancelled_timer->start();
  cancelled_countdown_timer = std::make_unique<SmartTimer>(
      SmartTimer::ElapsedCallback([this](double elapsed) { _update_cancelled_countdown(elapsed); }),
      timings_.tick_interval_ms, false);
  cancelled_countdown_timer->start();
  _update_cancelled_countdown(0);
}

void OverlayWindow::_update_recording_elapsed(double elapsed_ms) {
  label->setText(_format_recording_status(elapsed_ms, maximum_recording_time_seconds_));
}

void OverlayWindow::_update_transcribing_elapsed(double elapsed_ms) {
  label->setText(_format_transcribing_status(elapsed_ms));
}

void OverlayWindow::_update_cancelled_countdown(double elapsed_ms) {
  const int remaining = _calculate_remaining_seconds(elapsed_ms, timings_.cancelled_duration_ms);
  if (remaining > 0) {
    label->setText(QStringLiteral("Cancelled (%1s)").arg(remaining));
  } else if (cancelled_countdown_timer) {
    cancelled_countdown_timer->stop();
  }
}

int OverlayWindow::_calculate_remaining_seconds(double elapsed_ms, int duration_ms) const {
  const double remaining = std::ceil(duration_ms / 1000.0 - elapsed_ms / 1000.0);
  return std::max(0, static_cast<int>(remaining));
}

void OverlayWindow::end_cooldown() {
  _cleanup_timers_and_transition_to_ready({&OverlayWindow::cooldown_timer});
}

void OverlayWindow::_end_cancelled_state() {
  _cleanup_timers_and_transition_to_ready(
      {&OverlayWindow::cancelled_timer, &OverlayWindow::cancelled_countdown_timer});
}

void OverlayWindow::_cleanup_timers_and_transition_to_ready(
    std::initializer_list<TimerMember> timer_attr_names) {
  _discard_timers(timer_attr_names);
  set_state(OverlayState::READY);
}

void OverlayWindow::_discard_timers(std::initializer_list<TimerMember> timers) {
  for (TimerMember member : timers) {
    if (auto& timer = this->*member) {
      timer->stop();
      // A timer released from inside its own callback hands its QTimer over for deferred
      // deletion (see ~SmartTimer), so the field is empty at once and nothing dangles.
      timer.reset();
    }
  }
}

}  // namespace quillora
