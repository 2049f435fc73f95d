#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.h"
#include "platform/x11_support.h"
#include "support/process.h"
#include "support/x11/x11_test_tools.h"

namespace quillora {
namespace {

using test::run;
using test::run_command;

std::string xclip_out() { return run_command("xclip -o -selection clipboard 2>/dev/null"); }

// Starts xclip as the clipboard's owner (it serves until another client takes the clipboard) and
// waits until it owns it. Gives xclip's process id.
std::string xclip_in_file(const std::string& path, const std::string& target = "UTF8_STRING") {
  const std::string pid = run_command("sh -c 'xclip -quiet -selection clipboard -t " + target +
                                     " -i \"" + path + "\" >/dev/null 2>&1 & echo $!'");
  // Until the new owner serves the file (the previous owner may answer for a moment longer).
  const std::string expected = test::read_file(path);
  test::wait_until([&] {
    return run_command("xclip -o -selection clipboard -t " + target + " 2>/dev/null") == expected;
  });
  return pid.substr(0, pid.find('\n'));
}

std::string temp_path(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/" + name;
}

std::string xclip_in(const std::string& text, const std::string& target = "UTF8_STRING") {
  const std::string path = temp_path("quillora-clipboard-input.txt");
  FILE* file = fopen(path.c_str(), "wb");
  fwrite(text.data(), 1, text.size(), file);
  fclose(file);
  return xclip_in_file(path, target);
}

TEST(X11Clipboard, SetTextIsWhatOtherApplicationsPaste) {
  auto clipboard = x11_clipboard();
  clipboard->set_text("Hello \u00e9 \U0001F600\nsecond line");
  EXPECT_EQ(xclip_out(), "Hello \u00e9 \U0001F600\nsecond line");
  EXPECT_EQ(run_command("xclip -o -selection clipboard -t STRING"), "Hello \xe9 ?\nsecond line");
  EXPECT_EQ(clipboard->get_text(), "Hello \u00e9 \U0001F600\nsecond line");
}

TEST(X11Clipboard, ReadsAnotherApplicationsText) {
  auto clipboard = x11_clipboard();
  xclip_in("from xclip \u00fc");
  EXPECT_EQ(clipboard->get_text(), "from xclip \u00fc");
  xclip_in("latin \xfc", "STRING");
  EXPECT_EQ(clipboard->get_text(), "latin \u00fc");
}

TEST(X11Clipboard, ReadsLargeTextSentInPieces) {
  // Well above what xclip sends in one piece, so it uses the INCR protocol.
  const std::string path = temp_path("quillora-clipboard-large.txt");
  std::string large;
  for (int i = 0; large.size() < 3'000'000; ++i) large += "line " + std::to_string(i) + " \u00e9\n";
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  fwrite(large.data(), 1, large.size(), file);
  fclose(file);
  xclip_in_file(path);
  auto clipboard = x11_clipboard();
  EXPECT_EQ(clipboard->get_text(), large);
  // And it can be put back as a whole.
  clipboard->set_text(large);
  EXPECT_EQ(xclip_out().size(), large.size());
  std::remove(path.c_str());
}

TEST(X11Clipboard, EmptyTextEmptiesTheClipboard) {
  auto clipboard = x11_clipboard();
  xclip_in("something");
  clipboard->set_text("");
  EXPECT_EQ(clipboard->get_text(), "");
  int status = 0;
  run_command("xclip -o -selection clipboard 2>/dev/null", &status);
  EXPECT_NE(status, 0) << "the clipboard still has an owner";
}

TEST(X11Clipboard, AClipboardWithoutTextReadsAsEmpty) {
  auto clipboard = x11_clipboard();
  xclip_in("not really a picture", "image/png");
  EXPECT_EQ(clipboard->get_text(), "");
}

TEST(X11Clipboard, TextStopsAtANul) {
  auto clipboard = x11_clipboard();
  clipboard->set_text(std::string("before\0after", 12));
  EXPECT_EQ(xclip_out(), "before");
}

TEST(X11Clipboard, AnOwnerThatNeverAnswersIsAnError) {
  // A client that owns the clipboard and then stops reading its connection.
  const std::string pid = xclip_in("frozen");
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(run("kill -STOP " + pid), 0);
  auto clipboard = x11_clipboard();
  EXPECT_THROW(clipboard->get_text(), ClipboardError);
  run("kill -CONT " + pid);
  // The clipboard thread is still serving afterwards.
  clipboard->set_text("after");
  EXPECT_EQ(xclip_out(), "after");
}

// Another client that reads the clipboard's text as applications do, into a property it names
// (Chromium reads into CHROME_SELECTION).
class Reader {
 public:
  explicit Reader(const char* property) : _display(XOpenDisplay(nullptr)) {
    _window = XCreateSimpleWindow(_display, DefaultRootWindow(_display), 0, 0, 1, 1, 0, 0, 0);
    _property = XInternAtom(_display, property, False);
  }
  ~Reader() { XCloseDisplay(_display); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The id the clipboard knows its requests by.
  std::uint64_t application() const { return x11::client_of(_display, _window); }

  std::string read() { return convert("UTF8_STRING"); }
  // Asks which formats the clipboard holds, `times` times (as Chromium asks before it reads).
  void ask_formats(int times) {
    for (int i = 0; i < times; ++i) convert("TARGETS");
  }

 private:
  std::string convert(const char* target) {
    XConvertSelection(_display, XInternAtom(_display, "CLIPBOARD", False), XInternAtom(_display, target, False),
                      _property, _window, CurrentTime);
    XEvent event;
    do XNextEvent(_display, &event);
    while (event.type != SelectionNotify);
    if (event.xselection.property == None) return "(refused)";
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(_display, _window, _property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                       &after, &data);
    std::string text(data && type != XA_ATOM ? reinterpret_cast<char*>(data) : "", type != XA_ATOM ? count : 0);
    if (data) XFree(data);
    return text;
  }

  Display* _display;
  Window _window;
  Atom _property;
};

// Chromium's browser reads the text as soon as Ctrl+V comes, when it takes the key for its paste
// shortcut; the read that pastes is its page's, once the page has handled the key, after it asked
// which formats the clipboard holds for each one it could paste. Any other application's first
// read is its paste.
TEST(X11Clipboard, TheReadThatPastesIsAChromiumPagesRead) {
  struct Step {
    int format_questions;
    bool pastes;
  };
  struct Case {
    const char* name;
    const char* property;
    std::vector<Step> reads;
  };
  auto clipboard = x11_clipboard();
  for (const Case& c : {Case{"GTK", "GDK_SELECTION", {{0, true}}},
                        Case{"Chromium's browser, then its page", "CHROME_SELECTION", {{1, false}, {9, true}}},
                        Case{"a Chromium page alone", "CHROME_SELECTION", {{9, true}}}}) {
    SCOPED_TRACE(c.name);
    Reader reader(c.property);
    clipboard->set_text("dictated");
    clipboard->expect_paste_by(reader.application());
    EXPECT_FALSE(clipboard->asked());
    for (const Step& step : c.reads) {
      reader.ask_formats(step.format_questions);
      EXPECT_EQ(reader.read(), "dictated");
      EXPECT_TRUE(test::wait_until([&] { return clipboard->asked(); }));
      EXPECT_EQ(clipboard->wait_until_taken(step.pastes ? std::chrono::seconds(30) : std::chrono::milliseconds(300)),
                step.pastes);
    }
  }
}

// A paste that has not read the text when the call gave up: the text stays offered to it and the
// user's text comes back once it has read it, once the time is up, or at once when the clipboard
// is used again; not at all when another client took the clipboard meanwhile.
TEST(X11Clipboard, TheUsersTextComesBackOnlyAfterALatePaste) {
  auto clipboard = x11_clipboard();
  Reader page("CHROME_SELECTION");
  const auto offer = [&](std::chrono::milliseconds limit) {
    clipboard->set_text("dictated");
    clipboard->expect_paste_by(page.application());
    EXPECT_EQ(page.read(), "dictated");  // the browser's own read
    clipboard->restore_after_paste("the user's text", limit);
  };
  // The late read pastes the transcription, then the user's text is back.
  offer(std::chrono::seconds(60));
  EXPECT_EQ(xclip_out(), "dictated");
  page.ask_formats(9);
  EXPECT_EQ(page.read(), "dictated");
  EXPECT_TRUE(test::wait_until([] { return xclip_out() == "the user's text"; }));
  // No read by the limit.
  offer(std::chrono::milliseconds(300));
  EXPECT_TRUE(test::wait_until([] { return xclip_out() == "the user's text"; }));
  // Used again before: the user's text first.
  offer(std::chrono::seconds(60));
  EXPECT_EQ(clipboard->get_text(), "the user's text");
  // Another application copied meanwhile: its text stays.
  offer(std::chrono::milliseconds(300));
  xclip_in("copied since");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(xclip_out(), "copied since");
}

// A process that ends while the text is still offered for a late paste ends normally: the offer
// ends with it, and no thread stays behind. The process is this test program started again
// (a forked copy would share this process's clipboard thread without having it).
TEST(X11Clipboard, AProcessEndsWhileATextIsOfferedForALatePaste) {
  if (std::getenv("QUILLORA_TEST_LATE_OFFER")) {
    auto clipboard = x11_clipboard();
    clipboard->set_text("dictated");
    clipboard->expect_paste_by(0);
    clipboard->restore_after_paste("the user's text", std::chrono::seconds(60));
    std::exit(0);
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("QUILLORA_TEST_LATE_OFFER", "1", 1);
    execl("/proc/self/exe", "clipboard_test", "--gtest_filter=X11Clipboard.AProcessEndsWhileATextIsOfferedForALatePaste",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (!test::wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(20))) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    FAIL() << "the process did not end";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace quillora
