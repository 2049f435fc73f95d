#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string>

#include "platform/window_title.h"
#include "support/x11/tk_text_window.h"
#include "support/x11/x11_test_tools.h"

namespace quillora {
namespace {

using test::run;

TEST(ForegroundWindowTitle, WithoutWindowManagerItIsTheFocusedWindow) {
  test::TkTextWindow first(test::TkTextWindow::Kind::Entry, "First window");
  test::TkTextWindow second(test::TkTextWindow::Kind::Entry, "Second window");
  ASSERT_EQ(run("xdotool set_window --name 'Rapport \u00e9t\u00e9 \U0001F600' " + first.window_id()), 0);
  ASSERT_EQ(run("xdotool windowfocus --sync " + first.window_id()), 0);
  EXPECT_EQ(foreground_window_title(), "Rapport \u00e9t\u00e9 \U0001F600");
  // Tk's own focus request lands on its inner widget window; the title comes from its top level.
  second.focus();
  EXPECT_EQ(foreground_window_title(), "Second window");
  // With no window manager nobody keeps _NET_ACTIVE_WINDOW.
  EXPECT_EQ(test::run_command("xprop -root _NET_ACTIVE_WINDOW").find("window id"), std::string::npos);
}

TEST(ForegroundWindowTitle, NoFocusWindowHasNoTitle) {
  ASSERT_EQ(run("xdotool windowfocus --sync $(xdotool getactivewindow 2>/dev/null || "
                "xwininfo -root | awk '/Window id/ {print $4}')"),
            0);
  EXPECT_EQ(foreground_window_title(), "");
}

// Plays a window manager: the EWMH check window and _NET_ACTIVE_WINDOW on the root.
class FakeWindowManager {
 public:
  FakeWindowManager() : _display(XOpenDisplay(nullptr)) {
    const Window root = DefaultRootWindow(_display);
    _check = XCreateSimpleWindow(_display, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom check = XInternAtom(_display, "_NET_SUPPORTING_WM_CHECK", False);
    for (Window target : {root, _check}) {
      XChangeProperty(_display, target, check, XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&_check), 1);
    }
    XSync(_display, False);
  }
  ~FakeWindowManager() {
    const Window root = DefaultRootWindow(_display);
    XDeleteProperty(_display, root, XInternAtom(_display, "_NET_SUPPORTING_WM_CHECK", False));
    XDeleteProperty(_display, root, XInternAtom(_display, "_NET_ACTIVE_WINDOW", False));
    XDestroyWindow(_display, _check);
    XCloseDisplay(_display);
  }
  void activate(Window window) {
    XChangeProperty(_display, DefaultRootWindow(_display),
                    XInternAtom(_display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&window), 1);
    XSync(_display, False);
  }

 private:
  Display* _display;
  Window _check;
};

TEST(ForegroundWindowTitle, WithWindowManagerItIsTheActiveWindow) {
  test::TkTextWindow focused(test::TkTextWindow::Kind::Entry, "Has the focus");
  test::TkTextWindow active(test::TkTextWindow::Kind::Entry, "Active by the manager");
  focused.focus();
  FakeWindowManager manager;
  manager.activate(std::stoul(active.window_id(), nullptr, 16));
  EXPECT_EQ(foreground_window_title(), "Active by the manager");
  manager.activate(None);
  EXPECT_EQ(foreground_window_title(), "");
}

TEST(ForegroundWindowTitle, AStaleActiveWindowIsAnError) {
  FakeWindowManager manager;
  manager.activate(0x3fffffe);  // no such window
  EXPECT_THROW(foreground_window_title(), WindowTitleError);
}

TEST(ForegroundWindowTitle, NoDisplayIsAnError) {
  test::ScopedDisplay display(":987");
  EXPECT_THROW(foreground_window_title(), WindowTitleError);
}

}  // namespace
}  // namespace quillora
