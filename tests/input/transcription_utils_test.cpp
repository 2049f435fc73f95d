// Text insertion's logic against fake key and clipboard facilities.

#include "input/transcription_utils.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "support/log_capture.h"

namespace quillora {
namespace {

struct Event {
  bool press;
  std::optional<SpecialKey> special;
  char32_t character = 0;
  bool operator==(const Event&) const = default;
};

Event down(SpecialKey key) { return {true, key, 0}; }
Event up(SpecialKey key) { return {false, key, 0}; }
Event down(char32_t c) { return {true, std::nullopt, c}; }
Event up(char32_t c) { return {false, std::nullopt, c}; }

// What the fakes saw, shared by all instances of one test.
struct Desk {
  std::vector<Event> events;
  std::function<bool(const Event&)> refuse;  // events the "server" refuses
  int inputs_made = 0;
  bool keyboard_missing = false;

  std::optional<std::string> clipboard = std::string("user text");
  bool clipboard_missing = false;
  bool fail_get = false;
  int fail_set_from = -1;  // the n-th set (0-based) and later ones fail
  int sets = 0;
  std::vector<std::string> clipboard_history;
  bool paste_taken = true;  // the application reads the pasted text for its paste
  bool paste_asked = false;  // it asked for the text (without the read that pastes, when not taken)
  bool keys_handled = false;  // it shows that it handled the Ctrl+V
  std::optional<std::string> late_restore;  // the text given back once the paste read ours
  std::chrono::milliseconds late_limit{0};
  std::function<std::string()> title = [] { return std::string("Editor"); };
};

class FakeInput : public SyntheticInput {
 public:
  explicit FakeInput(Desk& desk) : _desk(desk) {}
  void press(SpecialKey key) override { send(down(key)); }
  void release(SpecialKey key) override { send(up(key)); }
  void press(char32_t c) override { send(down(c)); }
  void release(char32_t c) override { send(up(c)); }
  bool keys_handled(std::chrono::milliseconds) override { return _desk.keys_handled; }

 private:
  void send(const Event& event) {
    if (_desk.refuse && _desk.refuse(event)) throw SyntheticInputError("the X server refused the key event: BadValue");
    _desk.events.push_back(event);
  }
  Desk& _desk;
};

class FakeClipboard : public Clipboard {
 public:
  explicit FakeClipboard(Desk& desk) : _desk(desk) {}
  std::string get_text() override {
    if (_desk.fail_get) throw ClipboardError("the clipboard owner did not answer in time");
    return _desk.clipboard.value_or("");
  }
  void set_text(const std::string& text) override {
    if (_desk.fail_set_from >= 0 && _desk.sets++ >= _desk.fail_set_from) {
      throw ClipboardError("the X server did not hand over the clipboard");
    }
    _desk.clipboard = text;
    _desk.clipboard_history.push_back(text);
  }
  void expect_paste_by(std::uint64_t) override {}
  bool wait_until_taken(std::chrono::milliseconds) override { return _desk.paste_taken; }
  bool asked() override { return _desk.paste_taken || _desk.paste_asked; }
  // The user's text comes back at the read that pastes, or (not seen here) a late one.
  void restore_after_paste(const std::string& backup, std::chrono::milliseconds limit) override {
    if (_desk.fail_set_from >= 0 && _desk.sets++ >= _desk.fail_set_from) {
      throw ClipboardError("the clipboard connection was lost");
    }
    _desk.late_restore = backup;
    _desk.late_limit = limit;
    if (_desk.paste_taken) {
      _desk.clipboard = backup;
      _desk.clipboard_history.push_back(backup);
    }
  }

