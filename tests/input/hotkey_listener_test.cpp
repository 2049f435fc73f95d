#include "input/hotkey_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "fake_key_events.h"
#include "support/log_capture.h"
#include "support/x11/x11_test_tools.h"

namespace quillora {
namespace {

using test::FakeKeyBus;
using test::wait_until;

struct ParseCase {
  const char* hotkey;
  const char* pattern;
  bool falls_back;
};

class HotkeyParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(HotkeyParsing, GivesThePatternAndWarnsOnFallback) {
  const ParseCase& c = GetParam();
  test::LogCapture log("utils.hotkey_listener");
  auto bus = std::make_shared<FakeKeyBus>();
  HotkeyListener listener(nullptr, c.hotkey, bus->factory());
  EXPECT_EQ(listener.current_pattern(), c.pattern);
  EXPECT_EQ(listener.current_hotkey_string(), c.hotkey);
  std::string normalized = c.hotkey;
  normalized.erase(0, normalized.find_first_not_of(' '));
  normalized.erase(normalized.find_last_not_of(' ') + 1);
  for (char& ch : normalized) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(log.has(spdlog::level::warn, "Could not parse hotkey '" + normalized + "', falling back to F9"),
            c.falls_back);
  EXPECT_TRUE(log.has(spdlog::level::info, std::string("Updated hotkey to: ") + c.hotkey));
}

INSTANTIATE_TEST_SUITE_P(
    Table, HotkeyParsing,
    ::testing::Values(ParseCase{"F9", "<120>", false}, ParseCase{"f9", "<120>", false},
                      ParseCase{" F9 ", "<120>", false}, ParseCase{"F10", "<121>", false},
                      ParseCase{"F1", "<112>", false}, ParseCase{"F12", "<123>", false},
                      ParseCase{"Ctrl+R", "<ctrl>+r", false},
                      ParseCase{"ctrl + r", "<ctrl>+r", false},
                      ParseCase{" CTRL+r ", "<ctrl>+r", false},
                      ParseCase{"Ctrl+F5", "<ctrl>+<116>", false},
                      ParseCase{"Alt+F4", "<alt>+<115>", false},
                      ParseCase{"Alt+7", "<alt>+7", false},
                      ParseCase{"Ctrl+\xc3\x89", "<ctrl>+\xc3\x89", false},
                      ParseCase{"Shift+A", "<120>", true}, ParseCase{"Ctrl+Alt+R", "<120>", true},
                      ParseCase{"Ctrl+Shift+F5", "<120>", true}, ParseCase{"A", "<120>", true},
                      ParseCase{"F13", "<120>", true}, ParseCase{"", "<120>", true},
                      ParseCase{"Control+R", "<120>", true}, ParseCase{"+", "<120>", true}));

TEST(HotkeyListenerUpdate, PatternsTheHookRefusesAreAFailure) {
  struct Case {
    const char* hotkey;
    const char* pattern;
    const char* refused_part;
  };
  for (const Case& c : {Case{"Ctrl+", "<ctrl>+", "<ctrl>+"}, Case{"Alt+Space", "<alt>+space", "space"},
                        Case{"Ctrl+Enter", "<ctrl>+enter", "enter"}}) {
    SCOPED_TRACE(c.hotkey);
    auto bus = std::make_shared<FakeKeyBus>();
    HotkeyListener listener(nullptr, "F9", bus->factory());
    // Before start: the answer already tells that it cannot be installed.
    {
      test::LogCapture log("utils.hotkey_listener");
      EXPECT_FALSE(listener.update_hotkey(c.hotkey));
      EXPECT_EQ(listener.current_pattern(), c.pattern);
      EXPECT_EQ(log.count_prefix(spdlog::level::info, "Updated hotkey to:"), 0u);
    }
    ASSERT_TRUE(listener.update_hotkey("F9"));
    listener.start();
    ASSERT_TRUE(wait_until([&] { return bus->active() == 1; }));
    test::LogCapture log("utils.hotkey_listener");
    EXPECT_FALSE(listener.update_hotkey(c.hotkey));
    EXPECT_TRUE(log.has(spdlog::level::err, std::string("Failed to start hotkey listener: ") + c.refused_part));
    EXPECT_EQ(bus->active(), 0u) << "no hotkey may stay active";
    EXPECT_FALSE(listener.has_active_hook());
    EXPECT_TRUE(listener.update_hotkey("F8"));
    EXPECT_EQ(bus->active(), 1u);
  }
}

TEST(HotkeyListenerUpdate, AHookThatCannotStartIsAFailure) {
  auto bus = std::make_shared<FakeKeyBus>();
  HotkeyListener listener(nullptr, "F9", bus->factory());
  listener.start();
  ASSERT_TRUE(wait_until([&] { return bus->active() == 1; }));
  bus->fail_start = true;
  test::LogCapture log("utils.hotkey_listener");
  EXPECT_FALSE(listener.update_hotkey("F7"));
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to start hotkey listener: fake source refused to start"));
  EXPECT_FALSE(listener.has_active_hook());
}

TEST(HotkeyListenerUpdate, NonTextValuesFailAndFallBackToF9) {
  for (const nlohmann::json& value : {nlohmann::json(42), nlohmann::json(nullptr)}) {
    auto bus = std::make_shared<FakeKeyBus>();
    test::LogCapture log("utils.hotkey_listener");
    HotkeyListener listener(nullptr, value, bus->factory());
    EXPECT_EQ(listener.current_hotkey_string(), "F9");
    EXPECT_EQ(listener.current_pattern(), "<120>");
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to update hotkey to '" + value.dump() +
                             "': the hotkey is not text"));
    // A listener under construction uses F9 once its thread starts.
    listener.start();
    EXPECT_TRUE(wait_until([&] { return bus->active() == 1; }));
    // A running one answers false and is left without a hook.
    EXPECT_FALSE(listener.update_hotkey(value));
    EXPECT_EQ(bus->active(), 0u);
  }
}

