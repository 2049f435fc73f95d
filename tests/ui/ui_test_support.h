#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "ui/hotkey_widget.h"
#include "ui/overlay_window.h"

#include <ostream>

// Readable QStrings in test failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace quillora::test {

// One QApplication per test process (ctest runs every case in a process of its own).
inline QApplication& app() {
  // No session bus: the tray must take the XEmbed path and nothing may autolaunch a bus.
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillora-no-session-bus");
  static int argc = 1;
  static char name[] = "quillora_ui_test";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = new QApplication(argc, argv);
  return *instance;
}

// A capture button for F9, alone in `window`, which owns it.
inline HotkeyButton* hotkey_button_in(QWidget& window, int capture_timeout_ms = 10000) {
  auto* button = new HotkeyButton(QStringLiteral("F9"), nullptr, capture_timeout_ms);
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(button);
  return button;
}

// Runs the event loop until `condition` holds or `timeout_ms` passes; returns the condition.
inline bool wait_until(const std::function<bool()>& condition, int timeout_ms = 30000) {
  QDeadlineTimer deadline(timeout_ms);
  while (!condition()) {
    if (deadline.hasExpired()) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

// Runs the event loop for about `ms` milliseconds.
inline void spin(int ms) {
  QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
}

// Runs xdotool with `arguments` while the event loop goes on; whether it succeeded.
inline bool xdotool(const QStringList& arguments) {
  QProcess process;
  process.start(QStringLiteral("xdotool"), arguments);
  if (!process.waitForStarted(30000)) return false;
  wait_until([&] { return process.state() == QProcess::NotRunning; }, 30000);
  return process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit &&
         process.exitCode() == 0;
}

inline QString artifacts_dir() {
  const QString dir = QStringLiteral(QUILLORA_BINARY_DIR "/artifacts");
  QDir().mkpath(dir);
  return dir;
}

// Stand-in for the global hotkey listener: records what the overlay asks of it and lets the test
// fire the callback from any thread.
struct FakeHotkeyListenerState {
  std::function<void()> callback;
  QString hotkey;
  QStringList updates;
  int starts = 0;
  int stops = 0;
  bool update_result = true;
};

class FakeHotkeyListener final : public OverlayHotkeyListener {
 public:
  explicit FakeHotkeyListener(std::shared_ptr<FakeHotkeyListenerState> state)
      : state_(std::move(state)) {}
  void start() override { ++state_->starts; }
  void stop() override { ++state_->stops; }
  bool update_hotkey(const QString& hotkey) override {
    state_->updates << hotkey;
    return state_->update_result;
  }

 private:
  std::shared_ptr<FakeHotkeyListenerState> state_;
};

inline HotkeyListenerFactory fake_listener_factory(
    const std::shared_ptr<FakeHotkeyListenerState>& state) {
  return [state](std::function<void()> callback, const QString& hotkey) {
    state->callback = std::move(callback);
    state->hotkey = hotkey;
    return std::make_unique<FakeHotkeyListener>(state);
  };
}

}  // namespace quillora::test
