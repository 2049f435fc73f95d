// Synthetic keys through XTEST. A character without a key in the layout is typed through a spare
// key code (one without symbols) that is remapped to it.
//
// An application translates a key event with the mapping it holds when it handles the event, which
// may be long after the event was sent (a busy or stopped application), and it then fetches the
// mapping as it is by that time. So a spare keeps its character as long as events typed through
// it may be unread: it is given another character only when every spare is taken, and only once
// the focused application has shown that it handled what was sent (it answers a ping, or, when it
// cannot answer pings, its own requests show it); the spares are emptied again when the process
// ends. Which client holds which spare is recorded on the server (x11_spare_registry), so the
// spares of a client that could not empty them are taken back by the next one.
//
// The layout can change while typing (another keymap loaded, another group chosen): each key is
// looked up under the layout in force when it is pressed.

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
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/logger_service.h"
#include "platform/injected_key_log.h"
#include "platform/synthetic_input.h"
#include "platform/x11_application_activity.h"
#include "platform/x11_focus_ping.h"
#include "platform/x11_spare_registry.h"
#include "platform/x11_support.h"

namespace quillora {

namespace {

using Clock = std::chrono::steady_clock;

// After a remap, an application that cannot answer pings gets this long to take the new mapping
// before the key arrives. Without it, under Xvfb with Tk, about one remapped character in three
// was lost.
constexpr std::chrono::milliseconds kRemapSettle{10};
// At exit the spares are emptied only if the focused application reads its keys within this.
constexpr std::chrono::milliseconds kExitReadTimeout{2000};
// How often a press is looked up again when the layout changes between the lookup and the press.
constexpr int kLayoutRetries = 5;

KeySym keysym_of(char32_t character) {
  if (character == U'\t') return XK_Tab;
  if (character == U'\n' || character == U'\r') return XK_Return;
  if ((character >= 0x20 && character <= 0x7e) || (character >= 0xa0 && character <= 0xff)) {
    return character;
  }
  if (character > 0x10ffff || (character >= 0xd800 && character <= 0xdfff)) return NoSymbol;
  return 0x01000000 | character;
}

// The symbol of a key at a group and level, with the key's own rule for groups beyond its own.
KeySym symbol_at(XkbDescPtr xkb, unsigned keycode, unsigned group, unsigned level) {
  const unsigned groups = XkbKeyNumGroups(xkb, keycode);
  if (groups == 0) return NoSymbol;
  if (group >= groups) {
    const unsigned info = XkbKeyGroupInfo(xkb, keycode);
    switch (XkbOutOfRangeGroupAction(info)) {
      case XkbClampIntoRange:
        group = groups - 1;
        break;
      case XkbRedirectIntoRange:
        group = XkbOutOfRangeGroupNumber(info) < groups ? XkbOutOfRangeGroupNumber(info) : 0;
        break;
      default:
        group %= groups;
    }
  }
  if (level >= static_cast<unsigned>(XkbKeyGroupWidth(xkb, keycode, group))) return NoSymbol;
  return XkbKeySymEntry(xkb, keycode, level, group);
}

bool has_no_symbols(XkbDescPtr xkb, unsigned keycode) {
  const KeySym* syms = XkbKeySymsPtr(xkb, keycode);
  const int count = XkbKeyNumSyms(xkb, keycode);
  return std::all_of(syms, syms + count, [](KeySym sym) { return sym == NoSymbol; });
}

// The modifiers that choose `level` of the key's type in `group`; nullopt when none do.
std::optional<unsigned> level_modifiers(XkbDescPtr xkb, unsigned keycode, unsigned group, unsigned level) {
  if (level == 0) return 0u;
  const XkbKeyTypePtr type = XkbKeyKeyType(xkb, keycode, group);
  for (int i = 0; i < type->map_count; ++i) {
    if (type->map[i].active && type->map[i].level == level) return type->map[i].mods.mask;
  }
  return std::nullopt;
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
  std::uint64_t events = 0;  // key events sent so far (through any key)
  std::uint64_t read = 0;    // how many of them the focused application has handled, as far as known
  // The requests of the focused application, while it cannot answer pings and keys typed
  // through spares may be unread by it.
  std::unique_ptr<x11::ApplicationActivity> watch;
  Window watched_top_level = None;
  // The application that keys were typed into through spares since they were last all read.
  std::optional<x11::FocusedApplication> keys_target;
  std::optional<x11::FocusedApplication> focused;  // as last looked up
  bool exit_handler_registered = false;

  Spare* find(unsigned keycode) {
    auto it = std::find_if(recent.begin(), recent.end(),
                           [&](const Spare& spare) { return spare.keycode == keycode; });
    return it == recent.end() ? nullptr : &*it;
  }

  // A spare now carries `keysym` on the server.
  void mapped(unsigned keycode, KeySym keysym) {
    recent.push_back({keycode, keysym, 0});
    if (!exit_handler_registered) {
      exit_handler_registered = true;
      std::atexit(release_spare_key_codes);
    }
  }

  // A spare was emptied, or a keymap loaded since put something else there: it is no longer ours.
  void emptied(unsigned keycode) {
    std::erase_if(recent, [&](const Spare& spare) { return spare.keycode == keycode; });
  }

  // Spares mapped on another server than `display_name` are forgotten (only tests switch servers).
  void keep_to_server(const std::string& display_name) {
    if (!display || display_name == DisplayString(display.get())) return;
    recent.clear();
    watch.reset();
    keys_target.reset();
    focused.reset();
    display.reset();
  }

  // The focused application; looked up again only when the focus moved since the last time.
  std::optional<x11::FocusedApplication> focused_application() {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display.get(), &focus, &revert);
    if (!focused || focused->focus != focus) focused = x11::focused_application(display.get());
    return focused;
  }

