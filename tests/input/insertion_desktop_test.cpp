// Typing and paste, as the dictation does them, into real applications (Tk, a GTK 3 entry, a Qt 6
// line edit, Chromium's textarea, xterm) on desktops as people have them, reading back what each
// application holds. Every run must deliver the exact text, or return false with a log line that
// says why; no application may close. One application of each kind serves every case of its
// desktop.

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "input/transcription_utils.h"
#include "platform/synthetic_input.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/x11/busy_machine.h"
#include "support/x11/desktop_session.h"
#include "support/x11/test_applications.h"
#include "support/x11/text_target.h"
#include "support/x11/x11_test_tools.h"

namespace quillora {
namespace {

using namespace std::chrono_literals;

using test::App;
enum class Method { Type, Paste };
// What happens to the application or the keyboard during the call.
enum class Upset {
  Nothing,
  StoppedWhileTyping,  // SIGSTOP for 2 s once the first characters arrived
  StoppedBeforePaste,  // SIGSTOP from before the call until 2 s into it
  PageStopped,         // Chromium's page processes only, from before the call until `page_stop` into it
  NewKeymap,           // setxkbmap de once the first characters arrived
  GroupSwitch,         // typing starts in the first group, the second one is locked meanwhile
  TypedByAnotherProcess,  // a second process types and exits (its spares are given back)
  Loaded,              // two busy loops on every core, the application pinned to a busy one
};
enum class Outcome { Exact, ExactOrReported, Reported };

const char* kAscii = "The quick brown Fox jumps over the lazy dog, 0123456789!";
const char* kLatin = "\u00dcbung macht den Meister: \u00f1and\u00fa, No\u00ebl, \u00e9t\u00e9, \u00c6r\u00f8, "
                     "\u0141\u00f3d\u017a, \u010ce\u0161tina, fa\u00e7ade, sm\u00f8rrebr\u00f8d, \u00c5ngstr\u00f6m";
const char* kCyrillic = "\u0421\u044a\u0435\u0448\u044c \u0436\u0435 \u0435\u0449\u0451 \u044d\u0442\u0438\u0445 "
                        "\u043c\u044f\u0433\u043a\u0438\u0445 \u0444\u0440\u0430\u043d\u0446\u0443\u0437\u0441\u043a\u0438\u0445 "
                        "\u0431\u0443\u043b\u043e\u043a, \u0434\u0430 \u0432\u044b\u043f\u0435\u0439 \u0447\u0430\u044e! "
                        "\u0416\u0401\u041b\u0422\u042b\u0419";
const char* kCjk = "\u65e5\u672c\u8a9e\u306e\u6587\u7ae0\u3092\u5165\u529b\u3057\u307e\u3059\u3002\u4e2d\u6587"
                   "\u8f93\u5165\u6d4b\u8bd5\uff0c\u6c49\u5b57\u5f88\u591a\u3002\ud55c\uad6d\uc5b4 \uc785\ub825 \uc2dc\ud5d8";
const char* kHello = "Hello it die Stra\u00dfe";

// 5000 characters, ending in a letter (typing strips blanks).
std::string long_text() {
  return test::repeated_text("The quick brown Fox jumps over the lazy dog. \u00dcbung \u00e9t\u00e9 "
                             "\u043f\u0440\u0438\u0432\u0435\u0442 \u65e5\u672c\u8a9e. ",
                             5000);
}

// 5000 characters with more different ones the US layout lacks than the spares hold (German,
// Russian in both cases, Greek), so that spares get other characters while the text is typed.
std::string long_foreign_text() {
  const std::string paragraph =
      "Gr\u00fc\u00dfe aus K\u00f6ln: \u00c4pfel, \u00d6l und \u00dcbung. "
      "\u0441\u044a\u0435\u0448\u044c \u0436\u0435 \u0435\u0449\u0451 \u044d\u0442\u0438\u0445 "
      "\u043c\u044f\u0433\u043a\u0438\u0445 \u0444\u0440\u0430\u043d\u0446\u0443\u0437\u0441\u043a\u0438\u0445 "
      "\u0431\u0443\u043b\u043e\u043a, \u0434\u0430 \u0432\u044b\u043f\u0435\u0439 \u0447\u0430\u044e. "
      "\u0421\u042a\u0415\u0428\u042c \u0416\u0415 \u0415\u0429\u0401 \u042d\u0422\u0418\u0425 "
      "\u041c\u042f\u0413\u041a\u0418\u0425 \u0424\u0420\u0410\u041d\u0426\u0423\u0417\u0421\u041a\u0418\u0425 "
      "\u0411\u0423\u041b\u041e\u041a, \u0414\u0410 \u0412\u042b\u041f\u0415\u0419 \u0427\u0410\u042e. "
      "\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8 \u03b9\u03ba\u03bb\u03bc\u03bd\u03be\u03bf\u03c0 "
      "\u03c1\u03c3\u03c4\u03c5\u03c6\u03c7\u03c8\u03c9. ";
  return test::repeated_text(paragraph, 5000);
}

struct Case {
  App app;
  Method method;
  std::string text;
  Upset upset;
  Outcome outcome;
  std::chrono::milliseconds page_stop{0};
};

std::string describe(const Case& c) {
  static const std::map<Upset, const char*> upsets = {
      {Upset::Nothing, ""}, {Upset::StoppedWhileTyping, ", stopped while typing"},
      {Upset::StoppedBeforePaste, ", stopped before the paste"},
      {Upset::PageStopped, ", its page stopped until ms into the call: "}, {Upset::NewKeymap, ", setxkbmap while typing"},
      {Upset::GroupSwitch, ", group switch while typing"}, {Upset::TypedByAnotherProcess, ", by a process that exits"},
      {Upset::Loaded, ", machine loaded"}};
  return std::string(c.method == Method::Type ? "typing " : "paste ") + std::to_string(c.text.size()) +
         " bytes into " + test::app_name(c.app) + upsets.at(c.upset) +
         (c.upset == Upset::PageStopped ? std::to_string(c.page_stop.count()) : "");
}

void lock_group(const std::string& display_name, unsigned group) {
  Display* display = XOpenDisplay(display_name.c_str());
  ASSERT_NE(display, nullptr);
  XkbLockGroup(display, XkbUseCoreKbd, group);
  XSync(display, False);
  XCloseDisplay(display);
}

struct Layout {
  const char* setxkbmap;  // the layouts, as setxkbmap takes them
  unsigned group;         // the active one
};

class DesktopWithApplications {
 public:
  DesktopWithApplications(bool compositor, Layout layout, const std::string& scratch)
      : _layout(layout), _scratch(scratch), _desktop(test::DesktopOptions{true, compositor, layout.setxkbmap}),
        _display(_desktop.display()) {
    lock_group(_desktop.display(), layout.group);
  }

