#pragma once

// Putting finished text into whichever application has the keyboard focus: by a clipboard paste
// (the user's clipboard text is saved first and put back afterwards) or by simulated typing.

#include <chrono>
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
  // LF and CR are Enter, a tab is Tab, every other character its own key: press, then release.
  void type(std::u32string_view text);

 private:
  std::unique_ptr<SyntheticInput> _input;
};

using KeyboardControllerFactory = std::function<std::unique_ptr<KeyboardController>()>;

struct ClipboardDeps {
  std::function<std::string()> get_clipboard_text;
  std::function<void(const std::string&)> set_clipboard_text;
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
  std::chrono::milliseconds paste_settle{500};  // after Ctrl+V, before the clipboard is restored
};
TextInsertionPlatform default_text_insertion_platform();
void set_text_insertion_platform(TextInsertionPlatform platform);

}  // namespace quillora
