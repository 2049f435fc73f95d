#pragma once

// Another client that keeps changing the keyboard mapping, as a tool that types through spare key
// codes does: while it runs, every new connection to the server is sent MappingNotify events.

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "support/x11/keyboard_mapping.h"

namespace quillora::test {

class KeymapChurn {
 public:
  // Remaps the last spare key code back and forth on a connection of its own until destroyed,
  // then empties it again.
  KeymapChurn() : _display(XOpenDisplay(nullptr)) {
    if (!_display) throw std::runtime_error("cannot open the X display");
    const std::vector<unsigned> spares = KeyboardMapping::read().spares();
    if (spares.empty()) {
      XCloseDisplay(_display);
      throw std::runtime_error("the keyboard has no spare key code");
    }
    _keycode = static_cast<int>(spares.back());
    _thread = std::thread([this] {
      for (unsigned long round = 0; !_stop; ++round) {
        KeySym symbols[2] = {static_cast<KeySym>(round % 2 ? XK_F33 : XK_F34), NoSymbol};
        XChangeKeyboardMapping(_display, _keycode, 2, symbols, 1);
        XSync(_display, False);
      }
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(_display, _keycode, 1, &none, 1);
      XSync(_display, False);
    });
  }
  ~KeymapChurn() {
    _stop = true;
    _thread.join();
    XCloseDisplay(_display);
  }
  KeymapChurn(const KeymapChurn&) = delete;
  KeymapChurn& operator=(const KeymapChurn&) = delete;

 private:
  Display* _display;
  int _keycode = 0;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

}  // namespace quillora::test
