// Spare key codes shared by several typing processes on one X server: the spares of one that was
// killed are taken back by the next, those of one that still runs are left to it, and two that
// take spares at the same moment never take the same one. The other processes are forked
// children with their own connections, as other clients of the server.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/synthetic_input.h"
#include "support/x11/keyboard_mapping.h"
#include "support/x11/tk_text_window.h"
#include "support/x11/x11_test_tools.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using test::foreign_letters;
using test::KeyboardMapping;
using test::utf8;

void type(SyntheticInput& input, const std::u32string& text) {
  for (char32_t c : text) {
    input.press(c);
    input.release(c);
  }
}

// A child process that types the given texts one after another, each when the test says so, and
// ends normally (which empties its spares) when the test tells it to. Killed when the object goes.
class TypingChild {
 public:
  explicit TypingChild(std::vector<std::u32string> texts) {
    int go[2], done[2];
    if (pipe(go) != 0 || pipe(done) != 0) throw std::runtime_error("pipe failed");
    _pid = fork();
    if (_pid < 0) throw std::runtime_error("fork failed");
    if (_pid == 0) {
      close(go[1]);
      close(done[0]);
      try {
        // Its own connection and mapping, loaded before the first go as a client that is ready.
        auto input = make_x11_synthetic_input();
        for (const std::u32string& text : texts) {
          char byte = 0;
          if (read(go[0], &byte, 1) != 1) _exit(0);
          type(*input, text);
          if (write(done[1], "t", 1) != 1) _exit(1);
        }
      } catch (const std::exception&) {
        _exit(1);
      }
      char byte = 0;
      [[maybe_unused]] const ssize_t finish = read(go[0], &byte, 1);
      std::exit(0);
    }
    close(go[0]);
    close(done[1]);
    _go = go[1];
    _done = done[0];
  }
  ~TypingChild() {
    if (_pid > 0) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
    close(_go);
    close(_done);
  }
  TypingChild(const TypingChild&) = delete;
  TypingChild& operator=(const TypingChild&) = delete;