 private:
  Desk& _desk;
};

class TextInsertion : public ::testing::Test {
 protected:
  void SetUp() override {
    TextInsertionPlatform platform;
    platform.make_input = [this]() -> std::unique_ptr<SyntheticInput> {
      if (desk.keyboard_missing) throw SyntheticInputUnavailable("the X server has no XTEST extension");
      ++desk.inputs_made;
      return std::make_unique<FakeInput>(desk);
    };
    platform.clipboard = [this]() -> std::shared_ptr<Clipboard> {
      if (desk.clipboard_missing) throw ClipboardUnavailable("no X display");
      return std::make_shared<FakeClipboard>(desk);
    };
    platform.window_title = [this] { return desk.title(); };
    set_text_insertion_platform(platform);
  }
  void TearDown() override { set_text_insertion_platform(default_text_insertion_platform()); }

  std::vector<Event> typed(std::u32string_view text) {
    std::vector<Event> events;
    for (char32_t c : text) {
      events.push_back(down(c));
      events.push_back(up(c));
    }
    return events;
  }

  Desk desk;
  test::LogCapture log{"utils.transcription_utils"};
};

TEST(NewlineCollapse, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"Hello\r\n\r\nworld\n", "Hello world"}, Case{"a\rb\nc", "a b c"},
                        Case{"tab\tstays", "tab\tstays"}, Case{"line\u2028sep", "line\u2028sep"},
                        Case{"\u3000 padded \u00a0", "padded"}, Case{"\n\n", ""},
                        Case{"x\n \ny", "x   y"}}) {
    EXPECT_EQ(collapse_newlines(c.in), c.out) << c.in;
  }
}

TEST_F(TextInsertion, BlankTextIsRefusedWithoutTouchingAnything) {
  for (const char* blank : {"", "   ", " \r\n\t ", "\u3000"}) {
    EXPECT_FALSE(type_text(blank));
    EXPECT_FALSE(paste_text(blank));
  }
  EXPECT_EQ(log.count_prefix(spdlog::level::warn, "\u26a0\ufe0f Type Text: Empty or whitespace-only text, skipping typing"), 4u);
  EXPECT_EQ(log.count_prefix(spdlog::level::warn, "\u26a0\ufe0f Paste Text: Empty text, skipping"), 4u);
  EXPECT_EQ(desk.inputs_made, 0);
  EXPECT_TRUE(desk.events.empty());
  EXPECT_TRUE(desk.clipboard_history.empty());
}

TEST_F(TextInsertion, TypingSendsEachCharacterAndNamedKeys) {
  EXPECT_TRUE(type_text("a\tB\r\n\u00e9\U0001F600", 0.0, false));
  std::vector<Event> expected = {down(U'a'), up(U'a'),
                                 down(SpecialKey::Tab), up(SpecialKey::Tab),
                                 down(U'B'), up(U'B'),
                                 down(SpecialKey::Return), up(SpecialKey::Return),
                                 down(SpecialKey::Return), up(SpecialKey::Return),
                                 down(U'\u00e9'), up(U'\u00e9'),
                                 down(U'\U0001F600'), up(U'\U0001F600')};
  EXPECT_EQ(desk.events, expected);
  EXPECT_TRUE(log.has(spdlog::level::info, "\u2328\ufe0f Type Text: Typing 7 characters at cursor position"));
}

TEST_F(TextInsertion, TypingByDefaultNeverPressesEnter) {
  EXPECT_TRUE(type_text("Hello\r\n\r\nworld\n"));
  EXPECT_EQ(desk.events, typed(U"Hello world"));
  EXPECT_TRUE(log.has(spdlog::level::info, "\u2328\ufe0f Type Text: Typing 11 characters at cursor position"));
}

TEST_F(TextInsertion, ARefusedKeyEventFailsTheTyping) {
  desk.refuse = [](const Event& e) { return e.character == U'c'; };
  EXPECT_FALSE(type_text("abcd"));
  EXPECT_EQ(desk.events, typed(U"ab")) << "what was sent before the refusal stays";
  EXPECT_TRUE(log.has(spdlog::level::err, "\u274c Type Text: Failed to type text: the X server refused the key event: BadValue"));
  EXPECT_EQ(log.count_prefix(spdlog::level::info, "\u2705"), 0u);
}

