#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace quillora {

// The few named keys the client sends besides characters.
enum class SpecialKey { Control, Return, Tab };

// A key event that could not be sent or that the display server refused.
class SyntheticInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The synthetic key facility itself is not there (no display, no XTEST).
class SyntheticInputUnavailable : public SyntheticInputError {
 public:
  using SyntheticInputError::SyntheticInputError;
};

// Sends key events to whichever window has the keyboard focus. Each call returns once the server
// has processed the event; a refused event throws SyntheticInputError.
class SyntheticInput {
 public:
  virtual ~SyntheticInput() = default;
  virtual void press(SpecialKey key) = 0;
  virtual void release(SpecialKey key) = 0;
  // Any Unicode character. One the keyboard layout produces without modifiers is its key;
  // any other goes through a spare key code mapped to it for the stroke.
  // While Control is held, a character is the key a person presses for the shortcut: the key that
  // carries it in one of the layout's groups (the V key of Ctrl+V under a Cyrillic layout too).
  virtual void press(char32_t character) = 0;
  virtual void release(char32_t character) = 0;
  // A press and its release, sent together: the server repeats a key held for longer than its
  // repeat delay, so a release that follows its press only when this process runs again could
  // come too late on a busy machine.
  virtual void tap(SpecialKey key) {
    press(key);
    release(key);
  }
  virtual void tap(char32_t character) {
    press(character);
    release(character);
  }
  // The text about to be typed, from the character pressed next on; lets characters the layout
  // lacks be given keys many at a time. Valid until the next call (an empty text ends it).
  virtual void look_ahead(std::u32string_view /*upcoming*/) {}
  // Throws SyntheticInputError when characters typed so far may have reached the application as
  // other characters: the keyboard layout was replaced before the application read them.
  virtual void check_typed() {}
  // A shortcut character that no group of the layout has is pressed on a spare key code, which
  // applications that read shortcuts by key position ignore. This presses instead the key at the
  // character's place on a US keyboard; false, pressing nothing, when the last press of the
  // character was no such spare or there is no such key.
  virtual bool press_at_position(char32_t /*character*/) { return false; }
  // Waits until the application with the keyboard focus has shown that it handled every event
  // sent to it so far by answering a ping; false when it has not by `timeout` or does not answer
  // pings.
  virtual bool keys_handled(std::chrono::milliseconds /*timeout*/) { return false; }
  // An id of the application with the keyboard focus, as the clipboard knows its requests; 0
  // when unknown.
  virtual std::uint64_t focused_application() { return 0; }
};

// How long typing waits, before it gives a spare key code another character, for the application
// with the keyboard focus to show that it read the keys typed so far (it answers a ping, or its
// process is seen idle with nothing left unread); past it the key event fails.
inline constexpr std::chrono::milliseconds kTargetReadTimeout{10000};

// XTEST on a private display connection. Throws SyntheticInputUnavailable.
std::unique_ptr<SyntheticInput> make_x11_synthetic_input(
    std::chrono::milliseconds read_timeout = kTargetReadTimeout);

// Empties the spare key codes this process has remapped, once the focused application has read
// the keys typed through them; left as they are when it does not. Never throws. Runs at a normal
// exit by itself; a process that ends with _exit calls it first.
void release_spare_key_codes();

// Sends one raw key code through the same checked path as every other event (tests use it to
// provoke a refusal with a key code the server does not have).
void send_raw_keycode_for_testing(SyntheticInput& input, unsigned keycode, bool press);

}  // namespace quillora
