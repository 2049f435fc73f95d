#pragma once

// Reading the server's XKB keymap: which key and which modifiers give a symbol. Only .cpp files of
// this folder include it (it pulls in Xlib).

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <array>
#include <optional>

namespace quillora::x11 {

// The key symbol of a Unicode character; NoSymbol for none (outside Unicode, a lone surrogate).
KeySym keysym_of(char32_t character);

// The symbol of a key at a group and level, with the key's own rule for groups beyond its own.
KeySym symbol_at(XkbDescPtr xkb, unsigned keycode, unsigned group, unsigned level);

bool has_no_symbols(XkbDescPtr xkb, unsigned keycode);

// The modifiers that choose `level` of the key's type in `group`; nullopt when none do.
std::optional<unsigned> level_modifiers(XkbDescPtr xkb, unsigned keycode, unsigned group, unsigned level);

// A spare key code's symbols by level: alone, with Shift, with the third-level modifier (AltGr),
// with both (NoSymbol where unused). An empty key has none.
inline constexpr unsigned kSpareLevels = 4;
using SpareSymbols = std::array<KeySym, kSpareLevels>;
inline constexpr SpareSymbols kNoSymbols{NoSymbol, NoSymbol, NoSymbol, NoSymbol};

}  // namespace quillora::x11
