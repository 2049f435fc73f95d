#include "platform/x11_spare_registry.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "platform/synthetic_input.h"
#include "platform/x11_support.h"

namespace quillora::x11 {

namespace {

constexpr const char* kRecordAtom = "_QUILLORA_SPARE_KEY_CODES";
constexpr const char* kOwnerMarkAtom = "_QUILLORA_SPARE_KEY_CODE_OWNER";
constexpr int kEntryLength = 4;  // owner window, its mark, key code, key symbol

struct Entry {
  unsigned long owner;
  unsigned long mark;
  unsigned keycode;
  KeySym keysym;
};

// Xlib hands 32-bit property items out as longs, sign-extended.
unsigned long item(const unsigned char* data, unsigned long index) {
  return static_cast<unsigned long>(reinterpret_cast<const long*>(data)[index]) & 0xffffffffUL;
}

// The keymap is the server's, not a screen's: every client keeps the record on the first screen.
Window record_window(Display* display) { return RootWindow(display, 0); }

std::vector<Entry> read_entries(Display* display) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::vector<Entry> entries;
  if (XGetWindowProperty(display, record_window(display), XInternAtom(display, kRecordAtom, False), 0,
                         0x100000, False, XA_CARDINAL, &type, &format, &count, &remaining, &data) != Success) {
    return entries;
  }
  if (data && type == XA_CARDINAL && format == 32) {
    int min_keycode = 0, max_keycode = 0;
    XDisplayKeycodes(display, &min_keycode, &max_keycode);
    for (unsigned long i = 0; i + kEntryLength <= count; i += kEntryLength) {
      const unsigned long keycode = item(data, i + 2);
      // Any client can write the record: an entry naming no key code of this server is skipped.
      if (keycode < static_cast<unsigned long>(min_keycode) || keycode > static_cast<unsigned long>(max_keycode)) {
        continue;
      }
      entries.push_back({item(data, i), item(data, i + 1), static_cast<unsigned>(keycode), item(data, i + 3)});
    }
  }
  if (data) XFree(data);
  return entries;
}

void write_entries(Display* display, const std::vector<Entry>& entries) {
  const Atom record = XInternAtom(display, kRecordAtom, False);
  if (entries.empty()) {
    XDeleteProperty(display, record_window(display), record);
    return;
  }
  std::vector<long> values;
  for (const Entry& entry : entries) {
    values.insert(values.end(), {static_cast<long>(entry.owner), static_cast<long>(entry.mark),
                                 static_cast<long>(entry.keycode), static_cast<long>(entry.keysym)});
  }
  XChangeProperty(display, record_window(display), record, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
}

// The keymap as the server has it now (read under the caller's grab, so it is the one changed).
struct Keymap {
  explicit Keymap(Display* display)
      : display(display), xkb(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask, XkbUseCoreKbd)) {
    if (!xkb) throw SyntheticInputError("cannot read the keyboard mapping");
  }
  ~Keymap() { XkbFreeKeyboard(xkb, 0, True); }
  Keymap(const Keymap&) = delete;
  Keymap& operator=(const Keymap&) = delete;

  KeySym first_symbol(unsigned keycode) const { return symbol_at(xkb, keycode, 0, 0); }
  bool empty(unsigned keycode) const { return has_no_symbols(xkb, keycode); }

  // Gives each key code its symbols, or none, in one request: the server tells every client once.
  // Other keys in between are sent back as they are. A key with a third or fourth symbol gets the
  // keymap's type of four levels, any other the type of two.
  void set(const std::map<unsigned, SpareSymbols>& keys, int four_level_type) {
    if (keys.empty()) return;
    XkbMapChangesRec changes{};
    for (const auto& [keycode, symbols] : keys) {
      if (symbols[0] == NoSymbol) {
        XkbChangeTypesOfKey(xkb, static_cast<int>(keycode), 0, XkbGroup1Mask, nullptr, &changes);
        continue;
      }
      const bool four = four_level_type >= 0 && (symbols[2] != NoSymbol || symbols[3] != NoSymbol);
      int type = four ? four_level_type : XkbTwoLevelIndex;
      XkbChangeTypesOfKey(xkb, static_cast<int>(keycode), 1, XkbGroup1Mask, &type, &changes);
      const int width = four ? 4 : 2;
      KeySym* syms = XkbResizeKeySyms(xkb, static_cast<int>(keycode), width);
      if (!syms) throw SyntheticInputError("out of memory");
      std::copy(symbols.begin(), symbols.begin() + width, syms);
    }
    changes.changed = XkbKeySymsMask;
    changes.first_key_sym = static_cast<KeyCode>(keys.begin()->first);
    changes.num_key_syms = static_cast<unsigned char>(keys.rbegin()->first - keys.begin()->first + 1);
    XkbChangeMap(display, xkb, &changes);
  }

  Display* display;
  XkbDescPtr xkb;
};

// Whether the owner's window still exists and carries its mark.
bool owner_alive(Display* display, unsigned long owner, unsigned long mark) {
  ErrorTrap trap(display);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, owner, XInternAtom(display, kOwnerMarkAtom, False), 0, 1, False,
                                        XA_CARDINAL, &type, &format, &count, &remaining, &data);
  const bool gone = !trap.sync_and_check().empty() || status != Success;
  const bool marked = !gone && data && type == XA_CARDINAL && format == 32 && count == 1 &&
                      item(data, 0) == mark;
  if (data) XFree(data);
  return marked;
}

}  // namespace