TEST_F(TextInsertion, MissingKeyboardFacility) {
  desk.keyboard_missing = true;
  EXPECT_FALSE(type_text("abc"));
  EXPECT_EQ(log.count_prefix(spdlog::level::err, "\u274c Type Text: Failed to type text: Keyboard control dependencies are missing."), 1u);
  // A later call tries again.
  desk.keyboard_missing = false;
  EXPECT_TRUE(type_text("abc"));
}

TEST_F(TextInsertion, PasteSavesSetsPressesCtrlVAndRestores) {
  EXPECT_TRUE(paste_text("Line one\nline two"));
  const std::vector<Event> ctrl_v = {down(SpecialKey::Control), down(U'v'), up(U'v'), up(SpecialKey::Control)};
  EXPECT_EQ(desk.events, ctrl_v);
  EXPECT_EQ(desk.clipboard_history, (std::vector<std::string>{"Line one\nline two", "user text"}));
  EXPECT_EQ(desk.clipboard, "user text");
  EXPECT_TRUE(log.has(spdlog::level::info, "\U0001F4CB Paste Text: Attempting clipboard paste for 17 characters \u2192 target: \"Editor\""));
  EXPECT_TRUE(log.has(spdlog::level::info, "\u2705 Paste Text: Successfully pasted via clipboard"));
}

// A paste that has not read the text by the limit may still come: it must get the transcription,
// never the user's own text, so the clipboard keeps offering it and puts the user's text back
// only once the late paste has read it (or much later). Nothing is typed, and the call fails.
TEST_F(TextInsertion, APasteThatDoesNotReadTheTextFailsWithoutTypingAndKeepsItOffered) {
  struct Case {
    bool asked;        // a Chromium browser reads before its page pastes
    bool keys_handled;  // it shows that it handled the Ctrl+V
    const char* error;
  };
  for (const Case& c : {Case{false, false, "\u274c Paste Text: No application asked for the text within 5000 ms"},
                        Case{true, false, "\u274c Paste Text: The application did not read the text for its paste within"},
                        Case{true, true, "\u274c Paste Text: The application did not read the text for its paste within"}}) {
    SCOPED_TRACE(c.error);
    desk = Desk{};
    log.clear();
    desk.paste_taken = false;
    desk.paste_asked = c.asked;
    desk.keys_handled = c.keys_handled;
    EXPECT_FALSE(paste_text("Hello"));
    const std::vector<Event> ctrl_v = {down(SpecialKey::Control), down(U'v'), up(U'v'), up(SpecialKey::Control)};
    EXPECT_EQ(desk.events, ctrl_v);  // no typing after it
    EXPECT_EQ(desk.clipboard, "Hello");
    EXPECT_EQ(desk.late_restore, "user text");
    EXPECT_EQ(desk.late_limit, std::chrono::milliseconds(5000 + 30000));
    EXPECT_EQ(log.count_prefix(spdlog::level::err, c.error), 1u) << log.all();
    EXPECT_FALSE(log.has(spdlog::level::info, "\u2705 Paste Text: Successfully pasted via clipboard"));
  }
}

// An application that showed it handled the Ctrl+V without asking for the text will not paste
// later: the user's text goes back at once and the text is typed instead.
TEST_F(TextInsertion, ACtrlVHandledWithoutAskingFallsBackToTyping) {
  desk.paste_taken = false;
  desk.keys_handled = true;
  EXPECT_TRUE(paste_text("Hi"));
  // The V key's place is tried too (there is none other here: Ctrl goes down and up again).
  const std::vector<Event> expected = {down(SpecialKey::Control), down(U'v'), up(U'v'), up(SpecialKey::Control),
                                       down(SpecialKey::Control), up(SpecialKey::Control),
                                       down(U'H'), up(U'H'), down(U'i'), up(U'i')};
  EXPECT_EQ(desk.events, expected);
  EXPECT_EQ(desk.clipboard, "user text");
  EXPECT_TRUE(log.has(spdlog::level::warn, "\u26a0\ufe0f Paste failed (the application took Ctrl+V without asking for the text), falling back to typing"));
}

