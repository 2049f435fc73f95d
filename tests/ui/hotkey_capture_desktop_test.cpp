// The hotkey capture button taking real key presses from xdotool on desktops with a window manager
// and with a German layout: the held modifiers in any order, and the combinations that change
// what a key reports (Shift+Alt gives Meta, Ctrl+Alt+F5 gives XF86Switch_VT_5); and which focus
// changes end a capture.
#include <gtest/gtest.h>

#include <QAbstractNativeEventFilter>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <string>
#include <vector>

#include "ui/hotkey_widget.h"
#include "ui_test_support.h"

#include <xcb/xcb.h>

// Xlib's macros clash with Qt's names: it comes after every Qt header.
#include "desktop_test_support.h"

namespace quillora {
namespace {

using test::DesktopOptions;
using test::spin;

class HotkeyCaptureDesktopTest : public test::DesktopAppTest {};

struct Combination {
  std::vector<QString> held;  // xdotool key names, pressed in this order
  QString key;
  QString expected;
};

TEST_P(HotkeyCaptureDesktopTest, ModifiersAreNamedInTheFixedOrderWhateverThePressOrder) {
  QWidget window;
  auto* button = test::hotkey_button_in(window);
  window.show();
  window.activateWindow();  // as after the user's click into the settings window
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QSignalSpy changed(button, &HotkeyButton::hotkey_changed);

  const std::vector<Combination> combinations = {
      {{"shift", "alt"}, "F5", "Alt+Shift+F5"},
      {{"alt", "shift"}, "F5", "Alt+Shift+F5"},
      {{"ctrl", "alt"}, "F5", "Ctrl+Alt+F5"},
      {{"alt", "ctrl"}, "F7", "Ctrl+Alt+F7"},
      {{"shift", "ctrl", "alt"}, "F12", "Ctrl+Alt+Shift+F12"},
      {{"shift", "alt", "ctrl"}, "r", "Ctrl+Alt+Shift+R"},
      {{"shift", "alt"}, "r", "Alt+Shift+R"},
      {{"ctrl"}, "F1", "Ctrl+F1"},
  };
  for (const Combination& combination : combinations) {
    const QString pressed = QStringList(combination.held.begin(), combination.held.end())
                                .join('+') + '+' + combination.key;
    SCOPED_TRACE(pressed.toStdString());
    changed.clear();
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(button->is_capturing());
    QStringList keys;
    for (const QString& modifier : combination.held) keys << "keydown" << modifier;
    keys << "key" << combination.key;
    for (auto it = combination.held.rbegin(); it != combination.held.rend(); ++it) keys << "keyup" << *it;
    ASSERT_TRUE(test::xdotool(QStringList{"sleep", "0.05"} + keys));
    if (!test::wait_until([&] { return !button->is_capturing(); }, 30000)) {
      ADD_FAILURE() << "the combination was not captured";
      ASSERT_TRUE(test::xdotool({"key", "Escape"}));
      ASSERT_TRUE(test::wait_until([&] { return !button->is_capturing(); }, 30000));
      continue;
    }
    spin(50);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toString(), combination.expected);
    EXPECT_EQ(button->text(), combination.expected);
  }
}

// Counts the X focus changes that keyboard grabs and their releases send to this client's windows.
class GrabFocusChanges : public QAbstractNativeEventFilter {
 public:
  GrabFocusChanges() { qApp->installNativeEventFilter(this); }
  ~GrabFocusChanges() override { qApp->removeNativeEventFilter(this); }
  GrabFocusChanges(const GrabFocusChanges&) = delete;
  GrabFocusChanges& operator=(const GrabFocusChanges&) = delete;

  int grabs() const { return grabs_; }
  int releases() const { return releases_; }

  bool nativeEventFilter(const QByteArray&, void* message, qintptr*) override {
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const auto* focus = reinterpret_cast<const xcb_focus_in_event_t*>(event);
    const int type = event->response_type & 0x7f;
    if (type == XCB_FOCUS_IN && focus->mode == XCB_NOTIFY_MODE_GRAB) ++grabs_;
    if (type == XCB_FOCUS_OUT && focus->mode == XCB_NOTIFY_MODE_UNGRAB) ++releases_;
    return false;
  }

