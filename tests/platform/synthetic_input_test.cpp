#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/synthetic_input.h"
#include "platform/x11_application_activity.h"
#include "support/x11/keymap_churn.h"
#include "support/x11/tk_text_window.h"
#include "support/x11/x11_test_tools.h"

namespace quillora {
namespace {

void type(SyntheticInput& input, const std::u32string& text) {
  for (char32_t c : text) {
    if (c == U'\n') {
      input.press(SpecialKey::Return);
      input.release(SpecialKey::Return);
    } else {
      input.press(c);
      input.release(c);
    }
  }
}

TEST(SyntheticInput, TypesLayoutAndForeignCharactersIntoATkText) {
  test::TkTextWindow window(test::TkTextWindow::Kind::Text);
  auto input = make_x11_synthetic_input();
  // Layout keys, capitals and shifted symbols (through spares), Latin-1, other planes, Enter, Tab.
  type(*input, U"abc XYZ!?\n\u00e9\u00fc\u20ac\u0416\t\U0001F600x\U0001F680\u00e9");
  const std::string expected = "abc XYZ!?\n\u00e9\u00fc\u20ac\u0416\t\U0001F600x\U0001F680\u00e9";
  EXPECT_EQ(window.wait_for_contents(expected), expected);
}

// Key codes without any symbol: the spares that foreign characters are typed through.
int empty_key_codes() {
  Display* display = XOpenDisplay(nullptr);
  int min_keycode = 0, max_keycode = 0, per_code = 0;
  XDisplayKeycodes(display, &min_keycode, &max_keycode);
  const int count = max_keycode - min_keycode + 1;
  KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode), count, &per_code);
  int empty = 0;
  for (int i = 0; i < count; ++i) {
    bool none = true;
    for (int j = 0; j < per_code; ++j) none = none && syms[i * per_code + j] == NoSymbol;
    empty += none ? 1 : 0;
  }
  XFree(syms);
  XCloseDisplay(display);
  return empty;
}

TEST(SyntheticInput, RepeatedRunsNeverUseUpTheSpares) {
  test::TkTextWindow window;
  const int before = empty_key_codes();
  // Within one process a character keeps its spare, so typing it again takes no more of them.
  type(*make_x11_synthetic_input(), U"é€Ж");
  const int taken = before - empty_key_codes();
  EXPECT_EQ(taken, 3);
  type(*make_x11_synthetic_input(), U"€Жé");
  EXPECT_EQ(before - empty_key_codes(), taken);
  EXPECT_EQ(window.wait_for_contents("é€Ж€Жé"), "é€Ж€Жé");
  // They are given back once the application has read its keys.
  release_spare_key_codes();
  EXPECT_EQ(empty_key_codes(), before);
  // A process that types and exits gives them back by itself.
  window.clear();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    type(*make_x11_synthetic_input(), U"ÿŁ");
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(window.wait_for_contents("ÿŁ"), "ÿŁ");
  EXPECT_EQ(empty_key_codes(), before);
}

// More different characters than there are spares, so spares are given new characters while the
// application (stopped, as a busy one) has not read the keys typed through them yet.
std::u32string more_characters_than_spares() {
  std::u32string text;
  for (char32_t c = 0x3b1; c < 0x3b1 + 24; ++c) text += c;  // Greek small letters
  for (char32_t c = 0x430; c < 0x430 + 32; ++c) text += c;  // Cyrillic small letters
  for (char32_t c = 0x561; c < 0x561 + 38; ++c) text += c;  // Armenian small letters
  return text;
}

// Lists _NET_WM_PING in the window's WM_PROTOCOLS, as GTK and Qt windows do: a promise to answer
// pings (Tk answers them without listing the protocol).
void promise_ping_answers(test::TkTextWindow& window) {
  Display* display = XOpenDisplay(nullptr);
  Atom protocols[2] = {XInternAtom(display, "WM_DELETE_WINDOW", False),
                       XInternAtom(display, "_NET_WM_PING", False)};
  XSetWMProtocols(display, std::stoul(window.wrapper_id(), nullptr, 16), protocols, 2);
  XCloseDisplay(display);
}

