#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "platform/key_event_source.h"
#include "platform/synthetic_input.h"
#include "support/log_capture.h"
#include "support/thread_wakeups.h"
#include "support/x11/keymap_churn.h"
#include "support/x11/server_grab.h"
#include "support/x11/tk_text_window.h"
#include "support/x11/x11_test_tools.h"

namespace quillora {
namespace {

using test::run;
using test::wait_until;

// Collects what a source reports.
struct Recorder {
  std::mutex mutex;
  std::vector<KeyEvent> events;

  KeyEventSource::Handler handler() {
    return [this](const KeyEvent& event) {
      std::lock_guard lock(mutex);
      events.push_back(event);
    };
  }
  std::vector<KeyEvent> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
  size_t count_if(const std::function<bool(const KeyEvent&)>& predicate) {
    size_t n = 0;
    for (const auto& event : snapshot()) n += predicate(event) ? 1 : 0;
    return n;
  }
};

bool is_f9_press(const KeyEvent& event) { return event.press && event.function_key() == 9; }

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

// Presses F9 until the recorder has seen one: a source started in the background is in force a
// moment after its start returned.
bool press_f9_until_seen(Recorder& recorder) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (run("xdotool key F9") != 0) return false;
    if (wait_until([&] { return recorder.count_if(is_f9_press) > 0; }, std::chrono::milliseconds(100))) return true;
  }
  return false;
}

TEST(KeyEventSource, SeesKeysOfOtherProgramsAsTheUsers) {
  Recorder recorder;
  auto source = make_x11_key_event_source();
  source->start(recorder.handler());
  ASSERT_EQ(run("xdotool key F9 ctrl+r"), 0);
  ASSERT_TRUE(wait_until([&] { return recorder.snapshot().size() >= 6; }));
  source->stop();
  const auto events = recorder.snapshot();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_TRUE(events[0].press);
  EXPECT_EQ(events[0].function_key(), 9);
  EXPECT_FALSE(events[1].press);
  EXPECT_EQ(events[1].function_key(), 9);
  EXPECT_TRUE(events[2].is_control());
  EXPECT_EQ(events[3].character(), U'r');
  for (const auto& event : events) {
    EXPECT_FALSE(event.injected);
    EXPECT_FALSE(event.repeat);
  }
}

TEST(KeyEventSource, MarksOnlyThisProcesssOwnKeysAsInjected) {
  Recorder recorder;
  auto source = make_x11_key_event_source();
  source->start(recorder.handler());
  auto input = make_x11_synthetic_input();
  input->press(SpecialKey::Control);
  input->press(U'v');
  input->release(U'v');
  input->release(SpecialKey::Control);
  ASSERT_EQ(run("xdotool key ctrl+v"), 0);
  ASSERT_TRUE(wait_until([&] { return recorder.snapshot().size() >= 8; }));
  source->stop();
  const auto events = recorder.snapshot();
  ASSERT_EQ(events.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(events[i].injected, i < 4) << i;
  EXPECT_EQ(events[1].character(), U'v');
  EXPECT_EQ(events[5].character(), U'v');
}

TEST(KeyEventSource, HeldKeyRepeatsAreMarked) {
  Recorder recorder;
  auto source = make_x11_key_event_source();
  source->start(recorder.handler());
  // Hold F9 long enough for the server's auto-repeat (default delay 660 ms), then press it again.
  ASSERT_EQ(run("xdotool keydown F9 sleep 1.0 keyup F9 key F9"), 0);
  ASSERT_TRUE(wait_until([&] { return recorder.count_if([](auto& e) { return !e.press; }) >= 2; }));
  source->stop();
  size_t fresh = recorder.count_if([](auto& e) { return is_f9_press(e) && !e.repeat; });
  size_t repeats = recorder.count_if([](auto& e) { return is_f9_press(e) && e.repeat; });
  EXPECT_EQ(fresh, 2u);
  EXPECT_GT(repeats, 0u) << "the server sent no auto-repeat";
}

TEST(KeyEventSource, FocusedApplicationStillGetsTheKeys) {
  test::TkTextWindow window;
  Recorder recorder;
  auto source = make_x11_key_event_source();
  source->start(recorder.handler());
  ASSERT_EQ(run("xdotool key a b F9 c"), 0);
  EXPECT_EQ(window.wait_for_contents("abc"), "abc");
  ASSERT_TRUE(wait_until([&] { return recorder.count_if(is_f9_press) == 1; }));
}

TEST(KeyEventSource, TwoSourcesSeeTheSameKeysIndependently) {
  Recorder first, second;
  auto a = make_x11_key_event_source();
  auto b = make_x11_key_event_source();
  a->start(first.handler());
  b->start(second.handler());
  auto input = make_x11_synthetic_input();
  input->press(SpecialKey::Tab);
  input->release(SpecialKey::Tab);
  ASSERT_EQ(run("xdotool key Escape"), 0);
  ASSERT_TRUE(wait_until([&] { return first.snapshot().size() >= 4 && second.snapshot().size() >= 4; }));
  b->stop();
  for (Recorder* recorder : {&first, &second}) {
    const auto events = recorder->snapshot();
    EXPECT_TRUE(events[0].injected);
    EXPECT_TRUE(events[1].injected);
    EXPECT_TRUE(events[2].is_escape());
    EXPECT_FALSE(events[2].injected);
  }
  // The first source keeps working after the second stopped.
  ASSERT_EQ(run("xdotool key F9"), 0);
  EXPECT_TRUE(wait_until([&] { return first.count_if(is_f9_press) == 1; }));
}

// Another client changing the keymap while a source sets up (a tool typing through spare key codes)
// sends its new connections MappingNotify events; RECORD data queued behind them went unread and
// the source heard no key again.
TEST(KeyEventSource, AKeymapChangingWhileItStartsDoesNotMakeItDeaf) {
  Recorder recorder;
  auto source = make_x11_key_event_source();
  {
    test::KeymapChurn churn;
    source->start(recorder.handler());
  }
  ASSERT_EQ(run("xdotool key F9"), 0);
  EXPECT_TRUE(wait_until([&] { return recorder.count_if(is_f9_press) == 1; }));
}

TEST(KeyEventSource, StopFromInsideTheHandlerEndsDelivery) {
  auto source = make_x11_key_event_source();
  std::atomic<int> calls{0};
  KeyEventSource* raw = source.get();
  source->start([&, raw](const KeyEvent&) {
    if (calls++ == 0) raw->stop();
  });
  ASSERT_EQ(run("xdotool key F9 F9 F9"), 0);
  ASSERT_TRUE(wait_until([&] { return calls.load() >= 1; }));
  source.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), 1);
}

