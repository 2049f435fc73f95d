// A Qt 6 window with one focused line edit, for tests that type or paste into it. Speaks the line
// protocol of text_target.h on standard input and output.

#include <QApplication>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

void reply(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class Target : public QLineEdit {
 public:
  Target() {
    setWindowTitle("Quillora Qt line edit");
    resize(500, 40);
    move(0, 0);
  }

  // Answers "OK" (or the ready line) once the window is active and the edit has the focus.
  void when_focused(std::string answer) {
    _owed = std::move(answer);
    activateWindow();
    setFocus();
    check_focus();
  }

 protected:
  void focusInEvent(QFocusEvent* event) override {
    QLineEdit::focusInEvent(event);
    check_focus();
  }

 private:
  void check_focus() {
    if (_owed.empty()) return;
    if (!isActiveWindow() || !hasFocus()) {
      QTimer::singleShot(20, this, [this] { check_focus(); });
      return;
    }
    reply(_owed);
    _owed.clear();
  }

  std::string _owed;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  Target target;
  target.show();
  QSocketNotifier input(0, QSocketNotifier::Read);
  std::string buffer;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char chunk[256];
    const ssize_t n = read(0, chunk, sizeof chunk);
    if (n <= 0) {
      app.quit();
      return;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    for (auto newline = buffer.find('\n'); newline != std::string::npos; newline = buffer.find('\n')) {
      const std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      if (line == "dump") {
        reply("TEXT " + target.text().toUtf8().toHex().toStdString());
      } else if (line == "clear") {
        target.clear();
        reply("OK");
      } else if (line == "focus") {
        target.when_focused("OK");
      } else if (line == "quit") {
        app.quit();
      } else {
        reply("ERROR unknown command");
      }
    }
  });
  target.when_focused("READY 0x" + QString::number(target.winId(), 16).toStdString());
  return app.exec();
}