TEST_F(TextInsertion, PasteCanCollapseLineBreaks) {
  EXPECT_TRUE(paste_text("a\r\nb", true));
  EXPECT_EQ(desk.clipboard_history.front(), "a b");
}

TEST_F(TextInsertion, AnEmptyClipboardIsRestoredAsEmpty) {
  desk.clipboard.reset();
  EXPECT_TRUE(paste_text("text"));
  EXPECT_EQ(desk.clipboard_history, (std::vector<std::string>{"text", ""}));
}

TEST_F(TextInsertion, WindowTitleForms) {
  desk.title = [] { return std::string(); };
  EXPECT_EQ(_get_foreground_window_title(), "(no title)");
  desk.title = []() -> std::string { throw std::runtime_error("gone"); };
  EXPECT_EQ(_get_foreground_window_title(), "(unknown)");
  EXPECT_TRUE(paste_text("x"));
  EXPECT_TRUE(log.has(spdlog::level::info, "\U0001F4CB Paste Text: Attempting clipboard paste for 1 characters \u2192 target: \"(unknown)\""));
}

TEST_F(TextInsertion, BackupFailureStillPastesAndKeepsTheTranscription) {
  desk.fail_get = true;
  EXPECT_TRUE(paste_text("new"));
  EXPECT_TRUE(log.has(spdlog::level::warn, "\u26a0\ufe0f Failed to backup clipboard: the clipboard owner did not answer in time"));
  EXPECT_EQ(desk.clipboard, "new");
  EXPECT_EQ(desk.clipboard_history.size(), 1u);
}

TEST_F(TextInsertion, RefusedClipboardWriteFallsBackToTyping) {
  desk.fail_set_from = 0;
  EXPECT_TRUE(paste_text("Hello\nworld"));
  EXPECT_TRUE(log.has(spdlog::level::warn, "\u26a0\ufe0f Paste failed (the X server did not hand over the clipboard), falling back to typing"));
  EXPECT_EQ(desk.events, typed(U"Hello world"));
  EXPECT_EQ(desk.clipboard, "user text");
}

TEST_F(TextInsertion, RefusedCtrlVReleasesCtrlAndFallsBackToTyping) {
  desk.refuse = [](const Event& e) { return e.press && e.character == U'v'; };
  EXPECT_TRUE(paste_text("xyz"));
  const std::vector<Event> expected = {down(SpecialKey::Control), up(SpecialKey::Control),
                                       down(U'x'), up(U'x'), down(U'y'), up(U'y'), down(U'z'), up(U'z')};
  EXPECT_EQ(desk.events, expected);
  EXPECT_EQ(desk.clipboard, "xyz") << "left as the failing step left it";
}

TEST_F(TextInsertion, RefusedEverythingIsAFailureNotASuccess) {
  desk.refuse = [](const Event&) { return true; };
  EXPECT_FALSE(paste_text("text"));
  EXPECT_EQ(log.count_prefix(spdlog::level::info, "\u2705"), 0u);
  EXPECT_EQ(log.count_prefix(spdlog::level::err, "\u274c Type Text: Failed to type text: the X server refused"), 1u);
}

TEST_F(TextInsertion, RestoreFailureIsOnlyAWarning) {
  desk.fail_set_from = 1;
  EXPECT_TRUE(paste_text("new"));
  EXPECT_TRUE(log.has(spdlog::level::warn, "\u26a0\ufe0f Failed to restore clipboard: the clipboard connection was lost"));
  EXPECT_EQ(desk.clipboard, "new");
}

TEST_F(TextInsertion, MissingClipboardFallsBackToTyping) {
  desk.clipboard_missing = true;
  EXPECT_TRUE(paste_text("ab"));
  EXPECT_EQ(log.count_prefix(spdlog::level::warn, "\u26a0\ufe0f Paste failed (Clipboard control dependencies are missing."), 1u);
  EXPECT_EQ(desk.events, typed(U"ab"));
  desk.keyboard_missing = true;
  EXPECT_FALSE(paste_text("ab"));
}

}  // namespace
}  // namespace quillora