 private:
  int grabs_ = 0;
  int releases_ = 0;
};

// A window of another X client on the desktop, mapped and ready to take the focus.
class OtherClientWindow {
 public:
  OtherClientWindow() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 400, 400, 100, 100, 0, 0, 0);
    XMapWindow(display_, window_);
    XSync(display_, False);
  }
  ~OtherClientWindow() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  OtherClientWindow(const OtherClientWindow&) = delete;
  OtherClientWindow& operator=(const OtherClientWindow&) = delete;

  bool viewable() {
    XWindowAttributes attributes{};
    return display_ != nullptr && XGetWindowAttributes(display_, window_, &attributes) &&
           attributes.map_state == IsViewable;
  }
  Window focus() {
    Window focused = None;
    int revert_to = 0;
    XGetInputFocus(display_, &focused, &revert_to);
    return focused;
  }
  void take_focus() {
    XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
  Window window_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Desktops, HotkeyCaptureDesktopTest,
                         ::testing::Values(DesktopOptions{false, false, "us"},
                                           DesktopOptions{true, false, "us"},
                                           DesktopOptions{true, false, "de"}),
                         test::desktop_name);

// Without a window manager nobody gives the window the focus: a capture's grab activates it, and
// Qt reports it inactive about 100 ms after the release unless a focus-in comes first.
class HotkeyCaptureBareDesktopTest : public test::DesktopAppTest {};

// On a bare desktop: a window manager may give the focus back before Qt reports the window inactive,
// and then the capture rightly goes on.
TEST_P(HotkeyCaptureBareDesktopTest, OnlyAFocusTakenByAnotherWindowEndsACapture) {
  QWidget window;
  // A time limit far beyond the test's waits: only the focus can end this capture.
  auto* button = test::hotkey_button_in(window, 600000);
  OtherClientWindow other;
  ASSERT_TRUE(test::wait_until([&] { return other.viewable(); }, 30000));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  window.activateWindow();
  ASSERT_TRUE(test::wait_until([&] { return other.focus() == window.winId(); }, 30000))
      << "the window never had the X input focus";

  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(button->is_capturing());
  other.take_focus();
  EXPECT_TRUE(test::wait_until([&] { return !button->is_capturing(); }, 30000))
      << "another window took the focus and the capture went on";
  EXPECT_EQ(button->text(), "F9");
}

TEST_P(HotkeyCaptureBareDesktopTest, TheReleaseOfThePreviousCaptureDoesNotEndTheNextOne) {
  QWidget window;
  auto* button = test::hotkey_button_in(window);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QSignalSpy changed(button, &HotkeyButton::hotkey_changed);
  GrabFocusChanges focus_changes;

  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(test::wait_until([&] { return focus_changes.grabs() == 1; }, 30000))
      << "the grab sent no focus-in";
  ASSERT_TRUE(test::xdotool({"key", "Escape"}));
  ASSERT_TRUE(test::wait_until([&] { return !button->is_capturing(); }, 30000));
  ASSERT_TRUE(test::wait_until([&] { return focus_changes.releases() == 1; }, 30000))
      << "the release sent no focus-out";
  // As on a busy machine: the Qt thread is held past Qt's wait, so its late report and the next
  // grab's focus-in are handled together, the report first.
  QThread::msleep(300);
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(button->is_capturing());
  ASSERT_TRUE(test::wait_until([&] { return focus_changes.grabs() == 2; }, 30000));
  ASSERT_TRUE(button->is_capturing()) << "the previous release ended the capture";

  ASSERT_TRUE(test::xdotool({"key", "--delay", "50", "ctrl+shift+F5"}));
  ASSERT_TRUE(test::wait_until([&] { return changed.count() == 1; }, 30000));
  EXPECT_EQ(changed.at(0).at(0).toString(), "Ctrl+Shift+F5");
}

INSTANTIATE_TEST_SUITE_P(Desktops, HotkeyCaptureBareDesktopTest,
                         ::testing::Values(DesktopOptions{false, false, "us"}), test::desktop_name);

}  // namespace
}  // namespace quillora