  const std::string& display() const { return _desktop.display(); }
  const Layout& layout() const { return _layout; }

  // Started at its first use, and again after it closed (a failure the case has reported).
  test::TextTarget& application(App app) {
    auto& slot = _applications[app];
    if (!slot || !slot->running()) slot = test::start_application(app, _scratch);
    return *slot;
  }

 private:
  Layout _layout;
  std::string _scratch;
  test::DesktopSession _desktop;
  test::ScopedDisplay _display;
  std::map<App, std::unique_ptr<test::TextTarget>> _applications;
};

// The renderer processes under a Chromium browser process.
std::vector<pid_t> renderers_of(pid_t browser) {
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto end_of_command = line.rfind(')');
    if (end_of_command == std::string::npos) continue;
    std::istringstream rest(line.substr(end_of_command + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    parents[std::stoi(name)] = parent;
  }
  const auto descends = [&](pid_t pid) {
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
      const auto found = parents.find(pid);
      if (found == parents.end()) return false;
      pid = found->second;
      if (pid == browser) return true;
    }
    return false;
  };
  std::vector<pid_t> renderers;
  for (const auto& [pid, parent] : parents) {
    const std::string command = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (command.find("--type=renderer") != std::string::npos && descends(pid)) renderers.push_back(pid);
  }
  return renderers;
}

// Once the application shows the first characters, `act`, then waits for the call.
bool disturbed_once_started(test::TextTarget& target, const std::function<bool()>& call,
                            const std::function<void()>& act) {
  bool result = false;
  std::thread worker([&] { result = call(); });
  test::wait_until([&] { return !target.contents().empty(); }, 20s);
  act();
  worker.join();
  return result;
}

bool run_case(DesktopWithApplications& desk, test::TextTarget& target, const Case& c) {
  const std::string text = c.text;
  switch (c.upset) {
    case Upset::Nothing:
      return c.method == Method::Type ? type_text(text) : paste_text(text);
    case Upset::StoppedWhileTyping:
      // A short pause after each character, so that the stop falls in the first words.
      return disturbed_once_started(target, [&] { return type_text(text, 0.005); }, [&] {
        kill(target.pid(), SIGSTOP);
        std::this_thread::sleep_for(2s);
        kill(target.pid(), SIGCONT);
      });
    case Upset::StoppedBeforePaste: {
      kill(target.pid(), SIGSTOP);
      bool result = false;
      std::thread worker([&] { result = paste_text(text); });
      std::this_thread::sleep_for(2s);
      kill(target.pid(), SIGCONT);
      worker.join();
      return result;
    }
    case Upset::PageStopped: {
      // Chromium's browser process reads the text at once on Ctrl+V; the read that pastes follows
      // only when the page has handled the key.
      const std::vector<pid_t> pages = renderers_of(target.pid());
      EXPECT_FALSE(pages.empty());
      for (pid_t page : pages) kill(page, SIGSTOP);
      bool result = false;
      std::thread worker([&] { result = paste_text(text); });
      std::this_thread::sleep_for(c.page_stop);
      for (pid_t page : pages) kill(page, SIGCONT);
      worker.join();
      return result;
    }
    case Upset::Loaded: {
      test::BusyMachine busy(2);
      test::BusyMachine::pin(target.pid(), 0);
      const bool result = c.method == Method::Type ? type_text(text) : paste_text(text);
      // Until the application has it all, still loaded.
      target.wait_for_contents(result ? text : "\x01", result ? 300s : 1s);
      test::BusyMachine::pin(target.pid(), -1);
      return result;
    }
    case Upset::NewKeymap: {
      const bool result = disturbed_once_started(target, [&] { return type_text(text); }, [&] {
        EXPECT_EQ(test::run("setxkbmap -display " + desk.display() + " de"), 0);
      });
      EXPECT_EQ(test::run(std::string("setxkbmap -display ") + desk.display() + " " + desk.layout().setxkbmap), 0);
      lock_group(desk.display(), desk.layout().group);
      return result;
    }
    case Upset::GroupSwitch: {
      lock_group(desk.display(), 0);
      const bool result = disturbed_once_started(target, [&] { return type_text(text, 0.03); },
                                                 [&] { lock_group(desk.display(), 1); });
      lock_group(desk.display(), desk.layout().group);
      return result;
    }
    case Upset::TypedByAnotherProcess: {
      release_spare_key_codes();  // this process's spares would leave the other none
      const std::string tool = std::string(QUILLORA_BINARY_DIR) + "/tests/input/input_type_text_tool";
      return test::run("'" + tool + "' '" + text + "'") == 0;
    }
  }
  return false;
}

// The clipboard as another application reads it.
std::string clipboard_now() { return test::run_command("xclip -o -selection clipboard 2>/dev/null"); }

void run_table(bool compositor, Layout layout, const std::vector<Case>& cases) {
  const std::string scratch = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  TextInsertionPlatform platform = default_text_insertion_platform();
  platform.late_paste_limit = 6s;  // a paste that did not read the text gives the clipboard back sooner
  set_text_insertion_platform(platform);
  DesktopWithApplications desk(compositor, layout, scratch);
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c));
    test::TextTarget& target = desk.application(c.app);
    target.clear();
    target.focus();
    // What the user had copied: a paste must never put it in, and must put it back.
    const std::string users_clipboard = "the user's own clipboard " + std::to_string(++row);
    if (c.method == Method::Paste) set_clipboard_text(users_clipboard);
    test::LogCapture log("utils.transcription_utils");
    const bool result = run_case(desk, target, c);
    const std::string expected = c.text;
    const std::string held = target.wait_for_contents(result ? expected : "\x01", result ? 30s : 1s);
    const bool reported = !log.texts(spdlog::level::err).empty();
    switch (c.outcome) {
      case Outcome::Exact:
        EXPECT_TRUE(result) << log.all();
        EXPECT_EQ(held, expected);
        break;
      case Outcome::Reported:
        EXPECT_FALSE(result);
        EXPECT_TRUE(reported) << log.all();
        break;
      case Outcome::ExactOrReported:
        if (result) {
          EXPECT_EQ(held, expected);
        } else {
          EXPECT_TRUE(reported) << log.all();
        }
        break;
    }
    if (c.method == Method::Paste) {
      EXPECT_EQ(held.find(users_clipboard), std::string::npos) << "the user's own clipboard was pasted";
      if (result) {
        EXPECT_EQ(clipboard_now(), users_clipboard);
      }
      if (!result) {
        // The user's text is back once a late paste has come or the late limit has passed; a late
        // paste of Chromium's page inserts the transcription.
        EXPECT_TRUE(test::wait_until([&] { return clipboard_now() == users_clipboard; }, 30s));
        const std::string late = target.contents();
        if (c.upset == Upset::PageStopped) {
          EXPECT_TRUE(late.empty() || late == expected) << late;
        }
      }
    }
    EXPECT_TRUE(target.running()) << "the application closed";
  }
}