  void connect(const std::string& display_name) {
    if (display) return;
    display = x11::open_display(display_name);
    x11::survive_server_loss(display.get());
    registry.set_owner_connection(display.get());
  }
};

SparePool& spare_pool() {
  static SparePool* pool = new SparePool();
  return *pool;
}

// Waits until `application` has shown that it handled every event sent to it so far: it answers
// a ping, or its requests were watched while the keys went to it and show it.
bool application_handled(SparePool& pool, const x11::FocusedApplication& application,
                         Clock::time_point deadline) {
  if (application.promises_answer) return x11::ping_answered(pool.display.get(), application, deadline);
  return pool.watch && pool.watched_top_level == application.top_level && pool.watch->handled_keys(deadline);
}

// Waits until the application that keys were typed into through spares has handled every key
// event sent so far; false when it does not show that by `timeout`, or cannot show it at all.
bool wait_until_read(SparePool& pool, std::chrono::milliseconds timeout) {
  const std::uint64_t sent = pool.events;
  if (pool.read >= sent) return true;
  // Keys that reached no application, or one that has closed since, are read by nobody later.
  const bool handled = !pool.keys_target || !x11::window_exists(pool.display.get(), pool.keys_target->top_level) ||
                       application_handled(pool, *pool.keys_target, Clock::now() + timeout);
  if (!handled) return false;
  pool.read = sent;
  pool.keys_target.reset();
  pool.watch.reset();  // the next key through a spare starts a new watch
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
    Display* d = _display.get();
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
      throw SyntheticInputUnavailable("the X server has no XTEST extension");
    }
    int opcode = 0;
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    if (!XkbQueryExtension(d, &opcode, &_xkb_event_base, &error_base, &major, &minor)) {
      throw SyntheticInputUnavailable("the X server has no XKEYBOARD extension");
    }
    // Told of every keymap load and group switch, so each key is looked up under the layout in
    // force when it is pressed.
    XkbSelectEvents(d, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    const unsigned long group_changes =
        XkbGroupStateMask | XkbGroupBaseMask | XkbGroupLatchMask | XkbGroupLockMask;
    XkbSelectEventDetails(d, XkbUseCoreKbd, XkbStateNotify, group_changes, group_changes);
    XDisplayKeycodes(d, &_min_keycode, &_max_keycode);
    {
      SparePool& pool = spare_pool();
      std::lock_guard lock(pool.mutex);
      pool.keep_to_server(DisplayString(d));
    }
    load_layout();
  }

