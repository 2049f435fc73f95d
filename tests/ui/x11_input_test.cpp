// Real keys on the runner's X display (xdotool): the overlay with the system's hotkey listener,
// and the capture button with its keyboard grab. Runs under the x11_input lock.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "ui/hotkey_widget.h"
#include "ui/overlay_window.h"
#include "ui_test_support.h"

// Xlib's macros clash with Qt's names: it comes after every Qt header.
#include <X11/Xlib.h>

namespace quillora {
namespace {

using test::app;
using test::spin;
using test::wait_until;
using test::xdotool;

// Whether another client could take the keyboard now, i.e. nobody holds a grab.
bool keyboard_is_free() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const int result = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync,
                                   GrabModeAsync, CurrentTime);
  if (result == GrabSuccess) XUngrabKeyboard(display, CurrentTime);
  XCloseDisplay(display);
  return result == GrabSuccess;
}

class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(qgetenv("DISPLAY"), QByteArray()) << "needs an X display";
    app();
  }
};

TEST_F(X11InputTest, OverlayHandsTheSystemHotkeyToTheQtThread) {
  OverlayWindow overlay(QStringLiteral("F9"), 180, 2000);
  overlay.show();
  int presses = 0;
  QObject receiver;
  QObject::connect(&overlay, &OverlayWindow::hotkey_pressed, &receiver, [&] {
    EXPECT_TRUE(QThread::currentThread() == qApp->thread());
    ++presses;
  });
  // The hook comes up on the listener's own thread shortly after construction.
  ASSERT_TRUE(wait_until(
      [&] {
        if (presses > 0) return true;
        xdotool({"key", "F9"});
        return wait_until([&] { return presses > 0; }, 300);
      },
      30000))
      << "F9 never arrived";

  ASSERT_TRUE(overlay.update_hotkey(QStringLiteral("Ctrl+R")));
  const int before = presses;
  ASSERT_TRUE(wait_until(
      [&] {
        xdotool({"key", "ctrl+r"});
        return wait_until([&] { return presses > before; }, 300);
      },
      30000))
      << "Ctrl+R never arrived";
  spin(200);
  const int after_ctrl_r = presses;
  // The Ctrl+R typed after it shows that the listener is reading the keys: a press that F9 made
  // would come just before it.
  xdotool({"key", "F9", "ctrl+r"});
  ASSERT_TRUE(wait_until([&] { return presses > after_ctrl_r; }, 30000)) << "Ctrl+R no longer arrives";
  spin(300);
  EXPECT_EQ(presses, after_ctrl_r + 1) << "F9 is no longer the hotkey";
  const int after_f9 = presses;

  overlay.close();
  xdotool({"key", "ctrl+r"});
  spin(300);
  EXPECT_EQ(presses, after_f9) << "closing released the hotkey";
}

TEST_F(X11InputTest, CaptureButtonGrabsTheRealKeyboardAndLetsItGo) {
  QWidget window;
  auto* button = test::hotkey_button_in(window);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QSignalSpy changed(button, &HotkeyButton::hotkey_changed);

  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(button->is_capturing());
  EXPECT_TRUE(wait_until([] { return !keyboard_is_free(); }, 30000)) << "the capture holds the keyboard";
  ASSERT_TRUE(xdotool({"key", "--delay", "50", "ctrl+shift+F5"}));
  ASSERT_TRUE(wait_until([&] { return changed.count() == 1; }));
  EXPECT_EQ(changed.at(0).at(0).toString(), "Ctrl+Shift+F5");
  EXPECT_EQ(button->text(), "Ctrl+Shift+F5");
  EXPECT_TRUE(wait_until(keyboard_is_free, 30000)) << "the capture still holds the keyboard";

  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(button->is_capturing());
  ASSERT_TRUE(xdotool({"key", "r"}));
  spin(150);
  EXPECT_TRUE(button->is_capturing()) << "a letter alone is no hotkey";
  ASSERT_TRUE(xdotool({"key", "Escape"}));
  ASSERT_TRUE(wait_until([&] { return !button->is_capturing(); }));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(button->text(), "Ctrl+Shift+F5");
  EXPECT_TRUE(wait_until(keyboard_is_free, 30000)) << "the capture still holds the keyboard";
}

}  // namespace
}  // namespace quillora