const std::string kMixed = std::string(kLatin) + " " + kCyrillic;
// Plain keys of the US layout only: typed before the application is stopped, so that the
// characters typed through spares all wait unread.
const std::string kLowerCase = "the quick brown fox jumps over the lazy dog ";

// Each row is there for a fault it once had: xterm closed by a ping it never asked for (CJK, and
// at the exit of a process that typed), Qt typing stalled for the ping answer it sends to the
// root, Tk given wrong characters when a spare was remapped while it was stopped, Ctrl+V into
// Chromium under a Cyrillic layout, the layout changed while typing (a starved Chromium answered
// pings and still read the keys typed after the change with its old keymap), a paste into an
// application busy for longer than the clipboard was kept, and Chromium's page pasting the user's
// own clipboard, put back after its browser's read and before the page's.
TEST(InsertionIntoApplications, OpenboxUs) {
  run_table(false, {"us", 0},
            {{App::Xterm, Method::Type, kCjk, Upset::Nothing, Outcome::Exact},
             {App::Xterm, Method::Type, "Hello there", Upset::TypedByAnotherProcess, Outcome::Exact},
             {App::Xterm, Method::Paste, kAscii, Upset::Nothing, Outcome::Reported},
             {App::Qt, Method::Type, kLatin, Upset::Nothing, Outcome::Exact},
             {App::Qt, Method::Paste, kCyrillic, Upset::StoppedBeforePaste, Outcome::Exact},
             {App::Tk, Method::Type, kLowerCase + kMixed, Upset::StoppedWhileTyping, Outcome::Exact},
             {App::Chromium, Method::Type, long_text(), Upset::Nothing, Outcome::Exact},
             {App::Chromium, Method::Paste, kAscii, Upset::PageStopped, Outcome::Exact, 700ms},
             {App::Chromium, Method::Paste, kAscii, Upset::PageStopped, Outcome::ExactOrReported, 2000ms},
             {App::Chromium, Method::Paste, kAscii, Upset::PageStopped, Outcome::ExactOrReported, 4000ms},
             {App::Chromium, Method::Paste, kAscii, Upset::PageStopped, Outcome::ExactOrReported, 7000ms},
             {App::Tk, Method::Type, long_text(), Upset::NewKeymap, Outcome::ExactOrReported},
             {App::Gtk, Method::Type, long_text(), Upset::NewKeymap, Outcome::ExactOrReported},
             {App::Chromium, Method::Type, long_text(), Upset::NewKeymap, Outcome::ExactOrReported}});
}

