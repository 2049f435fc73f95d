#include "ui/hotkey_widget.h"

#include "core/logger_service.h"
#include "ui/x11_desktop.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>

#include <algorithm>

namespace quillora {

namespace {

const QString CAPTURE_STYLE = QStringLiteral(
    "QPushButton {"
    " background-color: #4CAF50;"
    " color: white;"
    " border: 2px solid #45a049;"
    " padding: 5px;"
    " border-radius: 3px;"
    " }");

const QString IDLE_STYLE = QStringLiteral(
    "QPushButton {"
    " background-color: #f8f9fa;"
    " color: black;"
    " border: 1px solid #ced4da;"
    " padding: 5px;"
    " border-radius: 3px;"
    " }"
    " QPushButton:hover {"
    " background-color: #e9ecef;"
    " border-color: #adb5bd;"
    " }"
    " QPushButton:pressed {"
    " background-color: #dee2e6;"
    " }");

// One logger for all buttons, made on first use rather than during static initialisation, so it
// never races the logging service's own statics.
const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> instance =
      get_logger("quilloraclient.ui.hotkey_widget");
  return instance;
}

}  // namespace

KeyNameTable::KeyNameTable(std::initializer_list<std::pair<int, const char*>> entries) {
  entries_.reserve(entries.size());
  for (const auto& [key, name] : entries) {
    entries_.emplace_back(key, QString::fromLatin1(name));
  }
}

bool KeyNameTable::contains(int key) const { return name(key).has_value(); }

std::optional<QString> KeyNameTable::name(int key) const {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [key](const auto& entry) { return entry.first == key; });
  if (found == entries_.end()) {
    return std::nullopt;
  }
  return found->second;
}

const KeyNameTable HotkeyButton::SUPPORTED_MODIFIERS{
    {Qt::Key_Control, "Ctrl"},
    {Qt::Key_Alt, "Alt"},
    {Qt::Key_Shift, "Shift"},
};

const KeyNameTable HotkeyButton::SUPPORTED_FUNCTION_KEYS{
    {Qt::Key_F1, "F1"},   {Qt::Key_F2, "F2"},   {Qt::Key_F3, "F3"},   {Qt::Key_F4, "F4"},
    {Qt::Key_F5, "F5"},   {Qt::Key_F6, "F6"},   {Qt::Key_F7, "F7"},   {Qt::Key_F8, "F8"},
    {Qt::Key_F9, "F9"},   {Qt::Key_F10, "F10"}, {Qt::Key_F11, "F11"}, {Qt::Key_F12, "F12"},
};

const KeyNameTable HotkeyButton::SUPPORTED_KEYS{
    {Qt::Key_A, "A"}, {Qt::Key_B, "B"}, {Qt::Key_C, "C"}, {Qt::Key_D, "D"}, {Qt::Key_E, "E"},
    {Qt::Key_F, "F"}, {Qt::Key_G, "G"}, {Qt::Key_H, "H"}, {Qt::Key_I, "I"}, {Qt::Key_J, "J"},
    {Qt::Key_K, "K"}, {Qt::Key_L, "L"}, {Qt::Key_M, "M"}, {Qt::Key_N, "N"}, {Qt::Key_O, "O"},
    {Qt::Key_P, "P"}, {Qt::Key_Q, "Q"}, {Qt::Key_R, "R"}, {Qt::Key_S, "S"}, {Qt::Key_T, "T"},
    {Qt::Key_U, "U"}, {Qt::Key_V, "V"}, {Qt::Key_W, "W"}, {Qt::Key_X, "X"}, {Qt::Key_Y, "Y"},
    {Qt::Key_Z, "Z"}, {Qt::Key_1, "1"}, {Qt::Key_2, "2"}, {Qt::Key_3, "3"}, {Qt::Key_4, "4"},
    {Qt::Key_5, "5"}, {Qt::Key_6, "6"}, {Qt::Key_7, "7"}, {Qt::Key_8, "8"}, {Qt::Key_9, "9"},
    {Qt::Key_0, "0"},
};

HotkeyButton::HotkeyButton(const QString& current_hotkey, QWidget* parent, int capture_timeout_ms)
    : QPushButton(parent),
      current_hotkey(current_hotkey),
      capturing(false),
      capture_timer(std::make_unique<QTimer>()),
      capture_timeout_ms_(capture_timeout_ms) {
  QObject::connect(capture_timer.get(), &QTimer::timeout, this, [this] { _end_capture(false); });
  capture_timer->setSingleShot(true);
  _setup_ui();
}

HotkeyButton::~HotkeyButton() = default;

void HotkeyButton::_setup_ui() {
  setFocusPolicy(Qt::StrongFocus);
  setMinimumWidth(120);
  setMaximumWidth(200);
  _update_display();
}

void HotkeyButton::_update_display() {
  if (capturing) {
    setText(QStringLiteral("Press key combination..."));
    setStyleSheet(CAPTURE_STYLE);
  } else {
    setText(current_hotkey);
    setStyleSheet(IDLE_STYLE);
  }
}

