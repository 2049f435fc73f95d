// The reference for the client's start-up: a minimal Qt Widgets program with a window and a tray
// icon. It prints "EVENT LOOP" right before it enters its event loop and then idles.
#include <QApplication>
#include <QIcon>
#include <QMainWindow>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <cstdio>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Minimal"));
  window.resize(500, 480);
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::blue);
  QSystemTrayIcon tray{QIcon(pixmap)};
  tray.show();
  window.show();
  std::fprintf(stderr, "EVENT LOOP\n");
  std::fflush(stderr);
  return app.exec();
}