  ~X11SyntheticInput() override {
    if (_xkb) XkbFreeKeyboard(_xkb, 0, True);
  }

  void press(SpecialKey key) override {
    send(special_keycode(key), true);
    if (key == SpecialKey::Control) _control_down = true;
  }
  void release(SpecialKey key) override {
    send(special_keycode(key), false);
    if (key == SpecialKey::Control) _control_down = false;
  }

  void press(char32_t character) override {
    const KeySym keysym = keysym_of(character);
    if (keysym == NoSymbol) throw SyntheticInputError("cannot type a character outside Unicode");
    Pressed pressed;
    if (_control_down) pressed = press_shortcut(keysym);
    _shortcut_on_spare.erase(character);
    if (!pressed.keycode) {
      pressed.keycode = press_character(keysym);
      if (_control_down) _shortcut_on_spare.insert(character);
    }
    _pressed[character] = pressed;
  }

  void release(char32_t character) override {
    const auto it = _pressed.find(character);
    if (it == _pressed.end()) throw SyntheticInputError("release of a character that was not pressed");
    const Pressed pressed = it->second;
    _pressed.erase(it);
    send(pressed.keycode, false);
    if (pressed.shift_keycode) send(pressed.shift_keycode, false);
  }

  bool press_at_position(char32_t character) override {
    if (!_shortcut_on_spare.erase(character)) return false;
    const unsigned keycode = keycode_at_us_position(character);
    if (!keycode) return false;
    send(keycode, true);
    _pressed[character] = {keycode, 0};
    return true;
  }

  bool keys_handled(std::chrono::milliseconds timeout) override {
    SparePool& pool = spare_pool();
    std::lock_guard lock(pool.mutex);
    connect(pool);
    const std::optional<x11::FocusedApplication> target = pool.focused_application();
    return target && application_handled(pool, *target, Clock::now() + timeout);
  }

  std::uint64_t focused_application() override {
    SparePool& pool = spare_pool();
    std::lock_guard lock(pool.mutex);
    connect(pool);
    const std::optional<x11::FocusedApplication> target = pool.focused_application();
    return target ? x11::client_of(pool.display.get(), target->focus) : 0;
  }

  void check_typed() override {
    refresh_layout();
    if (_doubtful == 0) return;
    const std::size_t count = _doubtful;
    _doubtful = 0;
    throw SyntheticInputError("the keyboard layout was replaced while typing, and " +
                              std::to_string(count) +
                              " characters typed before it may have reached the application as "
                              "other characters");
  }

  // Sends a key event and gives its number; `grab`, when given, is released once the event is
  // queued behind it.
  std::uint64_t send(unsigned keycode, bool press, x11::ServerGrab* grab = nullptr) {
    InjectedKeyLog::instance().record(keycode, press);
    x11::ErrorTrap trap(_display.get());
    if (!XTestFakeKeyEvent(_display.get(), keycode, press ? True : False, CurrentTime)) {
      throw SyntheticInputError("the X server did not take the key event");
    }
    if (grab) grab->release();
    const std::string error = trap.sync_and_check();
    if (!error.empty()) throw SyntheticInputError("the X server refused the key event: " + error);
    return note_sent(keycode);
  }

 private:
  struct Pressed {
    unsigned keycode = 0;
    unsigned shift_keycode = 0;  // Shift held for the key's level, if it needed one
  };

  // A character press whose symbol depends on the layout, kept until the application has handled
  // it: a keymap loaded before then may change what it turns into.
  struct SentPress {
    unsigned keycode;
    unsigned group;
    KeySym keysym;
    std::uint64_t number;
  };

  std::uint64_t note_sent(unsigned keycode) {
    SparePool& pool = spare_pool();
    std::lock_guard lock(pool.mutex);
    const std::uint64_t number = ++pool.events;
    if (Spare* spare = pool.find(keycode)) spare->last_event = number;
    return number;
  }

