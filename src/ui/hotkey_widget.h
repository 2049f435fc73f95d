#pragma once

#include <QPushButton>
#include <QSet>
#include <QString>

#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QFocusEvent;
class QKeyEvent;
class QMouseEvent;
class QTimer;

namespace quillora {

// A fixed table from Qt key codes to the names they have in a hotkey string, in a set order.
class KeyNameTable {
 public:
  KeyNameTable(std::initializer_list<std::pair<int, const char*>> entries);

  bool contains(int key) const;
  std::optional<QString> name(int key) const;
  const std::vector<std::pair<int, QString>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<int, QString>> entries_;
};

// Shows the global hotkey and captures a new one from the keyboard after a left click.
class HotkeyButton : public QPushButton {
  Q_OBJECT

 public:
  static const KeyNameTable SUPPORTED_MODIFIERS;
  static const KeyNameTable SUPPORTED_FUNCTION_KEYS;
  static const KeyNameTable SUPPORTED_KEYS;

  explicit HotkeyButton(const QString& current_hotkey = QStringLiteral("F9"),
                        QWidget* parent = nullptr, int capture_timeout_ms = 10000);
  ~HotkeyButton() override;

  void set_hotkey(const QString& hotkey);
  QString get_hotkey() const { return current_hotkey; }
  bool is_capturing() const { return capturing; }

 signals:
  void hotkey_changed(const QString& hotkey);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void _setup_ui();
  void _update_display();
  void _start_capture();
  void _end_capture(bool save_result = false);
  void _commit(const QString& hotkey);
  bool _is_late_deactivation(const QFocusEvent& event) const;
  static int _key_of(const QKeyEvent& event);
  std::optional<QString> _build_hotkey_string(int key) const;

  QString current_hotkey;
  bool capturing = false;
  QSet<int> pressed_modifiers;
  std::unique_ptr<QTimer> capture_timer;
  int capture_timeout_ms_;

  friend struct HotkeyButtonTestPeer;
};

}  // namespace quillora