// Typing on a loaded machine, with more different characters the layout lacks than the spares
// hold: a spare gets another character only once the application has read the keys typed through
// it, which an application starved of the CPU has not, however quiet it is.
TEST(InsertionIntoApplications, OpenboxUsLoaded) {
  const std::string text = long_foreign_text();
  run_table(false, {"us", 0},
            {{App::Tk, Method::Type, text, Upset::Loaded, Outcome::ExactOrReported},
             {App::Gtk, Method::Type, text, Upset::Loaded, Outcome::ExactOrReported},
             {App::Qt, Method::Type, text, Upset::Loaded, Outcome::ExactOrReported},
             {App::Xterm, Method::Type, text, Upset::Loaded, Outcome::ExactOrReported}});
}

// The server repeats a key held for longer than its repeat delay, as it does a person's; a typed
// key must never be held that long, however late the typing process gets to its release. Here that
// process is stopped again and again for longer than the delay, as a busy machine may hold it up.
TEST(Typing, NoKeyIsHeldLongEnoughToRepeat) {
  test::PrivateXServer x_server;
  test::ScopedDisplay display(x_server.display());
  test::TkTextWindow window;
  Display* server = XOpenDisplay(x_server.display().c_str());
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(XkbSetAutoRepeatRate(server, XkbUseCoreKbd, 60, 10));
  XSync(server, False);
  const std::string text = test::repeated_text("The Quick Brown Fox, caf\u00e9 \u0416\u0443\u043a! ", 400);
  const std::string tool = std::string(QUILLORA_BINARY_DIR) + "/tests/input/input_type_text_tool";
  const pid_t typist = fork();
  ASSERT_GE(typist, 0);
  if (typist == 0) {
    execl(tool.c_str(), tool.c_str(), text.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(typist, &status, WNOHANG) == 0) {
    std::this_thread::sleep_for(7ms);
    kill(typist, SIGSTOP);
    std::this_thread::sleep_for(80ms);
    kill(typist, SIGCONT);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(window.wait_for_contents(text), text);
  XCloseDisplay(server);
}

TEST(InsertionIntoApplications, OpenboxCompositorDe) {
  run_table(true, {"de", 0},
            {{App::Gtk, Method::Type, kLatin, Upset::Nothing, Outcome::Exact},
             {App::Gtk, Method::Paste, kCjk, Upset::StoppedBeforePaste, Outcome::Exact},
             {App::Tk, Method::Paste, kLatin, Upset::StoppedBeforePaste, Outcome::Exact},
             {App::Xterm, Method::Type, kMixed, Upset::StoppedWhileTyping, Outcome::Exact},
             {App::Chromium, Method::Paste, kCyrillic, Upset::Nothing, Outcome::Exact}});
}

TEST(InsertionIntoApplications, OpenboxRu) {
  run_table(false, {"ru", 0},
            {{App::Chromium, Method::Paste, kCyrillic, Upset::Nothing, Outcome::Exact},
             {App::Tk, Method::Type, std::string(kAscii) + " " + kCyrillic, Upset::Nothing, Outcome::Exact},
             {App::Qt, Method::Paste, kAscii, Upset::Nothing, Outcome::Exact},
             {App::Gtk, Method::Type, kCjk, Upset::StoppedWhileTyping, Outcome::Exact}});
}

TEST(InsertionIntoApplications, OpenboxCompositorUsRuWithRussianActive) {
  run_table(true, {"us,ru", 1},
            {{App::Chromium, Method::Paste, kLatin, Upset::Nothing, Outcome::Exact},
             {App::Gtk, Method::Type, kHello, Upset::GroupSwitch, Outcome::Exact},
             {App::Tk, Method::Type, kHello, Upset::GroupSwitch, Outcome::Exact},
             {App::Qt, Method::Type, std::string(kCyrillic) + " " + kAscii, Upset::Nothing, Outcome::Exact},
             {App::Xterm, Method::Type, kCyrillic, Upset::Nothing, Outcome::Exact}});
}

}  // namespace
}  // namespace quillora
