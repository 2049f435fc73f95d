// Synthetic keys through XTEST. A character the layout gives without modifiers or with Shift is its
// key; any other is typed through a spare key code (one without symbols) mapped to it
// (x11_spare_pool), up to four characters to a spare. Spares are mapped in batches: one keymap change gives the spares the characters
// of the text ahead, as many as they hold, so every client re-reads the keymap once per batch, and
// the application shows once per batch that it handled the keys typed through spares whose
// characters change.
//
// The layout can change while typing (another keymap loaded, another group chosen): each key is
// looked up under the layout in force when it is pressed.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/injected_key_log.h"
#include "platform/synthetic_input.h"
#include "platform/x11_keymap.h"
#include "platform/x11_spare_pool.h"
#include "platform/x11_support.h"

namespace quillora {

namespace {

using Clock = std::chrono::steady_clock;
using x11::SparePool;
using x11::spare_pool;

// How often a press is looked up again when the layout changes between the lookup and the press.
constexpr int kLayoutRetries = 5;

// A key and the level it is pressed at: 0 alone, 1 with Shift, 2 with the third-level modifier
// (AltGr), 3 with both.
struct Stroke {
  unsigned keycode = 0;
  unsigned level = 0;
};

// New characters for spare slots, chosen for a stretch of the text ahead: each character the
// stretch needs that no spare carries goes to a slot whose character the stretch does not need.
class SparePlan {
 public:
  // `keycodes`: the key codes free to be this process's spares (empty ones and its own), with
  // `levels` slots each; `wanted`: the characters the stretch needs, in the order of first use.
  SparePlan(const SparePool& pool, const std::vector<unsigned>& keycodes, unsigned levels,
            const std::vector<KeySym>& wanted)
      : _pool(pool), _levels(levels), _wanted(wanted) {
    for (unsigned keycode : keycodes) {
      _keys[keycode] = x11::kNoSymbols;
      for (const x11::Spare& spare : pool.spares()) {
        if (spare.keycode == keycode) _keys[keycode] = spare.symbols;
      }
    }
    for (KeySym symbol : wanted) {
      if (placed(symbol)) continue;
      const std::optional<std::pair<unsigned, unsigned>> slot = free_slot();
      if (!slot) break;
      const auto [keycode, level] = *slot;
      _keys[keycode][level] = symbol;
      _changes[keycode] = _keys[keycode];
      _needs_proof = _needs_proof || _pool.unread(keycode, level);
    }
  }

  // The key codes whose symbols change, with all their new symbols.
  const std::map<unsigned, x11::SpareSymbols>& changes() const { return _changes; }
  // Whether a key press through a slot that changes may still be unread.
  bool needs_proof() const { return _needs_proof; }

 private:
  bool wanted(KeySym symbol) const {
    return symbol != NoSymbol && std::find(_wanted.begin(), _wanted.end(), symbol) != _wanted.end();
  }
  bool placed(KeySym symbol) const {
    return std::any_of(_keys.begin(), _keys.end(), [&](const auto& key) {
      return std::find(key.second.begin(), key.second.end(), symbol) != key.second.end();
    });
  }

  // An empty slot, first levels first (a modifier is pressed only when the first levels run out: one
  // another client holds meanwhile would change the character), then a slot whose key presses are
  // all read, then any: in each case one whose character the stretch does not need. A key's other
  // levels hold characters only while its first does.
  std::optional<std::pair<unsigned, unsigned>> free_slot() const {
    for (unsigned rank = 0; rank < _levels + 2; ++rank) {
      for (const auto& [keycode, symbols] : _keys) {
        for (unsigned level = 0; level < _levels; ++level) {
          if ((level > 0 && symbols[0] == NoSymbol) || wanted(symbols[level])) continue;
          const bool empty = symbols[level] == NoSymbol;
          const bool fits = rank < _levels        ? empty && level == rank
                            : rank == _levels     ? !_pool.unread(keycode, level)
                                                  : true;
          if (fits) return std::make_pair(keycode, level);
        }
      }
    }
    return std::nullopt;
  }

  const SparePool& _pool;
  unsigned _levels;
  std::vector<KeySym> _wanted;
  std::map<unsigned, x11::SpareSymbols> _keys;
  std::map<unsigned, x11::SpareSymbols> _changes;
  bool _needs_proof = false;
};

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
    load_layout();
  }