void HotkeyButton::set_hotkey(const QString& hotkey) {
  current_hotkey = hotkey;
  _update_display();
}

void HotkeyButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && !capturing) {
    _start_capture();
  }
  QPushButton::mousePressEvent(event);
}

void HotkeyButton::_start_capture() {
  capturing = true;
  pressed_modifiers.clear();
  setFocus();
  grabKeyboard();
  _update_display();
  capture_timer->start(capture_timeout_ms_);
  logger()->debug("Started hotkey capture");
}

void HotkeyButton::_end_capture(bool save_result) {
  if (!capturing) {
    return;
  }
  // Cleared first: the focus-out that clearFocus causes must find no capture to end.
  capturing = false;
  capture_timer->stop();
  releaseKeyboard();
  clearFocus();
  if (!save_result) {
    logger()->debug("Hotkey capture cancelled");
  }
  _update_display();
}

// Held modifiers change what some keys report: Shift+Alt gives Meta, Ctrl+Alt+F5 gives
// XF86Switch_VT_5. Modifier and function keys are therefore known by the key itself.
int HotkeyButton::_key_of(const QKeyEvent& event) {
  return modifier_or_function_key(event.nativeScanCode()).value_or(event.key());
}

void HotkeyButton::keyPressEvent(QKeyEvent* event) {
  if (!capturing) {
    QPushButton::keyPressEvent(event);
    return;
  }
  const int key = _key_of(*event);
  if (key == Qt::Key_Escape) {
    _end_capture(false);
    return;
  }
  if (SUPPORTED_MODIFIERS.contains(key)) {
    pressed_modifiers.insert(key);
    return;
  }
  std::optional<QString> hotkey;
  if (SUPPORTED_FUNCTION_KEYS.contains(key)) {
    hotkey = pressed_modifiers.isEmpty() ? SUPPORTED_FUNCTION_KEYS.name(key)
                                         : _build_hotkey_string(key);
  } else if (SUPPORTED_KEYS.contains(key)) {
    if (pressed_modifiers.isEmpty()) {
      return;  // a letter or digit alone is no hotkey; keep waiting
    }
    hotkey = _build_hotkey_string(key);
  } else {
    QPushButton::keyPressEvent(event);
    return;
  }
  if (hotkey) {
    _commit(*hotkey);
  }
}

void HotkeyButton::keyReleaseEvent(QKeyEvent* event) {
  if (capturing) {
    const int key = _key_of(*event);
    if (SUPPORTED_MODIFIERS.contains(key)) {
      pressed_modifiers.remove(key);
    } else if (SUPPORTED_FUNCTION_KEYS.contains(key) &&
               pressed_modifiers.contains(Qt::Key_Control) &&
               pressed_modifiers.contains(Qt::Key_Alt)) {
      // The X server keeps the press of Ctrl+Alt+F1 ... F12 for switching virtual terminals
      // and passes on only the release, so the combination is taken from that.
      _commit(*_build_hotkey_string(key));
    }
  }
  QPushButton::keyReleaseEvent(event);
}

void HotkeyButton::_commit(const QString& hotkey) {
  current_hotkey = hotkey;
  emit hotkey_changed(hotkey);
  logger()->info("Captured hotkey: {}", hotkey.toStdString());
  _end_capture(true);
}

void HotkeyButton::focusOutEvent(QFocusEvent* event) {
  if (capturing && !_is_late_deactivation(*event)) {
    _end_capture(false);
  }
  QPushButton::focusOutEvent(event);
}

// Qt reports its window inactive about 100 ms after an X focus-out that no focus-in follows, such
// as the one that releasing a capture's grab causes when no window manager gave the window the
// focus. That report can arrive after the next capture has taken the keyboard, so a deactivation
// ends a capture only when the X server has really given the focus to another window.
bool HotkeyButton::_is_late_deactivation(const QFocusEvent& event) const {
  return event.reason() == Qt::ActiveWindowFocusReason &&
         window_keeps_input_focus(window()->internalWinId());
}

std::optional<QString> HotkeyButton::_build_hotkey_string(int key) const {
  if (pressed_modifiers.isEmpty()) {
    return std::nullopt;
  }
  QStringList parts;
  if (pressed_modifiers.contains(Qt::Key_Control)) {
    parts << QStringLiteral("Ctrl");
  }
  if (pressed_modifiers.contains(Qt::Key_Alt)) {
    parts << QStringLiteral("Alt");
  }
  if (pressed_modifiers.contains(Qt::Key_Shift)) {
    parts << QStringLiteral("Shift");
  }
  std::optional<QString> key_name = SUPPORTED_FUNCTION_KEYS.name(key);
  if (!key_name) {
    key_name = SUPPORTED_KEYS.name(key);
  }
  if (!key_name) {
    return std::nullopt;
  }
  parts << *key_name;
  return parts.join(QLatin1Char('+'));
}

}  // namespace quillora
