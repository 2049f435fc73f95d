#include "platform/x11_keymap.h"

#include <X11/keysym.h>

#include <algorithm>

namespace quillora::x11 {

KeySym keysym_of(char32_t character) {
  if (character == U'\t') return XK_Tab;
  if (character == U'\n' || character == U'\r') return XK_Return;
  if ((character >= 0x20 && character <= 0x7e) || (character >= 0xa0 && character <= 0xff)) {
    return character;
  }
  if (character > 0x10ffff || (character >= 0xd800 && character <= 0xdfff)) return NoSymbol;
  return 0x01000000 | character;
}

namespace {

// The group a key uses when `group` is active: its own rule applies to groups beyond its own.
std::optional<unsigned> effective_group(XkbDescPtr xkb, unsigned keycode, unsigned group) {
  const unsigned groups = XkbKeyNumGroups(xkb, keycode);
  if (groups == 0) return std::nullopt;
  if (group < groups) return group;
  const unsigned info = XkbKeyGroupInfo(xkb, keycode);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange:
      return groups - 1;
    case XkbRedirectIntoRange:
      return XkbOutOfRangeGroupNumber(info) < groups ? XkbOutOfRangeGroupNumber(info) : 0;
    default:
      return group % groups;
  }
}

}  // namespace

KeySym symbol_at(XkbDescPtr xkb, unsigned keycode, unsigned group, unsigned level) {
  const std::optional<unsigned> used = effective_group(xkb, keycode, group);
  if (!used || level >= static_cast<unsigned>(XkbKeyGroupWidth(xkb, keycode, *used))) return NoSymbol;
  return XkbKeySymEntry(xkb, keycode, level, *used);
}

bool has_no_symbols(XkbDescPtr xkb, unsigned keycode) {
  const KeySym* syms = XkbKeySymsPtr(xkb, keycode);
  const int count = XkbKeyNumSyms(xkb, keycode);
  return std::all_of(syms, syms + count, [](KeySym sym) { return sym == NoSymbol; });
}

std::optional<unsigned> level_modifiers(XkbDescPtr xkb, unsigned keycode, unsigned group, unsigned level) {
  if (level == 0) return 0u;
  const std::optional<unsigned> used = effective_group(xkb, keycode, group);
  if (!used) return std::nullopt;
  const XkbKeyTypePtr type = XkbKeyKeyType(xkb, keycode, *used);
  for (int i = 0; i < type->map_count; ++i) {
    if (type->map[i].active && type->map[i].level == level) return type->map[i].mods.mask;
  }
  return std::nullopt;
}

}  // namespace quillora::x11
