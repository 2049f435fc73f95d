// Synthetic keys through XTEST. A character without a key in the layout is typed through a spare
// key code (one without symbols) that is remapped to it; several spares are used in turn so that
// a client still catching up with one remap does not read the next character's mapping.

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/injected_key_log.h"
#include "platform/synthetic_input.h"
#include "platform/x11_support.h"

namespace quillora {

namespace {

constexpr std::chrono::milliseconds kRemapSettle{10};
// Before the spares are given back, the receiving application must have read the keys typed
// through them: it translates a key code with the mapping it holds when it handles the event.
constexpr std::chrono::milliseconds kReleaseSparesDelay{200};

KeySym keysym_of(char32_t character) {
  if (character == U'\t') return XK_Tab;
  if (character == U'\n' || character == U'\r') return XK_Return;
  if ((character >= 0x20 && character <= 0x7e) || (character >= 0xa0 && character <= 0xff)) {
    return character;
  }
  if (character > 0x10ffff || (character >= 0xd800 && character <= 0xdfff)) return NoSymbol;
  return 0x01000000 | character;
}

// The spare key codes this process has remapped, shared by every instance: they stay spares
// (never taken for layout keys) and a character already on one is typed without a new remap.
struct SparePool {
  std::mutex mutex;
  std::list<std::pair<unsigned, KeySym>> recent;  // key code -> symbol, least recently used first
  std::set<unsigned> owned;
  int instances = 0;  // the spares go back to the keyboard when the last instance ends
};

SparePool& spare_pool() {
  static SparePool* pool = new SparePool();
  return *pool;
}

class X11SyntheticInput final : public SyntheticInput {
 public:
  X11SyntheticInput() {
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
    SparePool& pool = spare_pool();
    std::lock_guard lock(pool.mutex);
    ++pool.instances;
  }

  // Remapped spares are left empty again, so that no key code stays taken by a character after
  // typing ends (otherwise every run of the client would use up more of the keyboard's spares).
  ~X11SyntheticInput() override {
    SparePool& pool = spare_pool();
    std::lock_guard lock(pool.mutex);
    if (--pool.instances > 0 || pool.owned.empty()) return;
    std::this_thread::sleep_for(kReleaseSparesDelay);
    KeySym none = NoSymbol;
    for (unsigned keycode : pool.owned) {
      XChangeKeyboardMapping(_display.get(), static_cast<int>(keycode), 1, &none, 1);
    }
    XSync(_display.get(), False);
    pool.owned.clear();
    pool.recent.clear();
  }

  void press(SpecialKey key) override { send(special_keycode(key), true); }
  void release(SpecialKey key) override { send(special_keycode(key), false); }
  void press(char32_t character) override { send(keycode_for(character, true), true); }
  void release(char32_t character) override { send(keycode_for(character, false), false); }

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
  void load_mapping() {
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
    SparePool& pool = spare_pool();
    std::lock_guard lock(pool.mutex);
    for (int i = 0; i < count; ++i) {
      const unsigned keycode = static_cast<unsigned>(_min_keycode + i);
      const KeySym* row = syms + static_cast<long>(i) * per_code;
      const bool empty = std::all_of(row, row + per_code, [](KeySym s) { return s == NoSymbol; });
      if (pool.owned.count(keycode) && !still_ours(pool, keycode, row[0])) {
        // A new keymap was loaded (setxkbmap): what we mapped there is gone, and a key code that
        // now has symbols is no longer ours to remap.
        pool.owned.erase(keycode);
        std::erase_if(pool.recent, [&](const auto& entry) { return entry.first == keycode; });
      }
      if (empty || pool.owned.count(keycode)) {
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

  static bool still_ours(const SparePool& pool, unsigned keycode, KeySym first) {
    for (const auto& [code, keysym] : pool.recent) {
      if (code == keycode) return keysym == first;
    }
    return false;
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
      if (it->second == keysym) {
        pool.recent.splice(pool.recent.end(), pool.recent, it);
        return it->first;
      }
    }
    if (!press) throw SyntheticInputError("release of a character that was not pressed");
    unsigned keycode = 0;
    for (unsigned spare : _spares) {
      if (!pool.owned.count(spare)) {
        keycode = spare;
        break;
      }
    }
    if (!keycode) {
      if (pool.recent.empty()) {
        throw SyntheticInputError("the keyboard has no spare key code to type with");
      }
      keycode = pool.recent.front().first;
      pool.recent.pop_front();
    }
    KeySym syms[2] = {keysym, keysym};
    x11::ErrorTrap trap(_display.get());
    XChangeKeyboardMapping(_display.get(), static_cast<int>(keycode), 2, syms, 1);
    const std::string error = trap.sync_and_check();
    if (!error.empty()) {
      throw SyntheticInputError("the X server refused the keyboard mapping change: " + error);
    }
    pool.owned.insert(keycode);
    pool.recent.emplace_back(keycode, keysym);
    // Clients re-read the mapping when they handle the change notice, which may be after further
    // changes; a short pause lets them catch up before the key arrives.
    // Without it, under Xvfb with Tk, about one remapped character in three was lost.
    std::this_thread::sleep_for(kRemapSettle);
    return keycode;
  }

  x11::DisplayPtr _display;
  int _min_keycode = 8;
  int _max_keycode = 255;
  std::map<KeySym, unsigned> _plain;
  std::vector<unsigned> _spares;
};

}  // namespace

std::unique_ptr<SyntheticInput> make_x11_synthetic_input() {
  return std::make_unique<X11SyntheticInput>();
}

void send_raw_keycode_for_testing(SyntheticInput& input, unsigned keycode, bool press) {
  auto* x11_input = dynamic_cast<X11SyntheticInput*>(&input);
  if (!x11_input) throw SyntheticInputError("not an X11 synthetic input");
  x11_input->send(keycode, press);
}

}  // namespace quillora
