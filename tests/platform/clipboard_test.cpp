#include <gtest/gtest.h>

#include <string>

#include "platform/clipboard.h"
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

}  // namespace
}  // namespace quillora
