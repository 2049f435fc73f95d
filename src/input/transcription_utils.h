#pragma once

// Putting finished text into whichever application has the keyboard focus: by a clipboard paste
// (the user's clipboard text is saved first and put back afterwards) or by simulated typing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/clipboard.h"
#include "platform/synthetic_input.h"

namespace quillora {

// The virtual keys the controller sends besides characters (Windows codes, as the keys are named).
enum class VirtualKey : int { VK_TAB = 0x09, VK_RETURN = 0x0D, VK_CONTROL = 0x11 };

// A key: a virtual key or one character.
using Key = std::variant<VirtualKey, char32_t>;

// Sends key events; one lives for one call of type_text or paste_text.
class KeyboardController {
 public:
  explicit KeyboardController(std::unique_ptr<SyntheticInput> input);
  void press(Key key);
  void release(Key key);
  // Ctrl+V, with the V key at its place on a US keyboard when `at_position` (see
  // SyntheticInput::press_at_position); false, sending nothing, when there is no such other key.
  bool press_paste_shortcut(bool at_position = false);
  // See SyntheticInput.
  bool keys_handled(std::chrono::milliseconds timeout) { return _input->keys_handled(timeout); }
  std::uint64_t focused_application() { return _input->focused_application(); }
  // LF and CR are Enter, a tab is Tab, every other character its own key: press, then release,
  // then a pause of `pause` when it is not zero. Throws SyntheticInputError, also afterwards when
  // the text may have arrived changed.
  void type(std::u32string_view text, std::chrono::duration<double> pause = std::chrono::duration<double>::zero());

 private:
  std::unique_ptr<SyntheticInput> _input;
};

using KeyboardControllerFactory = std::function<std::unique_ptr<KeyboardController>()>;

struct ClipboardDeps {
  std::function<std::string()> get_clipboard_text;
  std::function<void(const std::string&)> set_clipboard_text;
  // See Clipboard: which application a paste is expected from, whether it read the text for its
  // paste or asked for it at all, and the user's text put back once a late paste has read it.
  std::function<void(std::uint64_t)> expect_paste_by;
  std::function<bool(std::chrono::milliseconds)> wait_until_taken;
  std::function<bool()> asked;
  std::function<void(const std::string&, std::chrono::milliseconds)> restore_after_paste;
  KeyboardControllerFactory make_controller;
};

// Types the text at the cursor. False for an empty or white-space-only text and on any failure
// (a key event the display server refused included).
bool type_text(std::string_view text, double typing_delay = 0.0, bool replace_newlines = true);
// Pastes the text through the clipboard; falls back to typing when the paste fails.
bool paste_text(std::string_view text, bool replace_newlines = false);

// The clipboard's text ("" when it holds none); throws ClipboardError.
std::string get_clipboard_text();
// Throws ClipboardError when the clipboard did not take the text.
void set_clipboard_text(const std::string& text);

std::string _get_foreground_window_title();
KeyboardControllerFactory _import_keyboard_deps();
ClipboardDeps _import_clipboard_deps();

// Runs of CR/LF become one space, then white space is stripped from both ends.
std::string collapse_newlines(std::string_view text);

// The desktop facilities text insertion uses; tests put fakes and short waits in.
struct TextInsertionPlatform {
  std::function<std::unique_ptr<SyntheticInput>()> make_input;  // throws SyntheticInputUnavailable
  std::function<std::shared_ptr<Clipboard>()> clipboard;        // throws ClipboardUnavailable
  std::function<std::string()> window_title;                    // "" for none; throws on error
  // After Ctrl+V, how long the application may take to read the text for its paste before the
  // paste counts as failed; the text then stays on the clipboard for a late paste for at most
  // `late_paste_limit` before the user's text is put back.
  std::chrono::milliseconds paste_limit{5000};
  std::chrono::milliseconds late_paste_limit{30000};
};
TextInsertionPlatform default_text_insertion_platform();
void set_text_insertion_platform(TextInsertionPlatform platform);

}  // namespace quillora
