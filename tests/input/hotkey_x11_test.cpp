// The hotkey listener against the real X server: keys from xdotool are the user's.

#include <gtest/gtest.h>

#include <X11/XKBlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "input/hotkey_listener.h"
#include "input/transcription_utils.h"
#include "support/thread_wakeups.h"
#include "support/x11/desktop_session.h"
#include "support/x11/tk_text_window.h"
#include "support/x11/x11_test_tools.h"

namespace quillora {
namespace {

using test::run;
using test::wait_until;

class HotkeyOnX11 : public ::testing::Test {
 protected:
  void listen(const char* hotkey) {
    listener = std::make_unique<HotkeyListener>([this] { ++fired; }, hotkey);
    listener->start();
    ASSERT_TRUE(wait_until([&] { return listener->has_active_hook(); }));
  }
  // Lets the hook's thread see events already sent, then gives the count.
  int settled() {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return fired.load();
  }

  std::atomic<int> fired{0};
  std::unique_ptr<HotkeyListener> listener;
};

TEST_F(HotkeyOnX11, FunctionKeyFiresAndTheFocusedEntryStillGetsTheKeys) {
  test::TkTextWindow window;
  listen("F9");
  ASSERT_EQ(run("xdotool key a F9 b"), 0);
  EXPECT_TRUE(wait_until([&] { return fired.load() == 1; }));
  EXPECT_EQ(window.wait_for_contents("ab"), "ab");
  EXPECT_EQ(settled(), 1);
  ASSERT_EQ(run("xdotool key F8 F9"), 0);
  EXPECT_TRUE(wait_until([&] { return fired.load() == 2; }));
}

TEST_F(HotkeyOnX11, AnIdleListenerSleepsUntilAKeyOrItsStop) {
  const std::set<pid_t> before = test::thread_ids();
  listen("F9");
  const std::set<pid_t> threads = test::threads_since(before);
  ASSERT_FALSE(threads.empty());
  const long woken = test::voluntary_switches(threads);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // A wait with a time-out of 100 ms would wake about 20 times.
  EXPECT_LE(test::voluntary_switches(threads) - woken, 2);
  ASSERT_EQ(run("xdotool key F9"), 0);
  EXPECT_TRUE(wait_until([&] { return fired.load() == 1; }));
  listener->stop();
  EXPECT_TRUE(test::threads_since(before).empty());
}

TEST_F(HotkeyOnX11, CtrlRInEitherPressOrder) {
  test::TkTextWindow window;
  listen("Ctrl+R");
  ASSERT_EQ(run("xdotool key ctrl+r"), 0);
  EXPECT_TRUE(wait_until([&] { return fired.load() == 1; }));
  ASSERT_EQ(run("xdotool keydown r keydown Control_R keyup Control_R keyup r"), 0);
  EXPECT_TRUE(wait_until([&] { return fired.load() == 2; }));
  ASSERT_EQ(run("xdotool key r"), 0);  // R alone is not the hotkey
  EXPECT_EQ(settled(), 2);
  EXPECT_EQ(window.wait_for_contents("rr"), "rr") << "the entry gets the R presses";
}

TEST_F(HotkeyOnX11, AHeldKeyFiresOnce) {
  listen("F9");
  // Longer than the server's auto-repeat delay, so repeats arrive while F9 is held.
  ASSERT_EQ(run("xdotool keydown F9 sleep 1.0 keyup F9"), 0);
  EXPECT_EQ(settled(), 1);
  ASSERT_EQ(run("xdotool key F9"), 0);
  EXPECT_TRUE(wait_until([&] { return fired.load() == 2; }));
}

TEST_F(HotkeyOnX11, ARefusedPatternLeavesNoHotkey) {
  listen("F9");
  EXPECT_FALSE(listener->update_hotkey("Alt+Space"));
  EXPECT_FALSE(listener->has_active_hook());
  ASSERT_EQ(run("xdotool key F9 alt+space"), 0);
  EXPECT_EQ(settled(), 0);
  EXPECT_TRUE(listener->update_hotkey("F9"));
  ASSERT_EQ(run("xdotool key F9"), 0);
  EXPECT_TRUE(wait_until([&] { return fired.load() == 1; }));
}

TEST_F(HotkeyOnX11, OwnInjectedCtrlVDoesNotFireACtrlVHotkey) {
  test::TkTextWindow window;
  listen("Ctrl+V");
  EXPECT_TRUE(paste_text("pasted"));
  EXPECT_EQ(window.wait_for_contents("pasted"), "pasted");
  EXPECT_EQ(settled(), 0);
  // The same keys from another program are the user's.
  ASSERT_EQ(run("xdotool key ctrl+v"), 0);
  EXPECT_TRUE(wait_until([&] { return fired.load() == 1; }));
}

TEST_F(HotkeyOnX11, StopEndsEverything) {
  listen("F9");
  listener->stop();
  EXPECT_FALSE(listener->has_active_hook());
  ASSERT_EQ(run("xdotool key F9"), 0);
  EXPECT_EQ(settled(), 0);
  listener.reset();  // destroying a stopped listener is immediate and safe
}

TEST_F(HotkeyOnX11, DestroyingARunningListenerStopsIt) {
  listen("F9");
  listener.reset();
  ASSERT_EQ(run("xdotool key F9"), 0);
  EXPECT_EQ(settled(), 0);
}

// The key code of a physical key by its XKB name ("LALT", "RALT"), whatever the layout puts on it.
unsigned key_code_named(const char* name) {
  Display* display = XOpenDisplay(nullptr);
  XkbDescPtr xkb = XkbGetMap(display, 0, XkbUseCoreKbd);
  unsigned found = 0;
  if (xkb && XkbGetNames(display, XkbKeyNamesMask, xkb) == Success) {
    for (int code = xkb->min_key_code; code <= xkb->max_key_code && !found; ++code) {
      if (std::strncmp(xkb->names->keys[code].name, name, XkbKeyNameLength) == 0) found = code;
    }
  }
  if (xkb) XkbFreeKeyboard(xkb, 0, True);
  XCloseDisplay(display);
  return found;
}

// On layouts with AltGr (German here) the right Alt key types ISO_Level3_Shift, yet it is an Alt key.
class AltHotkeyOnDesktops : public ::testing::TestWithParam<test::DesktopOptions> {};

TEST_P(AltHotkeyOnDesktops, EitherAltKeyWithF5FiresAltF5) {
  test::DesktopSession desktop(GetParam());
  test::ScopedDisplay display(desktop.display());
  std::atomic<int> fired{0};
  HotkeyListener listener([&] { ++fired; }, "Alt+F5");
  listener.start();
  ASSERT_TRUE(wait_until([&] { return listener.has_active_hook(); }));
  int expected = 0;
  for (const char* key : {"LALT", "RALT"}) {
    const std::string code = std::to_string(key_code_named(key));
    ASSERT_NE(code, "0") << key;
    // xdotool takes a number that names no key symbol as a key code.
    ASSERT_EQ(run("xdotool keydown " + code + " key F5 keyup " + code), 0);
    ++expected;
    EXPECT_TRUE(wait_until([&] { return fired.load() == expected; })) << key;
  }
  ASSERT_EQ(run("xdotool key F5"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(fired.load(), expected) << "F5 alone is not Alt+F5";
  listener.stop();
}

INSTANTIATE_TEST_SUITE_P(Desktops, AltHotkeyOnDesktops,
                         ::testing::Values(test::DesktopOptions{true, false, "us"},
                                           test::DesktopOptions{true, false, "de"}),
                         [](const auto& info) { return info.param.name(); });

}  // namespace
}  // namespace quillora