TEST(HotkeyListenerLifecycle, HooksFollowStartUpdateAndStop) {
  auto bus = std::make_shared<FakeKeyBus>();
  std::atomic<int> fired{0};
  test::LogCapture log("utils.hotkey_listener");
  HotkeyListener listener([&] { ++fired; }, "F9", bus->factory());
  EXPECT_TRUE(log.has(spdlog::level::info, "Updated hotkey to: F9"));
  // Before start: updates only replace the pattern.
  EXPECT_TRUE(listener.update_hotkey("F2"));
  EXPECT_EQ(bus->started.load(), 0);
  listener.start();
  ASSERT_TRUE(wait_until([&] { return bus->active() == 1; }));
  EXPECT_TRUE(log.has(spdlog::level::debug, "Started hotkey listener for: F2"));
  bus->tap(XK_F2);
  EXPECT_EQ(fired.load(), 1);
  // Each update replaces the hook.
  EXPECT_TRUE(listener.update_hotkey("Ctrl+R"));
  EXPECT_EQ(bus->active(), 1u);
  EXPECT_EQ(bus->stopped.load(), 1);
  EXPECT_TRUE(log.has(spdlog::level::debug, "Stopped hotkey listener"));
  bus->tap(XK_F2);
  EXPECT_EQ(fired.load(), 1);
  listener.stop();
  EXPECT_EQ(bus->active(), 0u);
  // After stop: the pattern changes, no hook runs.
  EXPECT_TRUE(listener.update_hotkey("F5"));
  EXPECT_EQ(bus->active(), 0u);
  EXPECT_EQ(listener.current_pattern(), "<116>");
  listener.start();  // a stopped listener is not started again
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(bus->active(), 0u);
}

class HotkeyMatching : public ::testing::Test {
 protected:
  void listen(const char* hotkey) {
    listener = std::make_unique<HotkeyListener>([this] { ++fired; }, hotkey, bus->factory());
    listener->start();
    ASSERT_TRUE(wait_until([&] { return bus->active() == 1; }));
  }
  void press(std::uint32_t keysym, bool repeat = false) { bus->emit(FakeKeyBus::key(keysym, true, false, repeat)); }
  void release(std::uint32_t keysym) { bus->emit(FakeKeyBus::key(keysym, false)); }

  std::shared_ptr<FakeKeyBus> bus = std::make_shared<FakeKeyBus>();
  std::atomic<int> fired{0};
  std::unique_ptr<HotkeyListener> listener;
};

TEST_F(HotkeyMatching, FiresOncePerPressOfAFunctionKey) {
  listen("F9");
  press(XK_F9);
  press(XK_F9, true);  // auto-repeat without release
  release(XK_F9);
  press(XK_F9, true);  // auto-repeat as release+press
  release(XK_F9);
  EXPECT_EQ(fired.load(), 1);
  press(XK_F9);
  release(XK_F9);
  EXPECT_EQ(fired.load(), 2);
}