  // Types a character: looked up and pressed with no other client's request in between, so that a
  // keymap load or group switch cannot come between the two. Returns the key code pressed.
  unsigned press_character(KeySym keysym) {
    Display* d = _display.get();
    for (int attempt = 0;; ++attempt) {
      refresh_layout();
      const unsigned keycode = keycode_for(keysym);
      x11::ServerGrab grab(d);
      XSync(d, False);
      if (take_layout_notices()) {
        // Changed since the look-up (our own remap included): look again, without the grab.
        grab.release();
        if (attempt == kLayoutRetries) throw SyntheticInputError("the keyboard layout keeps changing");
        continue;
      }
      _presses.push_back({keycode, _group, keysym, send(keycode, true, &grab)});
      return keycode;
    }
  }

  // The key a person presses for a shortcut: the key that carries the symbol at the lowest level
  // in the active group, else in another group; Shift is pressed too for a shifted level. A key
  // code of 0 when no key carries it (a spare is then used as for text).
  Pressed press_shortcut(KeySym keysym) {
    refresh_layout();
    std::vector<unsigned> groups = {_group};
    for (unsigned group = 0; group < XkbNumKbdGroups; ++group) {
      if (group != _group) groups.push_back(group);
    }
    for (unsigned shifted = 0; shifted < 2; ++shifted) {
      for (unsigned group : groups) {
        for (int code = _min_keycode; code <= _max_keycode; ++code) {
          const auto keycode = static_cast<unsigned>(code);
          if (is_spare(keycode) || group >= XkbKeyNumGroups(_xkb, keycode)) continue;
          const unsigned width = XkbKeyGroupWidth(_xkb, keycode, group);
          for (unsigned level = 0; level < width; ++level) {
            if (XkbKeySymEntry(_xkb, keycode, level, group) != keysym) continue;
            const std::optional<unsigned> mods = level_modifiers(_xkb, keycode, group, level);
            if (!mods || *mods != (shifted ? ShiftMask : 0u)) continue;
            Pressed pressed;
            if (shifted) {
              pressed.shift_keycode = XKeysymToKeycode(_display.get(), XK_Shift_L);
              if (!pressed.shift_keycode) continue;
              send(pressed.shift_keycode, true);
            }
            send(keycode, true);
            pressed.keycode = keycode;
            return pressed;
          }
        }
      }
    }
    return {};
  }

  // The key that carries a letter on a US keyboard, by its XKB name (AB04 for v); 0 for none.
  unsigned keycode_at_us_position(char32_t character) {
    static const char* const rows[] = {"AD", "qwertyuiop", "AC", "asdfghjkl", "AB", "zxcvbnm"};
    std::string name;
    for (int row = 0; row < 6 && name.empty(); row += 2) {
      const std::string letters = rows[row + 1];
      const auto at = letters.find(static_cast<char>(character < 0x80 ? character : 0));
      if (character < 0x80 && at != std::string::npos) {
        name = std::string(rows[row]) + (at < 9 ? "0" : "") + std::to_string(at + 1);
      }
    }
    if (name.empty() || !_xkb->names || !_xkb->names->keys) return 0;
    for (int code = _min_keycode; code <= _max_keycode; ++code) {
      if (std::string(_xkb->names->keys[code].name, strnlen(_xkb->names->keys[code].name, XkbKeyNameLength)) == name) {
        return static_cast<unsigned>(code);
      }
    }
    return 0;
  }

  bool is_spare(unsigned keycode) {
    return std::find(_spares.begin(), _spares.end(), keycode) != _spares.end();
  }

  // Takes the keyboard notices that came in, without a request to the server; true when the layout
  // changed (refresh_layout then follows it).
  bool take_layout_notices() {
    Display* d = _display.get();
    bool changed = false;
    while (XPending(d) > 0) {
      XEvent event{};
      XNextEvent(d, &event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        _reload_pending = changed = true;
      } else if (event.type == _xkb_event_base) {
        const auto* xkb_event = reinterpret_cast<const XkbEvent*>(&event);
        if (xkb_event->any.xkb_type == XkbStateNotify) {
          const auto group = static_cast<unsigned>(xkb_event->state.group);
          if (group != _group) _group_pending = changed = true;
          _group = group;
        } else if (xkb_event->any.xkb_type == XkbMapNotify ||
                   xkb_event->any.xkb_type == XkbNewKeyboardNotify) {
          _reload_pending = changed = true;
        }
      }
    }
    return changed;
  }