TEST(KeyEventSource, StopWaitsAndNothingIsDeliveredAfterwards) {
  std::atomic<int> calls{0};
  auto source = make_x11_key_event_source();
  source->start([&](const KeyEvent&) { ++calls; });
  source->stop();
  ASSERT_EQ(run("xdotool key F9"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), 0);
}

TEST(KeyEventSource, ABackgroundStartDoesNotWaitForTheServer) {
  Recorder recorder;
  auto source = make_x11_key_event_source();
  test::ServerGrab grab;
  source->start_in_background(recorder.handler());
  const bool returned_while_grabbed = grab.held();
  grab.release();
  EXPECT_TRUE(returned_while_grabbed);
  // Once the server is free the set-up completes and keys arrive.
  EXPECT_TRUE(press_f9_until_seen(recorder));
  source->stop();
  const std::size_t seen = recorder.snapshot().size();
  ASSERT_EQ(run("xdotool key F9"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(recorder.snapshot().size(), seen);
}

// A recording that ends at once stops its listener in the middle of the set-up, at every step.
TEST(KeyEventSource, StoppedDuringItsBackgroundSetUpItLeavesNothingBehind) {
  auto warm_up = make_x11_key_event_source();  // Xlib's and the log's one-time state
  warm_up->start([](const KeyEvent&) {});
  warm_up->stop();
  const std::set<pid_t> threads_before = test::thread_ids();
  const std::size_t descriptors_before = open_descriptors();
  std::atomic<int> calls{0};
  for (int round = 0; round < 30; ++round) {
    auto source = make_x11_key_event_source();
    source->start_in_background([&](const KeyEvent&) { ++calls; });
    // From at once to well after the set-up.
    std::this_thread::sleep_for(std::chrono::microseconds(round * round * 20));
    source->stop();
  }
  ASSERT_EQ(run("xdotool key F9"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(test::threads_since(threads_before).empty());
  // No X connection or pipe of a stopped source stays open.
  EXPECT_EQ(open_descriptors(), descriptors_before);
}

TEST(KeyEventSource, ABackgroundSetUpThatFailsIsLogged) {
  test::LogCapture log("platform.key_events");
  test::ScopedDisplay display(":987");
  auto source = make_x11_key_event_source();
  EXPECT_NO_THROW(source->start_in_background([](const KeyEvent&) {}));
  EXPECT_TRUE(wait_until([&] { return log.contains("ERROR Cannot observe the keyboard: cannot open X display :987"); }))
      << log.all();
  source->stop();
  // Started again and waited for, the same failure is an error of the start.
  EXPECT_THROW(source->start([](const KeyEvent&) {}), KeyEventSourceError);
}

TEST(KeyEventSource, NoDisplayIsAStartError) {
  test::ScopedDisplay display(":987");
  auto source = make_x11_key_event_source();
  EXPECT_THROW(source->start([](const KeyEvent&) {}), KeyEventSourceError);
}

TEST(KeyEventSource, CharacterKeysyms) {
  EXPECT_EQ(keysym_for_character(U'R'), static_cast<std::uint32_t>(XK_r));
  EXPECT_EQ(keysym_for_character(U'5'), static_cast<std::uint32_t>(XK_5));
  EXPECT_EQ(keysym_for_character(U'\u00C9'), static_cast<std::uint32_t>(XK_eacute));
  EXPECT_EQ(keysym_for_character(U'\u0416'), 0x01000436u);  // Cyrillic Zhe, lower-cased
  EXPECT_EQ(keysym_for_character(U'\n'), 0u);
}

}  // namespace
}  // namespace quillora
