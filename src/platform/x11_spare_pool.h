#pragma once

// The spare key codes this process has mapped to characters, shared by every SyntheticInput of the
// process: a character already on one is typed without a new mapping, and they stay spares (never
// taken for layout keys). Each carries two characters, the second typed with Shift.
//
// An application translates a key event with the mapping it holds when it handles the event, which
// may be long after the event was sent (a busy or starved application), and it fetches the mapping
// as it is by then. So a spare's character is changed only once the application that keys were
// typed into has shown that it handled every key sent so far: it answers a ping, or, when it does
// not answer pings, its process is seen idle with nothing left unread (x11_application_activity).
// Only .cpp files of this folder include it (it pulls in Xlib).

#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/x11_application_activity.h"
#include "platform/x11_focus_ping.h"
#include "platform/x11_keymap.h"
#include "platform/x11_spare_registry.h"
#include "platform/x11_support.h"

namespace quillora::x11 {

struct Spare {
  unsigned keycode;
  SpareSymbols symbols;
  std::array<std::uint64_t, kSpareLevels> last_event{};  // number of the last key event through each level
};

// A character on a spare: its key code and level (see SpareSymbols).
struct SpareStroke {
  unsigned keycode;
  unsigned level;
};

class SparePool {
 public:
  using Clock = std::chrono::steady_clock;

  std::mutex mutex;  // held for every call below

  // The pool's own connection, opened at its first use: a process forked after typing only plain
  // keys must not share it. It stays open until the spares are emptied, so emptying them at exit
  // needs no new connection. Spares mapped on another server are forgotten (only tests switch).
  void connect(const std::string& display_name);
  Display* display() const { return _display.get(); }
  SpareRegistry& registry() { return _registry; }

  // The focused application; looked up again only when the focus moved since the last time.
  std::optional<FocusedApplication> focused_application();

  // Key events sent so far, and how many of them are known to be handled.
  std::uint64_t note_event(unsigned keycode, unsigned level);
  std::uint64_t read() const { return _read; }

  const std::list<Spare>& spares() const { return _spares; }
  std::optional<SpareStroke> find(KeySym keysym) const;
  bool owns(unsigned keycode) const;
  // Whether a key event through this level of the spare may still be unread.
  bool unread(unsigned keycode, unsigned level) const;
  // These key codes now carry these symbols (kNoSymbols: no longer this process's).
  void record(const std::map<unsigned, SpareSymbols>& keys);
  // Whether the application may not have handled the last keymap change yet. One whose Xlib
  // re-reads the keymap while the next change comes forgets that change (Tk then types the
  // spare's old character, or none), so a change waits for the one before to be handled.
  bool remap_unshown() const { return _remap_unshown; }
  // A keymap loaded since put something else on spares that no longer carry their first symbol.
  void forget_lost(XkbDescPtr xkb);

  // Keys are about to go to `target` through spares: it becomes the application that must show it
  // handled them, watched from now on when it does not answer pings.
  void aim_at(const std::optional<FocusedApplication>& target);
  // Waits until the application that keys were typed into through spares has handled every key
  // event sent so far; false when it does not show that by `timeout`, or cannot show it at all.
  bool wait_until_read(std::chrono::milliseconds timeout);
  // Waits until `application` has handled every event sent to it so far (ping, or idle process).
  bool handled(const FocusedApplication& application, Clock::time_point deadline);
  // Whether `application` can show that (it answers pings, or its process is followed).
  bool can_show(const FocusedApplication& application) const;
  // Waits, after a keymap change, until `application` has taken it (as handled), so that it does
  // not translate the next key while it re-reads the keymap. False only when an application that
  // answers pings does not answer by `deadline`; one that does not answer pings is waited for
  // unless it is stopped (it then reads the change with everything else when it goes on), and
  // one whose process is not followed gets a short pause.
  bool took_keymap(const FocusedApplication& application, Clock::time_point deadline);
  // The application keys went to through spares that may be unread.
  const std::optional<FocusedApplication>& keys_target() const { return _keys_target; }

  // At exit: empties the spares once the application read its keys. Never throws.
  void release();

 private:
  void keep_to_server(const std::string& display_name);

  DisplayPtr _display;
  SpareRegistry _registry;  // shared with the other clients of the server
  std::list<Spare> _spares;
  std::uint64_t _events = 0;  // key events sent so far (through any key)
  std::uint64_t _read = 0;    // how many of them the application has handled, as far as known
  bool _remap_unshown = false;
  std::unique_ptr<ApplicationActivity> _watch;
  Window _watched_top_level = None;
  std::optional<FocusedApplication> _keys_target;
  std::optional<FocusedApplication> _focused;  // as last looked up
  bool _exit_handler_registered = false;
};

SparePool& spare_pool();

}  // namespace quillora::x11