void SpareRegistry::set_owner_connection(Display* display) {
  _display = display;
  std::random_device random;
  do {
    _mark = random() & 0xffffffffUL;
  } while (_mark == 0);
  XSetWindowAttributes attributes{};
  _owner = XCreateWindow(display, record_window(display), -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                         CopyFromParent, 0, &attributes);
  const long mark = static_cast<long>(_mark);
  XChangeProperty(display, _owner, XInternAtom(display, kOwnerMarkAtom, False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&mark), 1);
}

std::set<unsigned> SpareRegistry::reclaim(Display* display) {
  const auto ours = [this](const Entry& entry) {
    return _owner != None && entry.owner == _owner && entry.mark == _mark;
  };
  std::map<std::pair<unsigned long, unsigned long>, bool> alive;
  const auto is_alive = [&](const Entry& entry) {
    const auto key = std::make_pair(entry.owner, entry.mark);
    auto it = alive.find(key);
    if (it == alive.end()) it = alive.emplace(key, owner_alive(display, entry.owner, entry.mark)).first;
    return it->second;
  };
  std::set<unsigned> held;
  const std::vector<Entry> seen = read_entries(display);
  const bool any_gone =
      std::any_of(seen.begin(), seen.end(), [&](const Entry& entry) { return !ours(entry) && !is_alive(entry); });
  if (!any_gone) {
    for (const Entry& entry : seen) {
      if (!ours(entry)) held.insert(entry.keycode);
    }
    return held;
  }
  // Read again under the grab: others may have changed the record since. Every owner is looked at
  // before anything changes, so no error of a change can make a living owner look gone.
  ServerGrab grab(display);
  ErrorTrap trap(display);
  const std::vector<Entry> entries = read_entries(display);
  std::vector<Entry> kept;
  std::vector<Entry> gone;
  for (const Entry& entry : entries) {
    if (ours(entry) || is_alive(entry)) {
      kept.push_back(entry);
      if (!ours(entry)) held.insert(entry.keycode);
    } else {
      gone.push_back(entry);
    }
  }
  Keymap keymap(display);
  std::map<unsigned, SpareSymbols> emptied;
  for (const Entry& entry : gone) {
    // A keymap loaded since (setxkbmap) may have put a key of its own there.
    if (keymap.first_symbol(entry.keycode) == entry.keysym) emptied[entry.keycode] = kNoSymbols;
  }
  keymap.set(emptied, -1);
  write_entries(display, kept);
  trap.sync_and_check();
  return held;
}

std::set<unsigned> SpareRegistry::map(const std::map<unsigned, SpareSymbols>& keys, int four_level_type) {
  ServerGrab grab(_display);
  ErrorTrap trap(_display);
  std::vector<Entry> entries = read_entries(_display);
  Keymap keymap(_display);
  std::map<unsigned, SpareSymbols> changes;
  for (const auto& [keycode, symbols] : keys) {
    std::optional<KeySym> mine;
    bool others = false;
    for (const Entry& entry : entries) {
      if (entry.keycode != keycode) continue;
      if (entry.owner != _owner || entry.mark != _mark) others = true;
      mine = entry.keysym;
    }
    if (others) continue;
    if (!keymap.empty(keycode) && !(mine && keymap.first_symbol(keycode) == *mine)) continue;
    changes[keycode] = symbols;
    std::erase_if(entries, [&](const Entry& entry) { return entry.keycode == keycode; });
    if (symbols[0] != NoSymbol) entries.push_back({_owner, _mark, keycode, symbols[0]});
  }
  keymap.set(changes, four_level_type);
  write_entries(_display, entries);
  const std::string error = trap.sync_and_check();
  if (!error.empty()) throw SyntheticInputError("the X server refused the keyboard mapping change: " + error);
  std::set<unsigned> mapped;
  for (const auto& change : changes) mapped.insert(change.first);
  return mapped;
}

bool SpareRegistry::empty(const std::map<unsigned, KeySym>& spares) {
  if (!_display) return true;
  ServerGrab grab(_display);
  ErrorTrap trap(_display);
  {
    Keymap keymap(_display);
    std::map<unsigned, SpareSymbols> emptied;
    for (const auto& [keycode, keysym] : spares) {
      // A keymap loaded since (setxkbmap) may have put a key of its own there.
      if (keymap.first_symbol(keycode) == keysym) emptied[keycode] = kNoSymbols;
    }
    keymap.set(emptied, -1);
  }
  std::vector<Entry> entries = read_entries(_display);
  std::erase_if(entries, [&](const Entry& entry) { return entry.owner == _owner && entry.mark == _mark; });
  write_entries(_display, entries);
  return trap.sync_and_check().empty();
}

}  // namespace quillora::x11
