#pragma once

// A real XEmbed tray host (trayer) and a look at the X display from outside Qt, for the tray tests
// on X. Xlib's macros (None, Bool, ...) clash with Qt's names: include this after every Qt header.

#include <QApplication>
#include <QPoint>
#include <QProcess>
#include <QWidget>

#include <signal.h>
#include <sys/prctl.h>

#include <string>

#include "ui_test_support.h"

#include <X11/Xlib.h>

namespace quillora::test {

// A private Xlib connection to $DISPLAY.
class XDisplay {
 public:
  XDisplay() : display_(XOpenDisplay(nullptr)) {}
  ~XDisplay() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  Display* get() const { return display_; }

  bool tray_host_present() const {
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_));
    const Atom selection = XInternAtom(display_, name.c_str(), False);
    return XGetSelectionOwner(display_, selection) != None;
  }

  // Whether the window has been reparented away from the root window (embedded by the host).
  bool embedded(unsigned long window) const {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, window, &root, &parent, &children, &count) == 0) return false;
    if (children != nullptr) XFree(children);
    return parent != 0 && parent != root;
  }

  bool viewable(unsigned long window) const {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
  }

  // Where a point of a window stands on the root window.
  QPoint to_root(unsigned long window, int x, int y) const {
    int root_x = 0;
    int root_y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), x, y, &root_x, &root_y, &child);
    return {root_x, root_y};
  }

 private:
  Display* display_;
};

// trayer on $DISPLAY, from start() until stop() or the end of the test process.
class TrayHost {
 public:
  explicit TrayHost(const XDisplay& x) : x_(x) {
    process_.setProgram(QStringLiteral("trayer"));
    process_.setArguments({"--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
                           "--SetDockType", "false", "--SetPartialStrut", "false"});
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The host goes when this test process goes, even if the test dies half-way.
    process_.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
  }
  ~TrayHost() { stop(); }
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // Whether the host came up and owns the tray selection.
  bool start() {
    process_.start();
    return process_.waitForStarted(30000) && wait_until([&] { return x_.tray_host_present(); }, 30000);
  }
  // Whether the host has gone and left the tray selection.
  bool stop() {
    if (process_.state() != QProcess::NotRunning) {
      process_.terminate();
      if (!process_.waitForFinished(3000)) {
        process_.kill();
        process_.waitForFinished(3000);
      }
    }
    return wait_until([&] { return !x_.tray_host_present(); }, 30000);
  }

 private:
  const XDisplay& x_;
  QProcess process_;
};

// The X window of this process's tray icon once a host has embedded, shown and placed it, or 0.
// Qt may make the window anew to match the host's visual, so the id is read afresh at every look.
inline unsigned long embedded_icon_window(const XDisplay& x, int timeout_ms = 30000) {
  unsigned long last_id = 0;
  QPoint last_place;
  int steady = 0;
  const bool settled = wait_until(
      [&] {
        spin(30);
        unsigned long id = 0;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
          if (QByteArray(widget->metaObject()->className()) == "QSystemTrayIconSys" && widget->isVisible()) {
            id = widget->winId();
          }
        }
        if (id == 0 || !x.embedded(id) || !x.viewable(id)) {
          steady = 0;
          return false;
        }
        const QPoint place = x.to_root(id, 0, 0);
        steady = (id == last_id && place == last_place) ? steady + 1 : 0;
        last_id = id;
        last_place = place;
        return steady >= 3;
      },
      timeout_ms);
  return settled ? last_id : 0;
}

}  // namespace quillora::test