  ~X11SyntheticInput() override {
    if (_xkb) XkbFreeKeyboard(_xkb, 0, True);
  }

  void press(SpecialKey key) override {
    send({{special_keycode(key), true}});
    if (key == SpecialKey::Control) _control_down = true;
  }
  void release(SpecialKey key) override {
    send({{special_keycode(key), false}});
    if (key == SpecialKey::Control) _control_down = false;
  }

  void tap(SpecialKey key) override {
    const unsigned keycode = special_keycode(key);
    send({{keycode, true}, {keycode, false}});
  }

  void tap(char32_t character) override {
    if (_control_down) {
      SyntheticInput::tap(character);
      return;
    }
    const KeySym keysym = x11::keysym_of(character);
    if (keysym == NoSymbol) throw SyntheticInputError("cannot type a character outside Unicode");
    _shortcut_on_spare.erase(character);
    press_character(keysym, true);
  }

  void look_ahead(std::u32string_view upcoming) override { _upcoming = upcoming; }

  void press(char32_t character) override {
    const KeySym keysym = x11::keysym_of(character);
    if (keysym == NoSymbol) throw SyntheticInputError("cannot type a character outside Unicode");
    Pressed pressed;
    if (_control_down) pressed = press_shortcut(keysym);
    _shortcut_on_spare.erase(character);
    if (!pressed.keycode) {
      pressed = press_character(keysym);
      if (_control_down) _shortcut_on_spare.insert(character);
    }
    _pressed[character] = pressed;
  }

  void release(char32_t character) override {
    const auto it = _pressed.find(character);
    if (it == _pressed.end()) throw SyntheticInputError("release of a character that was not pressed");
    const Pressed pressed = it->second;
    _pressed.erase(it);
    std::vector<std::pair<unsigned, bool>> events = {{pressed.keycode, false}};
    for (auto modifier = pressed.modifiers.rbegin(); modifier != pressed.modifiers.rend(); ++modifier) {
      events.emplace_back(*modifier, false);
    }
    send(events);
  }

  bool press_at_position(char32_t character) override {
    if (!_shortcut_on_spare.erase(character)) return false;
    const unsigned keycode = keycode_at_us_position(character);
    if (!keycode) return false;
    send({{keycode, true}});
    _pressed[character] = {keycode, {}};
    return true;
  }

  bool keys_handled(std::chrono::milliseconds timeout) override {
    SparePool& pool = spare_pool();
    std::lock_guard lock(pool.mutex);
    connect(pool);
    // Only an answer to a ping shows that a shortcut was handled; an application that does not
    // answer pings may still have acted on it (xterm puts ^V into its terminal).
    const std::optional<x11::FocusedApplication> target = pool.focused_application();
    return target && target->promises_answer && pool.handled(*target, Clock::now() + timeout);
  }

  std::uint64_t focused_application() override {
    SparePool& pool = spare_pool();
    std::lock_guard lock(pool.mutex);
    connect(pool);
    const std::optional<x11::FocusedApplication> target = pool.focused_application();
    return target ? x11::client_of(pool.display(), target->focus) : 0;
  }

  void check_typed() override {
    refresh_layout();
    const bool replaced = std::exchange(_layout_replaced, false);
    if (_doubtful == 0) {
      if (!replaced) return;
      throw SyntheticInputError(
          "the keyboard layout was replaced while typing, and the application may have read the "
          "characters typed after it under its old layout");
    }
    const std::size_t count = _doubtful;
    _doubtful = 0;
    throw SyntheticInputError("the keyboard layout was replaced while typing, and " +
                              std::to_string(count) +
                              " characters typed before it may have reached the application as "
                              "other characters");
  }

  // Sends key events and gives the number of the last one; `grab`, when given, is released once
  // they are queued behind it.
  std::uint64_t send(const std::vector<std::pair<unsigned, bool>>& events, x11::ServerGrab* grab = nullptr,
                     unsigned level = 0) {
    x11::ErrorTrap trap(_display.get());
    for (const auto& [keycode, press] : events) {
      InjectedKeyLog::instance().record(keycode, press);
      if (!XTestFakeKeyEvent(_display.get(), keycode, press ? True : False, CurrentTime)) {
        throw SyntheticInputError("the X server did not take the key event");
      }
    }
    if (grab) grab->release();
    const std::string error = trap.sync_and_check();
    if (!error.empty()) throw SyntheticInputError("the X server refused the key event: " + error);
    SparePool& pool = spare_pool();
    std::lock_guard lock(pool.mutex);
    std::uint64_t number = 0;
    for (const auto& event : events) number = pool.note_event(event.first, level);
    return number;
  }

