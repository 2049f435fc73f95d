// Text insertion into a real Tk widget, and the real clipboard seen through xclip.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <thread>

#include "input/transcription_utils.h"
#include "support/log_capture.h"
#include "support/x11/desktop_session.h"
#include "support/x11/tk_text_window.h"
#include "support/x11/x11_test_tools.h"

namespace quillora {
namespace {

using test::run;
using test::run_command;
using test::TkTextWindow;

class InsertionOnX11 : public ::testing::Test {
 protected:
  // The user's clipboard: xclip owns it until someone else takes it.
  static void user_copies(const std::string& text) {
    run("printf '%s' '" + text + "' | xclip -quiet -selection clipboard >/dev/null 2>&1 &");
    test::wait_until([&] { return run_command("xclip -o -selection clipboard 2>/dev/null") == text; });
  }
};

TEST_F(InsertionOnX11, TypesEveryKindOfCharacter) {
  TkTextWindow window(TkTextWindow::Kind::Text);
  const std::string text = "Hello World, caf\u00e9 \U0001F600!\nNext line\tend";
  EXPECT_TRUE(type_text(text, 0.0, false));
  EXPECT_EQ(window.wait_for_contents(text), text);
}

TEST_F(InsertionOnX11, TypingCollapsesLineBreaksByDefault) {
  TkTextWindow window;
  test::LogCapture log("utils.transcription_utils");
  EXPECT_TRUE(type_text("Hello\r\n\r\nworld\n"));
  EXPECT_EQ(window.wait_for_contents("Hello world"), "Hello world");
  EXPECT_TRUE(log.has(spdlog::level::info, "\u2328\ufe0f Type Text: Typing 11 characters at cursor position"));
  EXPECT_TRUE(log.has(spdlog::level::info, "\u2705 Type Text: Successfully typed text"));
}

TEST_F(InsertionOnX11, TypingDelayPausesAfterEachCharacter) {
  TkTextWindow window;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(type_text("abc", 0.05));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(window.wait_for_contents("abc"), "abc");
}

TEST_F(InsertionOnX11, PastePutsTheTextInAndTheUsersClipboardBack) {
  TkTextWindow window(TkTextWindow::Kind::Text, "Editor");
  ASSERT_EQ(run("xdotool set_window --name 'Notes \u00e9t\u00e9' " + window.window_id()), 0);
  user_copies("the users own text");
  test::LogCapture log("utils.transcription_utils");
  const std::string text = "Pasted line one\nline two \u00e9\U0001F680";
  EXPECT_TRUE(paste_text(text));
  EXPECT_EQ(window.wait_for_contents(text), text);
  EXPECT_EQ(run_command("xclip -o -selection clipboard"), "the users own text");
  EXPECT_TRUE(log.has(spdlog::level::info, 
      "\U0001F4CB Paste Text: Attempting clipboard paste for 27 characters \u2192 target: "
      "\"Notes \u00e9t\u00e9\""));
  EXPECT_TRUE(log.has(spdlog::level::debug, "\U0001F4CB Clipboard backup successful"));
  EXPECT_TRUE(log.has(spdlog::level::debug, "\U0001F4CB Transcription copied to clipboard"));
  EXPECT_TRUE(log.has(spdlog::level::debug, "\U0001F4CB Simulated Ctrl+V"));
  EXPECT_TRUE(log.has(spdlog::level::debug, "\U0001F4CB Original clipboard restored"));
  EXPECT_TRUE(log.has(spdlog::level::info, "\u2705 Paste Text: Successfully pasted via clipboard"));
}

TEST_F(InsertionOnX11, PasteWithAnEmptyClipboardLeavesItEmpty) {
  TkTextWindow window;
  set_clipboard_text("");
  EXPECT_TRUE(paste_text("only this"));
  EXPECT_EQ(window.wait_for_contents("only this"), "only this");
  int status = 0;
  EXPECT_EQ(run_command("xclip -o -selection clipboard 2>/dev/null", &status), "");
}

TEST_F(InsertionOnX11, PasteWithCollapsedNewlines) {
  TkTextWindow window;
  user_copies("before");
  EXPECT_TRUE(paste_text("one\ntwo", true));
  EXPECT_EQ(window.wait_for_contents("one two"), "one two");
  EXPECT_EQ(run_command("xclip -o -selection clipboard"), "before");
}

// A target that is busy for a moment reads its keys late, and translates them with the keyboard
// mapping of that later time. Here it is stopped for a second while the text is typed.
class TypingIntoABusyApplication : public ::testing::TestWithParam<test::DesktopOptions> {};

TEST_P(TypingIntoABusyApplication, GetsTheWholeText) {
  test::DesktopSession desktop(GetParam());
  test::ScopedDisplay display(desktop.display());
  TkTextWindow window;
  const std::string text = "Hello World, ABC éà €!";
  bool typed = false;
  // A pause after each character, so that the target stops in the middle of the text.
  std::thread typing([&] { typed = type_text(text, 0.03); });
  ASSERT_TRUE(test::wait_until([&] { return !window.contents().empty(); }));
  ASSERT_EQ(kill(window.pid(), SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  typing.join();
  // Still stopped a while after typing ended, when nothing is typed any more.
  std::this_thread::sleep_until(std::max(stopped + std::chrono::seconds(1),
                                         std::chrono::steady_clock::now() + std::chrono::milliseconds(500)));
  ASSERT_EQ(kill(window.pid(), SIGCONT), 0);
  EXPECT_TRUE(typed);
  EXPECT_EQ(window.wait_for_contents(text), text);
}

INSTANTIATE_TEST_SUITE_P(Desktops, TypingIntoABusyApplication,
                         ::testing::Values(test::DesktopOptions{true, false, "us"},
                                           test::DesktopOptions{true, false, "de"}),
                         [](const auto& info) { return info.param.name(); });

}  // namespace
}  // namespace quillora