  // Follows the layout changes noticed so far.
  void refresh_layout() {
    take_layout_notices();
    if (_reload_pending) {
      load_layout();
    } else if (_group_pending) {
      index_keys();
    }
    _reload_pending = _group_pending = false;
  }

  void load_layout() {
    Display* d = _display.get();
    {
      // Spares of clients that ended without emptying them are free again before the keymap is read.
      SparePool& pool = spare_pool();
      std::lock_guard lock(pool.mutex);
      _held_by_others = pool.registry.reclaim(d);
    }
    XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
    if (!xkb) throw SyntheticInputError("cannot read the keyboard mapping");
    XkbGetNames(d, XkbKeyNamesMask, xkb);
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) == Success) _group = state.group;
    if (_xkb) {
      count_changed_presses(xkb);
      XkbFreeKeyboard(_xkb, 0, True);
    }
    _xkb = xkb;
    {
      SparePool& pool = spare_pool();
      std::lock_guard lock(pool.mutex);
      std::vector<unsigned> lost;
      for (const Spare& spare : pool.recent) {
        if (symbol_at(xkb, spare.keycode, 0, 0) != spare.keysym) lost.push_back(spare.keycode);
      }
      for (unsigned keycode : lost) pool.emptied(keycode);
    }
    index_keys();
  }

  // Presses the application may not have handled yet that the new keymap gives another symbol:
  // it may translate them with the new keymap.
  void count_changed_presses(XkbDescPtr new_xkb) {
    std::uint64_t read = 0;
    {
      SparePool& pool = spare_pool();
      std::lock_guard lock(pool.mutex);
      read = pool.read;
    }
    std::erase_if(_presses, [&](const SentPress& press) { return press.number <= read; });
    std::erase_if(_presses, [&](const SentPress& press) {
      const bool changed = symbol_at(new_xkb, press.keycode, press.group, 0) != press.keysym;
      if (changed) ++_doubtful;
      return changed;
    });
  }

  // Which symbols the layout's keys give without modifiers in the active group, and which key
  // codes are free to be spares.
  void index_keys() {
    _plain.clear();
    _spares.clear();
    SparePool& pool = spare_pool();
    std::lock_guard lock(pool.mutex);
    for (int code = _min_keycode; code <= _max_keycode; ++code) {
      const auto keycode = static_cast<unsigned>(code);
      if (_held_by_others.count(keycode)) continue;
      const bool modifier = _xkb->map && _xkb->map->modmap && _xkb->map->modmap[keycode] != 0;
      if (has_no_symbols(_xkb, keycode) || pool.find(keycode)) {
        if (!modifier) _spares.push_back(keycode);
        continue;
      }
      // Only the symbol a key gives without modifiers counts: a Shift would have to be sent.
      const KeySym plain = symbol_at(_xkb, keycode, _group, 0);
      if (plain != NoSymbol && !_plain.count(plain)) _plain[plain] = keycode;
    }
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

  // The key that types `keysym`: the layout's own, or a spare mapped to it.
  unsigned keycode_for(KeySym keysym) {
    if (auto it = _plain.find(keysym); it != _plain.end()) return it->second;
    SparePool& pool = spare_pool();
    std::lock_guard lock(pool.mutex);
    connect(pool);
    const std::optional<x11::FocusedApplication> target = pool.focused_application();
    if (target && pool.keys_target && pool.keys_target->top_level != target->top_level) {
      // Keys typed through spares into another application: it must not read them with new ones.
      if (!wait_until_read(pool, _read_timeout)) {
        throw SyntheticInputError("the application typed into before has not shown that it read its keys");
      }
    }
    aim_spare_keys_at(pool, target);
    // A spare already mapped to this character is used again as it is.
    for (auto it = pool.recent.begin(); it != pool.recent.end(); ++it) {
      if (it->keysym == keysym) {
        pool.recent.splice(pool.recent.end(), pool.recent, it);
        return it->keycode;
      }
    }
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
      // The least recently used spare, once the keys typed through it have been handled.
      if (pool.recent.front().last_event > pool.read && !wait_until_read(pool, _read_timeout)) {
        throw SyntheticInputError(
            "the application with the keyboard focus has not shown that it read the keys typed so far");
      }
      keycode = pool.recent.front().keycode;
      pool.emptied(keycode);
      aim_spare_keys_at(pool, target);
      if (!pool.registry.map(keycode, keysym)) {
        throw SyntheticInputError("the keyboard has no spare key code to type with");
      }
    }
    pool.mapped(keycode, keysym);
    // Clients re-read the mapping when they handle the change notice. One that answers pings has
    // handled it once it answers a ping sent after it; any other gets a short pause.
    if (!(target && x11::ping_answered(pool.display.get(), *target, Clock::now() + _read_timeout))) {
      if (target && target->promises_answer) {
        throw SyntheticInputError("the application with the keyboard focus did not take the new key");
      }
      std::this_thread::sleep_for(kRemapSettle);
    }
    return keycode;
  }

  // The pool's own connection is opened at its first use, not before: a process forked after
  // typing only plain keys must not share it.
  void connect(SparePool& pool) {
    try {
      pool.connect(DisplayString(_display.get()));
    } catch (const std::exception& error) {
      throw SyntheticInputError(error.what());
    }
  }

  // Keys are about to go to `target` through spares: it becomes the application that must show it
  // handled them, and one that cannot answer pings is watched from now on so that it can.
  void aim_spare_keys_at(SparePool& pool, const std::optional<x11::FocusedApplication>& target) {
    if (!target) return;
    pool.keys_target = target;
    if (target->promises_answer) return;
    if (pool.watch && pool.watched_top_level == target->top_level) return;
    try {
      pool.watch = std::make_unique<x11::ApplicationActivity>(DisplayString(pool.display.get()),
                                                              target->focus, target->pid);
      pool.watched_top_level = target->top_level;
    } catch (const std::exception& error) {
      pool.watch.reset();
      get_logger("platform.synthetic_input")
          ->warn("Cannot watch the application with the keyboard focus: {}", error.what());
    }
  }

  std::chrono::milliseconds _read_timeout;
  x11::DisplayPtr _display;
  int _xkb_event_base = 0;
  int _min_keycode = 8;
  int _max_keycode = 255;
  XkbDescPtr _xkb = nullptr;
  unsigned _group = 0;
  std::map<KeySym, unsigned> _plain;
  std::vector<unsigned> _spares;
  std::set<unsigned> _held_by_others;  // spares of other living clients: no keys for this one
  bool _control_down = false;
  std::map<char32_t, Pressed> _pressed;
  std::set<char32_t> _shortcut_on_spare;  // shortcut characters last pressed on a spare
  std::vector<SentPress> _presses;
  std::size_t _doubtful = 0;
  bool _reload_pending = false;
  bool _group_pending = false;
};

}  // namespace

std::unique_ptr<SyntheticInput> make_x11_synthetic_input(std::chrono::milliseconds read_timeout) {
  return std::make_unique<X11SyntheticInput>(read_timeout);
}

void release_spare_key_codes() {
  SparePool& pool = spare_pool();
  std::lock_guard lock(pool.mutex);
  if (!pool.display) return;
  if (x11::connection_closed(pool.display.get())) {
    pool.watch.reset();  // the server is gone, and with it what the watch's thread followed
    return;
  }
  if (pool.recent.empty()) return;
  if (!wait_until_read(pool, kExitReadTimeout)) return;
  std::vector<std::pair<unsigned, KeySym>> spares;
  for (const Spare& spare : pool.recent) spares.emplace_back(spare.keycode, spare.keysym);
  if (!pool.registry.empty(spares)) return;
  while (!pool.recent.empty()) pool.emptied(pool.recent.front().keycode);
}

void send_raw_keycode_for_testing(SyntheticInput& input, unsigned keycode, bool press) {
  auto* x11_input = dynamic_cast<X11SyntheticInput*>(&input);
  if (!x11_input) throw SyntheticInputError("not an X11 synthetic input");
  x11_input->send(keycode, press);
}

}  // namespace quillora