std::string utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {  // two-byte characters only
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  return out;
}

TEST(SyntheticInput, ManyDifferentForeignCharactersInARow) {
  // More distinct characters than spare key codes: each spare is remapped several times.
  test::TkTextWindow window;
  auto input = make_x11_synthetic_input();
  const std::u32string text = more_characters_than_spares();
  type(*input, text);
  EXPECT_EQ(window.wait_for_contents(utf8(text)), utf8(text));
}

TEST(SyntheticInput, AStoppedApplicationThatAnswersPingsGetsEveryCharacter) {
  test::TkTextWindow window;
  promise_ping_answers(window);
  const std::u32string text = more_characters_than_spares();
  ASSERT_GT(text.size(), static_cast<size_t>(empty_key_codes()) * 4) << "up to four characters to a spare";
  auto input = make_x11_synthetic_input();
  ASSERT_EQ(kill(window.pid(), SIGSTOP), 0);
  std::atomic<bool> typed{false};
  std::thread typing([&] {
    type(*input, text);
    typed = true;
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(typed) << "typing went on while the application could not read its keys";
  ASSERT_EQ(kill(window.pid(), SIGCONT), 0);
  typing.join();
  EXPECT_EQ(window.wait_for_contents(utf8(text)), utf8(text));
}

TEST(SyntheticInput, AnApplicationThatPromisedAnswersButStaysBusyFailsTheKey) {
  test::TkTextWindow window;
  promise_ping_answers(window);
  auto input = make_x11_synthetic_input(std::chrono::milliseconds(300));
  ASSERT_EQ(kill(window.pid(), SIGSTOP), 0);
  EXPECT_THROW(type(*input, more_characters_than_spares()), SyntheticInputError);
  ASSERT_EQ(kill(window.pid(), SIGCONT), 0);
}

// Loads a keymap with a second (Russian) group and makes that group active, for one scope; the
// server's previous keymap is put back afterwards exactly as it was.
class SecondLayoutGroup {
 public:
  SecondLayoutGroup() : _saved(std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                               "/quillora-keymap.xkb") {
    if (test::run("xkbcomp -xkb \"$DISPLAY\" '" + _saved + "' 2>/dev/null") != 0) throw std::runtime_error("xkbcomp failed");
    if (test::run("setxkbmap -layout us,ru") != 0) throw std::runtime_error("setxkbmap failed");
    lock_group(1);
  }
  ~SecondLayoutGroup() {
    lock_group(0);
    test::run("xkbcomp '" + _saved + "' \"$DISPLAY\" 2>/dev/null");
    std::remove(_saved.c_str());
  }

 private:
  static void lock_group(unsigned group) {
    Display* display = XOpenDisplay(nullptr);
    XkbLockGroup(display, XkbUseCoreKbd, group);
    XSync(display, False);
    XCloseDisplay(display);
  }
  std::string _saved;
};

TEST(SyntheticInput, FollowsTheActiveLayoutGroup) {
  test::TkTextWindow window;
  const std::string expected = "Hello \u043f\u0440\u0438\u0432\u0435\u0442 \u00e9";
  {
    SecondLayoutGroup russian;
    auto input = make_x11_synthetic_input();
    // Latin letters are no plain keys now (they type Cyrillic); Cyrillic ones are.
    type(*input, U"Hello \u043f\u0440\u0438\u0432\u0435\u0442 \u00e9");
    EXPECT_EQ(window.wait_for_contents(expected), expected);
  }
  // Back on the first keymap, a new controller types the layout's own keys again.
  window.clear();
  auto input = make_x11_synthetic_input();
  type(*input, U"abc\u00e9");
  EXPECT_EQ(window.wait_for_contents("abc\u00e9"), "abc\u00e9");
}

// The watch on an application that cannot answer pings, set up while another client changes the
// keymap (as two typing clients do): the MappingNotify events the server sends its new connection
// kept the RECORD data behind them unread, so the application never showed that it read its keys.
TEST(ApplicationActivity, AKeymapChangingWhileItStartsDoesNotBlindTheWatch) {
  test::TkTextWindow window;
  const Window tk = static_cast<Window>(std::stoul(window.window_id(), nullptr, 16));
  std::vector<std::unique_ptr<x11::ApplicationActivity>> watches;
  Display* display = XOpenDisplay(nullptr);
  {
    test::KeymapChurn churn;
    for (int i = 0; i < 3; ++i) watches.push_back(std::make_unique<x11::ApplicationActivity>(display, tk));
  }
  ASSERT_EQ(test::run("xdotool key a"), 0);
  EXPECT_EQ(window.wait_for_contents("a"), "a");
  for (auto& watch : watches) {
    EXPECT_TRUE(watch->handled_keys(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  }
  XCloseDisplay(display);
}

// A client with a focused window of its own that draws in bursts, as a busy terminal does: after
// each burst it says so through `bursts`, then answers the next key press with one request.
// A child process with a focused window of its own; `body` runs in it with the window and the write
// end of a pipe, whose read end the parent gets (after the window's id).
struct ChildWindow {
  pid_t pid = -1;
  Window window = None;
  int from_child = -1;
};

template <typename Body>
ChildWindow start_child_window(const std::string& display_name, Body body) {
  ChildWindow child;
  int fds[2];
  if (pipe(fds) != 0) return child;
  child.pid = fork();
  if (child.pid != 0) {
    close(fds[1]);
    child.from_child = fds[0];
    if (read(fds[0], &child.window, sizeof child.window) != sizeof child.window) child.window = None;
    return child;
  }
  close(fds[0]);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) _exit(1);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 400, 300, 0, 0, 0);
  XSelectInput(display, window, KeyPressMask);
  XMapWindow(display, window);
  XSync(display, False);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  if (write(fds[1], &window, sizeof window) != sizeof window) _exit(1);
  body(display, window, fds[1]);
  _exit(0);
}

struct BusyClient {
  pid_t pid = -1;
  Window window = None;
  int bursts = -1;
};

BusyClient start_busy_client(const std::string& display_name) {
  const ChildWindow child = start_child_window(display_name, [](Display* display, Window window, int out) {
    const Atom property = XInternAtom(display, "QUILLORA_TEST_DRAWING", False);
    const std::string line(700, 'x');
    for (;;) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (std::chrono::steady_clock::now() < end) {
        XChangeProperty(display, window, property, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(line.data()), static_cast<int>(line.size()));
        for (int i = 0; i < 8; ++i) XNoOp(display);
        XFlush(display);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      XSync(display, False);
      const char burst_done = 1;
      if (write(out, &burst_done, 1) != 1) _exit(1);
      XEvent event;
      do XNextEvent(display, &event);
      while (event.type != KeyPress);
      XNoOp(display);
      XFlush(display);
    }
  });
  return {child.pid, child.window, child.from_child};
}

// A watched application that makes many requests while the typist is busy elsewhere: the watch
// must keep reading them. An X server that has to hold output for a recording client can lose
// part of it, which garbles the stream (Xlib then aborts the whole process), or loop forever.
TEST(ApplicationActivity, ABusyApplicationIsFollowedToTheEnd) {
  test::PrivateXServer server;
  const BusyClient busy = start_busy_client(server.display());
  ASSERT_NE(busy.window, static_cast<Window>(None));
  Display* typist = XOpenDisplay(server.display().c_str());
  ASSERT_NE(typist, nullptr);
  const KeyCode key = XKeysymToKeycode(typist, XK_a);
  bool server_answers = true;
  for (int round = 0; round < 5 && server_answers; ++round) {
    auto watch = std::make_unique<x11::ApplicationActivity>(typist, busy.window);
    // The watch is asked now and then meanwhile, as between keys while typing.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pollfd burst{busy.bursts, POLLIN, 0};
    while (poll(&burst, 1, 50) == 0 && std::chrono::steady_clock::now() < give_up) {
      watch->handled_keys(std::chrono::steady_clock::now());
    }
    char burst_done = 0;
    if ((burst.revents & POLLIN) && read(busy.bursts, &burst_done, 1) == 1) {
      XTestFakeKeyEvent(typist, key, True, CurrentTime);
      XTestFakeKeyEvent(typist, key, False, CurrentTime);
      XSync(typist, False);
      EXPECT_TRUE(watch->handled_keys(std::chrono::steady_clock::now() + std::chrono::seconds(5)))
          << "round " << round;
    } else {
      ADD_FAILURE() << "the application's burst did not end, round " << round;
    }
    server_answers = test::run("timeout 5 xprop -display " + server.display() + " -root >/dev/null 2>&1") == 0;
    if (!server_answers) (void)watch.release();  // its goodbye would wait on the server forever
  }
  kill(busy.pid, SIGKILL);
  waitpid(busy.pid, nullptr, 0);
  close(busy.bursts);
  EXPECT_TRUE(server_answers) << "the X server stopped answering while the watch was open";
  if (server_answers) XCloseDisplay(typist);
}

// A client that answers each key press with a request at once and only then works on it for a
// while (busy, or starved of the CPU: runnable either way) before it translates it; it says on
// `translated` when it has.
struct SlowClient {
  pid_t pid = -1;
  Window window = None;
  int translated = -1;
};

SlowClient start_slow_client(const std::string& display_name, std::chrono::milliseconds work) {
  const ChildWindow child = start_child_window(display_name, [work](Display* display, Window, int out) {
    for (;;) {
      XEvent event;
      do XNextEvent(display, &event);
      while (event.type != KeyPress);
      XNoOp(display);
      XFlush(display);
      for (const auto end = std::chrono::steady_clock::now() + work; std::chrono::steady_clock::now() < end;) {
      }
      char text[8];
      KeySym keysym = NoSymbol;
      XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
      if (write(out, "t", 1) != 1) _exit(1);
    }
  });
  return {child.pid, child.window, child.from_child};
}

// The application asked something of the server right after its key arrived, then went quiet
// while it was still working on the key: quiet is no sign that it is done.
TEST(ApplicationActivity, AnApplicationStillWorkingOnItsKeyIsNotTakenForDone) {
  test::PrivateXServer server;
  const SlowClient slow = start_slow_client(server.display(), std::chrono::milliseconds(1500));
  ASSERT_NE(slow.window, static_cast<Window>(None));
  Display* typist = XOpenDisplay(server.display().c_str());
  ASSERT_NE(typist, nullptr);
  x11::ApplicationActivity watch(typist, slow.window);
  EXPECT_EQ(watch.pid(), slow.pid);
  const KeyCode key = XKeysymToKeycode(typist, XK_a);
  for (int round = 0; round < 2; ++round) {
    XTestFakeKeyEvent(typist, key, True, CurrentTime);
    XTestFakeKeyEvent(typist, key, False, CurrentTime);
    XSync(typist, False);
    ASSERT_TRUE(watch.handled_keys(std::chrono::steady_clock::now() + std::chrono::seconds(20))) << round;
    pollfd translated{slow.translated, POLLIN, 0};
    char byte = 0;
    EXPECT_TRUE(poll(&translated, 1, 0) == 1 && read(slow.translated, &byte, 1) == 1)
        << "taken for done before it translated its key, round " << round;
  }
  kill(slow.pid, SIGKILL);
  waitpid(slow.pid, nullptr, 0);
  close(slow.translated);
  XCloseDisplay(typist);
}

TEST(SyntheticInput, ARefusedEventIsAnError) {
  auto input = make_x11_synthetic_input();
  // Key codes below 8 do not exist; the server answers BadValue.
  try {
    send_raw_keycode_for_testing(*input, 3, true);
    FAIL() << "no error";
  } catch (const SyntheticInputError& error) {
    EXPECT_NE(std::string(error.what()).find("refused"), std::string::npos) << error.what();
  }
  // The connection stays usable.
  EXPECT_NO_THROW({
    input->press(SpecialKey::Tab);
    input->release(SpecialKey::Tab);
  });
}

TEST(SyntheticInput, AServerWithoutXtestMakesTheFacilityUnavailable) {
  test::PrivateXServer server({"-extension", "XTEST"});
  test::ScopedDisplay display(server.display());
  EXPECT_THROW(make_x11_synthetic_input(), SyntheticInputUnavailable);
}

}  // namespace
}  // namespace quillora
