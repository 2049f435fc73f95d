#pragma once

// The X server's keyboard mapping as tests compare it, how many spare key codes it has, and texts
// that can only be typed through spares.

#include <X11/Xlib.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::test {

// The server's keyboard mapping at one moment, as a client reads it.
struct KeyboardMapping {
  int min_keycode = 0;
  int per_code = 0;
  std::vector<KeySym> symbols;  // per_code symbols of each key code from min_keycode on
  std::vector<bool> modifier;   // by key code: listed in the modifier map

  static KeyboardMapping read() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) throw std::runtime_error("cannot open the X display");
    KeyboardMapping mapping;
    int max_keycode = 0;
    XDisplayKeycodes(display, &mapping.min_keycode, &max_keycode);
    const int count = max_keycode - mapping.min_keycode + 1;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(mapping.min_keycode), count, &mapping.per_code);
    mapping.symbols.assign(syms, syms + static_cast<long>(count) * mapping.per_code);
    XFree(syms);
    mapping.modifier.assign(256, false);
    XModifierKeymap* modifiers = XGetModifierMapping(display);
    for (int i = 0; i < 8 * modifiers->max_keypermod; ++i) mapping.modifier[modifiers->modifiermap[i]] = true;
    XFreeModifiermap(modifiers);
    XCloseDisplay(display);
    return mapping;
  }

  // The first symbol of a key code.
  KeySym first_symbol(unsigned keycode) const {
    return symbols[static_cast<std::size_t>(keycode - min_keycode) * per_code];
  }
  bool empty(unsigned keycode) const {
    const auto row = symbols.begin() + static_cast<long>(keycode - min_keycode) * per_code;
    return std::all_of(row, row + per_code, [](KeySym sym) { return sym == NoSymbol; });
  }
  // Key codes without any symbol that are no modifier: those a character can be typed through.
  std::vector<unsigned> spares() const {
    std::vector<unsigned> found;
    const int count = per_code ? static_cast<int>(symbols.size()) / per_code : 0;
    for (int i = 0; i < count; ++i) {
      const auto keycode = static_cast<unsigned>(min_keycode + i);
      if (empty(keycode) && !modifier[keycode]) found.push_back(keycode);
    }
    return found;
  }
  // "" when this mapping equals `earlier`; else each key code whose first symbol changed.
  std::string changes_since(const KeyboardMapping& earlier) const {
    if (min_keycode != earlier.min_keycode || per_code != earlier.per_code) return "another keyboard";
    std::string changes;
    for (std::size_t i = 0; i < symbols.size() && i < earlier.symbols.size(); i += per_code) {
      if (!std::equal(symbols.begin() + static_cast<long>(i), symbols.begin() + static_cast<long>(i) + per_code,
                      earlier.symbols.begin() + static_cast<long>(i))) {
        changes += "key code " + std::to_string(min_keycode + static_cast<int>(i) / per_code) + ": " +
                   std::to_string(earlier.symbols[i]) + " -> " + std::to_string(symbols[i]) + "; ";
      }
    }
    return changes;
  }
};

// `count` different letters that no key of a Latin layout types (Greek, Cyrillic, Armenian),
// starting with the `first`-th of them.
inline std::u32string foreign_letters(int first, int count) {
  std::u32string all;
  for (char32_t c = 0x3b1; c <= 0x3c9; ++c) all += c;  // Greek small letters
  for (char32_t c = 0x430; c <= 0x44f; ++c) all += c;  // Cyrillic small letters
  for (char32_t c = 0x561; c <= 0x586; ++c) all += c;  // Armenian small letters
  if (first < 0 || count < 0 || static_cast<std::size_t>(first + count) > all.size()) {
    throw std::out_of_range("not that many foreign letters");
  }
  return all.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(count));
}

// Letters of foreign_letters as UTF-8, where each of them takes two bytes.
inline std::string utf8(const std::u32string& letters) {
  std::string out;
  for (char32_t c : letters) {
    if (c < 0x80 || c >= 0x800) throw std::out_of_range("not a two-byte letter");
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  return out;
}

}  // namespace quillora::test
