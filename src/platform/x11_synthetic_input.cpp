// Synthetic keys through XTEST. A character without a key in the layout is typed through a spare
// key code (one without symbols) that is remapped to it.
//
// An application translates a key event with the mapping it holds when it handles the event, which
// may be long after the event was sent (a busy or stopped application), and it then fetches the
// mapping as it is by that time. So a spare keeps its character as long as events typed through
// it may be unread: it is given another character only when every spare is taken, and only once
// the focused application has shown that it read what was sent; the spares are emptied again when
// the process ends. Which client holds which spare is recorded on the server (x11_spare_registry),
// so the spares of a client that could not empty them are taken back by the next one.

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/injected_key_log.h"
#include "platform/synthetic_input.h"
#include "platform/x11_focus_ping.h"
#include "platform/x11_spare_registry.h"
#include "platform/x11_support.h"

namespace quillora {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kRemapSettle{10};
// An application that has not promised to answer pings may never answer, so a spare it may still
// need is remapped once it has had this long without new key events (or has answered after all).
constexpr std::chrono::milliseconds kUnpromisedReadDelay{1000};
// At exit the spares are emptied only if the focused application reads its keys within this.
constexpr std::chrono::milliseconds kExitReadTimeout{2000};

KeySym keysym_of(char32_t character) {
  if (character == U'\t') return XK_Tab;
  if (character == U'\n' || character == U'\r') return XK_Return;
  if ((character >= 0x20 && character <= 0x7e) || (character >= 0xa0 && character <= 0xff)) {
    return character;
  }
  if (character > 0x10ffff || (character >= 0xd800 && character <= 0xdfff)) return NoSymbol;
  return 0x01000000 | character;
}

struct Spare {
  unsigned keycode;
  KeySym keysym;
  std::uint64_t last_event;  // number of the last key event sent through it
};

// The spare key codes this process has remapped, shared by every instance: they stay spares
// (never taken for layout keys) and a character already on one is typed without a new remap.
// Its own connection maps them, and stays open until they are emptied: emptying them at exit needs
// no new connection, and a server that had all its other clients leave does not reset meanwhile.
struct SparePool {
  std::mutex mutex;
  x11::DisplayPtr display;
  x11::SpareRegistry registry;  // shared with the other clients of the server
  std::list<Spare> recent;  // least recently used first
  std::uint64_t events = 0;  // key events sent through spares so far
  std::uint64_t read = 0;    // how many of them the focused application has read, as far as known
  Clock::time_point last_event_time;
  bool exit_handler_registered = false;

  Spare* find(unsigned keycode) {
    auto it = std::find_if(recent.begin(), recent.end(),
                           [&](const Spare& spare) { return spare.keycode == keycode; });
    return it == recent.end() ? nullptr : &*it;
  }

  // Spares mapped on another server than `display_name` are forgotten (only tests switch servers).
  void keep_to_server(const std::string& display_name) {
    if (!display || display_name == DisplayString(display.get())) return;
    recent.clear();
    display.reset();
  }

  void connect(const std::string& display_name) {
    if (display) return;
    display = x11::open_display(display_name);
    // A server that goes away must not end the process from here (Xlib's default does).
    XSetIOErrorExitHandler(display.get(), [](Display*, void*) {}, nullptr);
    registry.set_owner_connection(display.get());
  }
};

SparePool& spare_pool() {
  static SparePool* pool = new SparePool();
  return *pool;
}

// Waits until the focused application has read every key event sent through the spares so far;
// false when an application that promised to answer does not within `timeout`.
bool wait_until_read(SparePool& pool, std::chrono::milliseconds timeout) {
  const std::uint64_t sent = pool.events;
  if (pool.read >= sent) return true;
  Display* display = pool.display.get();
  const std::optional<x11::FocusedApplication> target = x11::focused_application(display);
  if (target && target->promises_answer) {
    if (!x11::ping_answered(display, target->window, Clock::now() + timeout)) return false;
  } else {
    // No promise: an early answer (Tk answers without listing the protocol) still shows it.
    const auto quiet = pool.last_event_time + kUnpromisedReadDelay;
    if (!target || !x11::ping_answered(display, target->window, quiet)) {
      std::this_thread::sleep_until(quiet);
    }
  }
  pool.read = sent;
  return true;
}

class X11SyntheticInput final : public SyntheticInput {
 public:
  explicit X11SyntheticInput(std::chrono::milliseconds read_timeout) : _read_timeout(read_timeout) {
    try {
      _display = x11::open_display();
    } catch (const std::exception& error) {
      throw SyntheticInputUnavailable(error.what());
    }
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(_display.get(), &event_base, &error_base, &major, &minor)) {
      throw SyntheticInputUnavailable("the X server has no XTEST extension");
    }
    XDisplayKeycodes(_display.get(), &_min_keycode, &_max_keycode);
    load_mapping();
  }

