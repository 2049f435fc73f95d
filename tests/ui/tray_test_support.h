#pragma once

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>

#include "ui/system_tray.h"

namespace quillora {

struct SystemTrayTestPeer {
  static QSystemTrayIcon* icon(SystemTray& tray) { return tray.tray_icon; }
  static QMenu* menu(SystemTray& tray) { return tray.tray_menu.get(); }
  static QMenu* history_menu(SystemTray& tray) { return tray.last_transcriptions_menu; }
};

namespace test {

// Stands in for the main window: the tray's Qt parent and the target of its entries.
class FakeMainWindow : public QWidget {
 public:
  int shows = 0;
  int quits = 0;
  void show_window() { ++shows; }
  void quit_application() { ++quits; }
};

inline QStringList action_texts(QMenu* menu) {
  QStringList texts;
  for (QAction* action : menu->actions()) texts << action->text();
  return texts;
}

// The QBalloonTip widgets Qt shows for a message of an icon in an XEmbed tray.
inline int visible_balloons() {
  int count = 0;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->isVisible() && QByteArray(widget->metaObject()->className()) == "QBalloonTip") {
      ++count;
    }
  }
  return count;
}

}  // namespace test
}  // namespace quillora
