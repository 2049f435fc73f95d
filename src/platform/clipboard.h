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
  // From now on, wait_until_taken counts only the text handed to `application` (an id that
  // SyntheticInput::focused_application gives; 0 for any application).
  virtual void expect_paste_by(std::uint64_t application) = 0;
  // Waits until the application expected has been handed the text of the last set_text since
  // then (it asked for it and the answer went out) and has then asked nothing more for
  // kPasteReadsSettle, or `timeout` passes; true when it was handed the text.
  virtual bool wait_until_taken(std::chrono::milliseconds timeout) = 0;
};

// The CLIPBOARD selection, owned and served by one long-lived thread with its own display
// connection (shared by the whole process). Throws ClipboardUnavailable when there is no display;
// a later call tries again.
std::shared_ptr<Clipboard> x11_clipboard();

// A paste can read the clipboard more than once: Chromium's browser process reads the text as
// soon as Ctrl+V comes, and reads it again for the paste once its page has handled the key, which
// a loaded machine can hold up for most of a second. The text is taken once no request has
// followed the last one for this long.
inline constexpr std::chrono::milliseconds kPasteReadsSettle{1500};

// How long a read waits for another application to hand over its clipboard text.
inline constexpr std::chrono::milliseconds kClipboardReadTimeout{500};

}  // namespace quillora