  pid_t pid() const { return _pid; }
  void type_next() { ASSERT_EQ(write(_go, "g", 1), 1); }
  // Whether the child typed its text (and is still there).
  bool typed(std::chrono::milliseconds limit = 20s) {
    pollfd fd{_done, POLLIN, 0};
    char byte = 0;
    return poll(&fd, 1, static_cast<int>(limit.count())) == 1 && read(_done, &byte, 1) == 1;
  }
  // Ends it as `signal` does and gives its wait status.
  int end_with(int signal) {
    kill(_pid, signal);
    int status = 0;
    waitpid(_pid, &status, 0);
    _pid = -1;
    return status;
  }
  // Lets it end normally; its exit status, or -1.
  int finish() {
    // A byte rather than the end of the pipe: a child forked later holds this end too.
    if (write(_go, "f", 1) != 1) return -1;
    int status = 0;
    waitpid(_pid, &status, 0);
    _pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t _pid = -1;
  int _go = -1;
  int _done = -1;
};

// The characters of a UTF-8 text, sorted.
std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> found;
  for (char byte : text) {
    if ((static_cast<unsigned char>(byte) & 0xc0) != 0x80 || found.empty()) found.emplace_back();
    found.back() += byte;
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The mapping once the spares that clients of earlier tests left behind have been taken back.
KeyboardMapping tidied_mapping() {
  make_x11_synthetic_input();
  return KeyboardMapping::read();
}

void set_first_symbol(unsigned keycode, KeySym keysym) {
  Display* display = XOpenDisplay(nullptr);
  XChangeKeyboardMapping(display, static_cast<int>(keycode), 1, &keysym, 1);
  XSync(display, False);
  XCloseDisplay(display);
}

TEST(SpareKeyCodes, TheSparesOfAKilledClientAreTakenBackByTheNextOne) {
  test::TkTextWindow window;
  const KeyboardMapping before = tidied_mapping();
  const int spares = static_cast<int>(before.spares().size());
  ASSERT_GT(spares, 0);
  const std::u32string first = foreign_letters(0, spares);
  const std::u32string second = foreign_letters(spares, spares);
  {
    TypingChild killed({first});
    killed.type_next();
    ASSERT_TRUE(killed.typed());
    EXPECT_EQ(window.wait_for_contents(utf8(first)), utf8(first));
    ASSERT_TRUE(WIFSIGNALED(killed.end_with(SIGKILL)));
  }
  EXPECT_NE(KeyboardMapping::read().changes_since(before), "") << "the killed client mapped no spare";
  // Every spare is needed again, for other characters.
  window.clear();
  type(*make_x11_synthetic_input(), second);
  EXPECT_EQ(window.wait_for_contents(utf8(second)), utf8(second));
  release_spare_key_codes();
  EXPECT_EQ(KeyboardMapping::read().changes_since(before), "");
}

TEST(SpareKeyCodes, AKeyTheKeymapPutOnADeadClientsSpareIsLeftAlone) {
  test::TkTextWindow window;
  const KeyboardMapping before = tidied_mapping();
  const std::u32string letters = foreign_letters(0, 3);
  {
    TypingChild killed({letters});
    killed.type_next();
    ASSERT_TRUE(killed.typed());
    ASSERT_TRUE(WIFSIGNALED(killed.end_with(SIGKILL)));
  }
  std::vector<unsigned> taken;
  const KeyboardMapping left = KeyboardMapping::read();
  for (unsigned keycode : before.spares()) {
    if (!left.empty(keycode)) taken.push_back(keycode);
  }
  ASSERT_EQ(taken.size(), letters.size());
  // A keymap loaded since gives one of them a key of its own.
  set_first_symbol(taken.front(), XK_F20);
  auto input = make_x11_synthetic_input();
  const KeyboardMapping after = KeyboardMapping::read();
  EXPECT_EQ(after.first_symbol(taken.front()), static_cast<KeySym>(XK_F20));
  for (std::size_t i = 1; i < taken.size(); ++i) EXPECT_TRUE(after.empty(taken[i])) << taken[i];
  set_first_symbol(taken.front(), NoSymbol);
  EXPECT_EQ(KeyboardMapping::read().changes_since(before), "");
}

TEST(SpareKeyCodes, AClientThatStillRunsKeepsItsSpares) {
  test::TkTextWindow window;
  const KeyboardMapping before = tidied_mapping();
  const int spares = static_cast<int>(before.spares().size());
  ASSERT_GT(spares, 3);
  const std::u32string its_own = foreign_letters(0, 3);
  const std::u32string the_rest = foreign_letters(3, spares - 3);
  TypingChild busy({its_own, its_own});
  busy.type_next();
  ASSERT_TRUE(busy.typed());
  ASSERT_EQ(kill(busy.pid(), SIGSTOP), 0);
  // Every spare the stopped client does not hold, for other characters.
  type(*make_x11_synthetic_input(), the_rest);
  ASSERT_EQ(kill(busy.pid(), SIGCONT), 0);
  // Its spares still carry its characters.
  busy.type_next();
  ASSERT_TRUE(busy.typed());
  const std::string expected = utf8(its_own + the_rest + its_own);
  EXPECT_EQ(window.wait_for_contents(expected), expected);
  EXPECT_EQ(busy.finish(), 0);
  release_spare_key_codes();
  EXPECT_EQ(KeyboardMapping::read().changes_since(before), "");
}

TEST(SpareKeyCodes, TwoClientsTakingSparesAtOnceNeverShareOne) {
  test::TkTextWindow window;
  const KeyboardMapping before = tidied_mapping();
  const int half = static_cast<int>(before.spares().size()) / 2;
  ASSERT_GT(half, 0);
  const std::u32string one = foreign_letters(0, half);
  const std::u32string other = foreign_letters(half, half);
  TypingChild first({one});
  TypingChild second({other});
  first.type_next();
  second.type_next();
  ASSERT_TRUE(first.typed());
  ASSERT_TRUE(second.typed());
  // Their keys arrive interleaved: each character once, none of another.
  const std::vector<std::string> expected = characters(utf8(one + other));
  std::vector<std::string> typed;
  test::wait_until([&] { return (typed = characters(window.contents())) == expected; });
  EXPECT_EQ(typed, expected);
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
  EXPECT_EQ(KeyboardMapping::read().changes_since(before), "");
}

}  // namespace
}  // namespace quillora