 private:
  struct Pressed {
    unsigned keycode = 0;
    std::vector<unsigned> modifiers;  // held for the key's level (Shift, AltGr)
  };

  // A character press whose symbol depends on the layout, kept until the application has handled
  // it: a keymap loaded before then may change what it turns into.
  struct SentPress {
    Stroke stroke;
    unsigned group;
    KeySym keysym;
    std::uint64_t number;
  };

  // Types a character: looked up and pressed with no other client's request in between, so that a
  // keymap load or group switch cannot come between the two; released in the same go when
  // `release_too`.
  Pressed press_character(KeySym keysym, bool release_too = false) {
    Display* d = _display.get();
    for (int attempt = 0;; ++attempt) {
      refresh_layout();
      const Stroke stroke = stroke_for(keysym);
      x11::ServerGrab grab(d);
      XSync(d, False);
      if (take_layout_notices()) {
        // Changed since the look-up (our own remap included): look again, without the grab.
        grab.release();
        if (attempt == kLayoutRetries) throw SyntheticInputError("the keyboard layout keeps changing");
        continue;
      }
      Pressed pressed{stroke.keycode, modifiers_for(stroke.level)};
      std::vector<std::pair<unsigned, bool>> events;
      for (unsigned modifier : pressed.modifiers) events.emplace_back(modifier, true);
      events.emplace_back(stroke.keycode, true);
      if (release_too) {
        events.emplace_back(stroke.keycode, false);
        for (auto modifier = pressed.modifiers.rbegin(); modifier != pressed.modifiers.rend(); ++modifier) {
          events.emplace_back(*modifier, false);
        }
      }
      _presses.push_back({stroke, _group, keysym, send(events, &grab, stroke.level)});
      _typed_any = true;
      return pressed;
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
            const std::optional<unsigned> mods = x11::level_modifiers(_xkb, keycode, group, level);
            if (!mods || *mods != (shifted ? ShiftMask : 0u)) continue;
            if (shifted && !_shift_keycode) continue;
            Pressed pressed{keycode, modifiers_for(shifted)};
            std::vector<std::pair<unsigned, bool>> events;
            for (unsigned modifier : pressed.modifiers) events.emplace_back(modifier, true);
            events.emplace_back(keycode, true);
            send(events);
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

  // The modifier keys a level is pressed with.
  std::vector<unsigned> modifiers_for(unsigned level) const {
    std::vector<unsigned> keys;
    if (level & 1) keys.push_back(_shift_keycode);
    if (level & 2) keys.push_back(_level3_keycode);
    return keys;
  }

  // How many characters a spare holds: alone, with Shift, with AltGr and with both, as far as the
  // keymap has the modifier keys and a type of four levels for them.
  unsigned spare_levels() const {
    if (!_shift_keycode) return 1;
    return _level3_keycode && _four_level_type >= 0 ? 4 : 2;
  }

  // The Shift and third-level keys, and the key type whose four levels they choose.
  void find_level_keys() {
    _shift_keycode = _level3_keycode = 0;
    _four_level_type = -1;
    unsigned level3_mask = 0;
    for (int code = _min_keycode; code <= _max_keycode; ++code) {
      const auto keycode = static_cast<unsigned>(code);
      const KeySym symbol = x11::symbol_at(_xkb, keycode, 0, 0);
      const unsigned modifiers = _xkb->map && _xkb->map->modmap ? _xkb->map->modmap[keycode] : 0;
      if (symbol == XK_Shift_L && !_shift_keycode) _shift_keycode = keycode;
      if (symbol == XK_ISO_Level3_Shift && modifiers && !_level3_keycode) {
        _level3_keycode = keycode;
        level3_mask = modifiers;
      }
    }
    if (!_level3_keycode || !_xkb->map) return;
    for (int index = 0; index < _xkb->map->num_types; ++index) {
      const XkbKeyTypeRec& type = _xkb->map->types[index];
      if (type.num_levels != 4 || type.mods.mask != (ShiftMask | level3_mask)) continue;
      unsigned masks[4] = {0, 0, 0, 0};
      for (int i = 0; i < type.map_count; ++i) {
        if (type.map[i].active && type.map[i].level < 4) masks[type.map[i].level] = type.map[i].mods.mask;
      }
      if (masks[1] == ShiftMask && masks[2] == level3_mask && masks[3] == (ShiftMask | level3_mask)) {
        _four_level_type = index;
        return;
      }
    }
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
      _held_by_others = pool.registry().reclaim(d);
    }
    XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
    if (!xkb) throw SyntheticInputError("cannot read the keyboard mapping");
    XkbGetNames(d, XkbKeyNamesMask, xkb);
    const unsigned indexed_group = _group;
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) == Success) _group = state.group;
    if (_xkb) {
      if (_typed_any && layout_keys_changed(xkb, indexed_group)) _layout_replaced = true;
      note_changed_presses(xkb);
      XkbFreeKeyboard(_xkb, 0, True);
    }
    _xkb = xkb;
    find_level_keys();
    {
      SparePool& pool = spare_pool();
      std::lock_guard lock(pool.mutex);
      pool.forget_lost(xkb);
    }
    index_keys();
  }

  // Whether another client's keymap changed the layout's own keys (not only spares). An application
  // follows such a change when it gets to it: a busy Tk or Chromium was seen reading a thousand keys
  // typed after it under its old keymap, so no key typed since can be shown right.
  bool layout_keys_changed(XkbDescPtr new_xkb, unsigned group) const {
    return std::any_of(_layout.begin(), _layout.end(), [&](const auto& entry) {
      return x11::symbol_at(new_xkb, entry.second.keycode, group, entry.second.level) != entry.first;
    });
  }

  // Presses the application may not have handled yet that the new keymap gives another symbol: it
  // may translate them with the new keymap. An answer to a ping proves nothing here: Chromium,
  // starved, was seen to answer and still translate with the keymap it held before.
  void note_changed_presses(XkbDescPtr new_xkb) {
    std::uint64_t read = 0;
    {
      SparePool& pool = spare_pool();
      std::lock_guard lock(pool.mutex);
      read = pool.read();
    }
    std::erase_if(_presses, [&](const SentPress& press) { return press.number <= read; });
    std::erase_if(_presses, [&](const SentPress& press) {
      if (x11::symbol_at(new_xkb, press.stroke.keycode, press.group, press.stroke.level) == press.keysym) return false;
      ++_doubtful;
      return true;
    });
  }

  // Which symbols the layout's keys give in the active group alone or with Shift, and which key
  // codes are free to be spares.
  void index_keys() {
    _layout.clear();
    _spares.clear();
    SparePool& pool = spare_pool();
    std::lock_guard lock(pool.mutex);
    std::vector<unsigned> keys;
    for (int code = _min_keycode; code <= _max_keycode; ++code) {
      const auto keycode = static_cast<unsigned>(code);
      if (_held_by_others.count(keycode)) continue;
      const bool modifier = _xkb->map && _xkb->map->modmap && _xkb->map->modmap[keycode] != 0;
      if (x11::has_no_symbols(_xkb, keycode) || pool.owns(keycode)) {
        if (!modifier) _spares.push_back(keycode);
        continue;
      }
      keys.push_back(keycode);
    }
    // A key without modifiers first: it needs no Shift around it.
    for (unsigned level = 0; level < 2; ++level) {
      if (level == 1 && !_shift_keycode) break;
      for (unsigned keycode : keys) {
        const KeySym symbol = x11::symbol_at(_xkb, keycode, _group, level);
        if (symbol == NoSymbol || _layout.count(symbol)) continue;
        const std::optional<unsigned> mods = x11::level_modifiers(_xkb, keycode, _group, level);
        if (mods && *mods == (level ? static_cast<unsigned>(ShiftMask) : 0u)) _layout[symbol] = {keycode, level};
      }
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
  Stroke stroke_for(KeySym keysym) {
    if (auto it = _layout.find(keysym); it != _layout.end()) return it->second;
    SparePool& pool = spare_pool();
    std::lock_guard lock(pool.mutex);
    connect(pool);
    const std::optional<x11::FocusedApplication> target = pool.focused_application();
    if (target && pool.keys_target() && pool.keys_target()->top_level != target->top_level) {
      // Keys typed through spares into another application: it must not read them with new ones.
      if (!pool.wait_until_read(_read_timeout)) {
        throw SyntheticInputError("the application typed into before has not shown that it read its keys");
      }
    }
    pool.aim_at(target);
    for (;;) {
      if (const auto found = pool.find(keysym)) return {found->keycode, found->level};
      if (_spares.empty()) throw SyntheticInputError("the keyboard has no spare key code to type with");
      map_spares_for_text_ahead(pool, keysym, target);
      if (const auto found = pool.find(keysym)) return {found->keycode, found->level};
      // Another client took spares since the keymap was read: they are no spares for this one.
      const std::size_t before = _spares.size();
      _held_by_others = pool.registry().reclaim(_display.get());
      std::erase_if(_spares, [&](unsigned keycode) { return _held_by_others.count(keycode) > 0; });
      if (_spares.size() == before) throw SyntheticInputError("the keyboard has no spare key code to type with");
    }
  }

  // The characters of the text ahead that need spares, from `first` on, in the order of their first
  // use, as many as the spares hold.
  std::vector<KeySym> characters_ahead(KeySym first) const {
    const std::size_t capacity = _spares.size() * spare_levels();
    std::vector<KeySym> wanted = {first};
    for (char32_t character : _upcoming) {
      if (character == U'\n' || character == U'\r' || character == U'\t') continue;
      const KeySym keysym = x11::keysym_of(character);
      if (keysym == NoSymbol || _layout.count(keysym)) continue;
      if (std::find(wanted.begin(), wanted.end(), keysym) != wanted.end()) continue;
      if (wanted.size() == capacity) break;
      wanted.push_back(keysym);
    }
    return wanted;
  }

  // One keymap change that gives the spares the characters of the text ahead, once the keys typed
  // through the slots that change and the keymap change before have been handled.
  void map_spares_for_text_ahead(SparePool& pool, KeySym first, const std::optional<x11::FocusedApplication>& target) {
    const SparePlan plan(pool, _spares, spare_levels(), characters_ahead(first));
    if (plan.changes().empty()) return;
    const bool change_unshown = pool.remap_unshown() && target && pool.can_show(*target);
    if ((plan.needs_proof() || change_unshown) && !pool.wait_until_read(_read_timeout)) {
      throw SyntheticInputError(
          "the application with the keyboard focus has not shown that it read the keys typed so far");
    }
    pool.aim_at(target);
    std::map<unsigned, x11::SpareSymbols> mapped;
    for (unsigned keycode : pool.registry().map(plan.changes(), _four_level_type)) {
      mapped[keycode] = plan.changes().at(keycode);
    }
    pool.record(mapped);
    if (!mapped.empty() && target && !pool.took_keymap(*target, Clock::now() + _read_timeout)) {
      throw SyntheticInputError("the application with the keyboard focus did not take the new key");
    }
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

  std::chrono::milliseconds _read_timeout;
  x11::DisplayPtr _display;
  int _xkb_event_base = 0;
  int _min_keycode = 8;
  int _max_keycode = 255;
  XkbDescPtr _xkb = nullptr;
  unsigned _group = 0;
  unsigned _shift_keycode = 0;
  unsigned _level3_keycode = 0;
  int _four_level_type = -1;
  std::map<KeySym, Stroke> _layout;
  std::vector<unsigned> _spares;
  std::set<unsigned> _held_by_others;  // spares of other living clients: no keys for this one
  std::u32string_view _upcoming;       // the text still to be typed, from the character being typed on
  bool _control_down = false;
  std::map<char32_t, Pressed> _pressed;
  std::set<char32_t> _shortcut_on_spare;  // shortcut characters last pressed on a spare
  std::vector<SentPress> _presses;
  std::size_t _doubtful = 0;
  bool _typed_any = false;  // a character was pressed: a layout change from now on concerns the text
  bool _layout_replaced = false;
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
  pool.release();
}

void send_raw_keycode_for_testing(SyntheticInput& input, unsigned keycode, bool press) {
  auto* x11_input = dynamic_cast<X11SyntheticInput*>(&input);
  if (!x11_input) throw SyntheticInputError("not an X11 synthetic input");
  x11_input->send({{keycode, press}});
}

}  // namespace quillora