  void press(SpecialKey key) override { send(special_keycode(key), true); }
  void release(SpecialKey key) override { send(special_keycode(key), false); }
  void press(char32_t character) override { send_character(character, true); }
  void release(char32_t character) override { send_character(character, false); }

  void send(unsigned keycode, bool press) {
    InjectedKeyLog::instance().record(keycode, press);
    x11::ErrorTrap trap(_display.get());
    if (!XTestFakeKeyEvent(_display.get(), keycode, press ? True : False, CurrentTime)) {
      throw SyntheticInputError("the X server did not take the key event");
    }
    const std::string error = trap.sync_and_check();
    if (!error.empty()) throw SyntheticInputError("the X server refused the key event: " + error);
  }

 private:
  void send_character(char32_t character, bool press) {
    const unsigned keycode = keycode_for(character, press);
    send(keycode, press);
    SparePool& pool = spare_pool();
    std::lock_guard lock(pool.mutex);
    if (Spare* spare = pool.find(keycode)) {
      spare->last_event = ++pool.events;
      pool.last_event_time = Clock::now();
    }
  }

  void load_mapping() {
    SparePool& pool = spare_pool();
    std::lock_guard lock(pool.mutex);
    pool.keep_to_server(DisplayString(_display.get()));
    // Spares of clients that ended without emptying them are free again before the mapping is read.
    const std::set<unsigned> held_by_others = pool.registry.reclaim(_display.get());
    const int count = _max_keycode - _min_keycode + 1;
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(_display.get(), static_cast<KeyCode>(_min_keycode), count,
                                       &per_code);
    if (!syms) throw SyntheticInputUnavailable("cannot read the keyboard mapping");
    std::vector<bool> modifier(256, false);
    if (XModifierKeymap* mods = XGetModifierMapping(_display.get())) {
      for (int i = 0; i < 8 * mods->max_keypermod; ++i) modifier[mods->modifiermap[i]] = true;
      XFreeModifiermap(mods);
    }
    // What a key types without modifiers depends on the active layout group (us,ru with Russian
    // active gives Cyrillic letters on the Latin keys).
    int group = 0;
    XkbStateRec state{};
    if (XkbGetState(_display.get(), XkbUseCoreKbd, &state) == Success) group = state.group;
    XkbDescPtr xkb = XkbGetMap(_display.get(), XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    _plain.clear();
    _spares.clear();
    for (int i = 0; i < count; ++i) {
      const unsigned keycode = static_cast<unsigned>(_min_keycode + i);
      if (held_by_others.count(keycode)) continue;
      const KeySym* row = syms + static_cast<long>(i) * per_code;
      const bool empty = std::all_of(row, row + per_code, [](KeySym s) { return s == NoSymbol; });
      const Spare* spare = pool.find(keycode);
      if (spare && spare->keysym != row[0]) {
        // A new keymap was loaded (setxkbmap): what we mapped there is gone, and a key code that
        // now has symbols is no longer ours to remap.
        std::erase_if(pool.recent, [&](const Spare& entry) { return entry.keycode == keycode; });
        spare = nullptr;
      }
      if (empty || spare) {
        if (!modifier[keycode]) _spares.push_back(keycode);
        continue;
      }
      KeySym plain = row[0];
      if (xkb && xkb->map) {
        const int groups = XkbKeyNumGroups(xkb, keycode);
        // Groups beyond a key's own wrap around, as the server does by default.
        plain = groups > 0 ? XkbKeySymEntry(xkb, keycode, 0, group % groups) : NoSymbol;
      }
      // Only the symbol a key gives without modifiers counts: a Shift would have to be sent.
      if (plain != NoSymbol && !_plain.count(plain)) _plain[plain] = keycode;
    }
    if (xkb) XkbFreeKeyboard(xkb, 0, True);
    XFree(syms);
  }

  unsigned special_keycode(SpecialKey key) {
    const KeySym keysym = key == SpecialKey::Control ? XK_Control_L
                          : key == SpecialKey::Return ? XK_Return
                                                      : XK_Tab;
    const KeyCode keycode = XKeysymToKeycode(_display.get(), keysym);
    if (!keycode) throw SyntheticInputError("the keyboard has no key for " +
                                            std::string(XKeysymToString(keysym)));
    return keycode;
  }

  unsigned keycode_for(char32_t character, bool press) {
    const KeySym keysym = keysym_of(character);
    if (keysym == NoSymbol) throw SyntheticInputError("cannot type a character outside Unicode");
    if (auto it = _plain.find(keysym); it != _plain.end()) return it->second;
    SparePool& pool = spare_pool();
    std::lock_guard lock(pool.mutex);
    // A spare already mapped to this character is used again as it is (the release always is).
    for (auto it = pool.recent.begin(); it != pool.recent.end(); ++it) {
      if (it->keysym == keysym) {
        pool.recent.splice(pool.recent.end(), pool.recent, it);
        return it->keycode;
      }
    }
    if (!press) throw SyntheticInputError("release of a character that was not pressed");
    pool.connect(DisplayString(_display.get()));
    unsigned keycode = 0;
    for (unsigned spare : _spares) {
      // Another client may have taken a spare since the mapping was loaded.
      if (!pool.find(spare) && pool.registry.map(spare, keysym)) {
        keycode = spare;
        break;
      }
    }
    if (!keycode) {
      if (pool.recent.empty()) {
        throw SyntheticInputError("the keyboard has no spare key code to type with");
      }
      // The least recently used spare, once the keys typed through it have been read.
      if (pool.recent.front().last_event > pool.read && !wait_until_read(pool, _read_timeout)) {
        throw SyntheticInputError(
            "the application with the keyboard focus has not read the keys typed so far");
      }
      keycode = pool.recent.front().keycode;
      pool.recent.pop_front();
      if (!pool.registry.map(keycode, keysym)) {
        throw SyntheticInputError("the keyboard has no spare key code to type with");
      }
    }
    pool.recent.push_back({keycode, keysym, 0});
    if (!pool.exit_handler_registered) {
      pool.exit_handler_registered = true;
      std::atexit(release_spare_key_codes);
    }
    // Clients re-read the mapping when they handle the change notice, which may be after further
    // changes; a short pause lets them catch up before the key arrives.
    // Without it, under Xvfb with Tk, about one remapped character in three was lost.
    std::this_thread::sleep_for(kRemapSettle);
    return keycode;
  }

  std::chrono::milliseconds _read_timeout;
  x11::DisplayPtr _display;
  int _min_keycode = 8;
  int _max_keycode = 255;
  std::map<KeySym, unsigned> _plain;
  std::vector<unsigned> _spares;
};

}  // namespace

std::unique_ptr<SyntheticInput> make_x11_synthetic_input(std::chrono::milliseconds read_timeout) {
  return std::make_unique<X11SyntheticInput>(read_timeout);
}

void release_spare_key_codes() {
  SparePool& pool = spare_pool();
  std::lock_guard lock(pool.mutex);
  if (pool.recent.empty() || !pool.display) return;
  pollfd connection{ConnectionNumber(pool.display.get()), POLLIN, 0};
  if (poll(&connection, 1, 0) > 0 && (connection.revents & (POLLHUP | POLLERR))) return;  // server gone
  if (!wait_until_read(pool, kExitReadTimeout)) return;
  std::vector<std::pair<unsigned, KeySym>> spares;
  for (const Spare& spare : pool.recent) spares.emplace_back(spare.keycode, spare.keysym);
  if (pool.registry.empty(spares)) pool.recent.clear();
}

void send_raw_keycode_for_testing(SyntheticInput& input, unsigned keycode, bool press) {
  auto* x11_input = dynamic_cast<X11SyntheticInput*>(&input);
  if (!x11_input) throw SyntheticInputError("not an X11 synthetic input");
  x11_input->send(keycode, press);
}

}  // namespace quillora
