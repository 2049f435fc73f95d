#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

namespace quillora {

// One key going down or up anywhere on the desktop, as a global key event source sees it.
struct KeyEvent {
  bool press = false;      // false: release
  unsigned keycode = 0;    // the X key code
  std::uint32_t keysym = 0;  // the key's symbol without modifiers (X keysym of group 1, level 1)
  bool injected = false;   // sent by this process's own synthetic input
  bool repeat = false;     // a press of a key that is already down (keyboard auto-repeat)
  // One of the keyboard's two Alt keys, whatever its symbol: layouts with AltGr (German, French,
  // ...) give the right one ISO_Level3_Shift.
  bool alt_key = false;

  bool is_control() const;    // either Ctrl key
  bool is_alt() const;        // either Alt key, or a key whose symbol is Alt or Meta
  bool is_escape() const;
  // 1 to 35 for F1..F35, else 0.
  int function_key() const;
  // The character the key types without modifiers, lower-cased; 0 when it types none.
  char32_t character() const;
};

class KeyEventSourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Observes every key event of the desktop without taking it away from the focused application.
// Each instance is independent (the hotkey and the Escape listener each run one).
class KeyEventSource {
 public:
  using Handler = std::function<void(const KeyEvent&)>;
  virtual ~KeyEventSource() = default;

  // Begins observing; events are handed to `handler` on the source's own thread. When start
  // returns, observation is in force. Throws KeyEventSourceError when it cannot be set up.
  virtual void start(Handler handler) = 0;
  // Like start, but returns at once: observation is set up on the source's own thread and is in
  // force a moment later (keys pressed before that are not seen). A failure of the set-up is
  // logged there and ends the source; stop() is still safe. A source that sets up instantly
  // may keep this default.
  virtual void start_in_background(Handler handler) { start(std::move(handler)); }
  // Ends observation. When called from another thread it returns only after the source's thread
  // has ended, so the handler is never called afterwards; from within the handler it only asks.
  virtual void stop() = 0;
};

using KeyEventSourceFactory = std::function<std::unique_ptr<KeyEventSource>()>;

// XRecord on private display connections.
std::unique_ptr<KeyEventSource> make_x11_key_event_source();

// Lower-cased key symbol for a character, as KeyEvent::keysym would carry it (0 for none).
std::uint32_t keysym_for_character(char32_t character);

}  // namespace quillora
