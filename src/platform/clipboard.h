#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace quillora {

class ClipboardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No clipboard can be reached at all (no display).
class ClipboardUnavailable : public ClipboardError {
 public:
  using ClipboardError::ClipboardError;
};

// The desktop clipboard as UTF-8 text.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; empty when it holds none. Throws ClipboardError when the clipboard's
  // owner does not answer in time.
  virtual std::string get_text() = 0;
  // Afterwards the clipboard holds exactly `text` (up to a NUL, if any), or nothing for an empty
  // text. Throws ClipboardError when the display server did not take the change.
  virtual void set_text(const std::string& text) = 0;
  // From now on, wait_until_taken counts only the reads of `application` (an id that
  // SyntheticInput::focused_application gives; 0 for any application).
  virtual void expect_paste_by(std::uint64_t application) = 0;
  // Waits until the application expected has read the text of the last set_text for its paste (it
  // asked for it and the answer went out), or `timeout` passes; true when it did. An application
  // built on Chromium may read the text twice on Ctrl+V: its browser at once (when it takes the
  // key for its paste shortcut), then its page for the paste, once the page has handled the key;
  // only the page's read pastes.
  virtual bool wait_until_taken(std::chrono::milliseconds timeout) = 0;
  // Whether the application expected has asked for the text at all since expect_paste_by.
  virtual bool asked() = 0;
  // Gives `backup` (the user's text) in place of the text of the last set_text once the read that
  // pastes has come (at once when it came already), or once `limit` has passed: until then the text
  // stays offered for a paste that comes late. The clipboard keeps its owner meanwhile (an
  // application built on Chromium drops a paste it is making when the owner changes). Returns at
  // once. Nothing is given back when another client takes the clipboard meanwhile; a later
  // set_text or get_text, and the end of the process, give it back first. Throws ClipboardError
  // when the clipboard is lost.
  virtual void restore_after_paste(const std::string& backup, std::chrono::milliseconds limit) = 0;
};

// The CLIPBOARD selection, owned and served by one long-lived thread with its own display
// connection (shared by the whole process). Throws ClipboardUnavailable when there is no display;
// a later call tries again.
std::shared_ptr<Clipboard> x11_clipboard();

// How long a read waits for another application to hand over its clipboard text.
inline constexpr std::chrono::milliseconds kClipboardReadTimeout{500};

}  // namespace quillora
