#pragma once

// Which spare key codes each client of the X server has mapped to a character, so that two
// clients never map the same one and the spares of a client that died without emptying them
// (killed, crashed) are found and emptied by the next one. Only .cpp files of this folder include
// it (it pulls in Xlib).
//
// The record is a property of the root window: one entry per key code, naming its owner by a
// window that the owner's mapping connection made. The server destroys that window when the
// connection ends, however the process ended, so an owner is gone exactly when its window is;
// unlike a process id this holds for a client on another host and survives no reuse (a random
// mark on the window tells a reused window id apart). Every change of a key code and of the
// record happens under a server grab, so two clients taking spares at once never meet.

#include <X11/Xlib.h>

#include <map>
#include <set>

#include "platform/x11_keymap.h"

namespace quillora::x11 {

class SpareRegistry {
 public:
  // The connection that maps this process's spares from now on; it stays open until they are
  // emptied (or the process ends). A new connection (another server) makes a new owner.
  void set_owner_connection(Display* display);

  // Empties the key codes of owners that are gone (unless a keymap loaded since has put a key of
  // its own there) and drops their entries. Gives the key codes that other living owners hold:
  // they are neither spares nor layout keys for this process.
  std::set<unsigned> reclaim(Display* display);

  // Gives each key code its symbols on the owner connection, in one change of the keymap (every
  // client re-reads it once), and records them as this process's; a key with a third or fourth
  // symbol gets the key type `four_level_type` (an index into the keymap's types). Leaves out,
  // unchanged, a key code that is neither empty nor already this process's spare (a client took
  // it since the caller looked); gives the key codes mapped. Throws SyntheticInputError when the
  // server refuses.
  std::set<unsigned> map(const std::map<unsigned, SpareSymbols>& keys, int four_level_type);

  // Empties those of this process's spares that still carry their first character (by key code)
  // and drops every entry of this process. False when the server refused a change.
  bool empty(const std::map<unsigned, KeySym>& spares);

 private:
  Display* _display = nullptr;
  Window _owner = None;
  unsigned long _mark = 0;
};

}  // namespace quillora::x11