TEST_F(HotkeyMatching, ExtraModifiersDoNotPreventIt) {
  listen("F9");
  for (std::uint32_t modifier : {XK_Control_L, XK_Shift_R, XK_Alt_L}) {
    press(modifier);
    press(XK_F9);
    release(XK_F9);
    release(modifier);
  }
  EXPECT_EQ(fired.load(), 3);
}

TEST_F(HotkeyMatching, ModifierComboInEitherOrderAndOnEitherSide) {
  listen("Ctrl+R");
  press(XK_Control_L);
  press(XK_r);
  release(XK_r);
  release(XK_Control_L);
  press(XK_r);  // R first, then Ctrl
  press(XK_Control_R);
  release(XK_Control_R);
  release(XK_r);
  press(XK_Control_R);
  press(XK_R);  // the key's symbol may come upper-cased from the layout
  release(XK_R);
  release(XK_Control_R);
  EXPECT_EQ(fired.load(), 3);
  press(XK_r);
  release(XK_r);
  press(XK_Control_L);
  release(XK_Control_L);
  EXPECT_EQ(fired.load(), 3);
}

TEST_F(HotkeyMatching, AltWithFunctionKey) {
  listen("Alt+F4");
  press(XK_Alt_R);
  press(XK_F4);
  release(XK_F4);
  release(XK_Alt_R);
  press(XK_F4);
  release(XK_F4);
  EXPECT_EQ(fired.load(), 1);
}

TEST_F(HotkeyMatching, HeldModifierWithRepeatingKeyFiresOnce) {
  listen("Ctrl+F5");
  press(XK_Control_L);
  press(XK_F5);
  release(XK_F5);
  press(XK_F5, true);
  release(XK_F5);
  press(XK_F5, true);
  press(XK_Control_L, true);
  EXPECT_EQ(fired.load(), 1);
}

TEST_F(HotkeyMatching, InjectedEventsNeverCount) {
  listen("Ctrl+V");
  bus->emit(FakeKeyBus::key(XK_Control_L, true, true));
  bus->emit(FakeKeyBus::key(XK_v, true, true));
  bus->emit(FakeKeyBus::key(XK_v, false, true));
  bus->emit(FakeKeyBus::key(XK_Control_L, false, true));
  EXPECT_EQ(fired.load(), 0);
  // An injected release does not clear a key the user holds.
  press(XK_Control_L);
  bus->emit(FakeKeyBus::key(XK_Control_L, false, true));
  press(XK_v);
  EXPECT_EQ(fired.load(), 1);
}

TEST_F(HotkeyMatching, ACallbackErrorIsLoggedAndTheHotkeyStaysActive) {
  test::LogCapture log("utils.hotkey_listener");
  listener = std::make_unique<HotkeyListener>(
      [this] {
        ++fired;
        throw std::runtime_error("overlay exploded");
      },
      "F9", bus->factory());
  listener->start();
  ASSERT_TRUE(wait_until([&] { return bus->active() == 1; }));
  bus->tap(XK_F9);
  bus->tap(XK_F9);
  EXPECT_EQ(fired.load(), 2);
  EXPECT_EQ(log.count_prefix(spdlog::level::err, "Hotkey callback failed: overlay exploded"), 2u);
}

TEST_F(HotkeyMatching, UpdateAndStopFromInsideTheCallback) {
  listener = std::make_unique<HotkeyListener>(
      [this] {
        if (++fired == 1) {
          listener->update_hotkey("F3");
        } else {
          listener->stop();
        }
      },
      "F9", bus->factory());
  listener->start();
  ASSERT_TRUE(wait_until([&] { return bus->active() == 1; }));
  bus->tap(XK_F9);
  bus->tap(XK_F9);
  bus->tap(XK_F3);
  EXPECT_EQ(fired.load(), 2);
  EXPECT_EQ(bus->active(), 0u);
}

TEST_F(HotkeyMatching, NoCallbackDoesNothing) {
  listener = std::make_unique<HotkeyListener>(nullptr, "F9", bus->factory());
  listener->start();
  ASSERT_TRUE(wait_until([&] { return bus->active() == 1; }));
  EXPECT_NO_THROW(bus->tap(XK_F9));
}

}  // namespace
}  // namespace quillora
