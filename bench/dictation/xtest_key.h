#pragma once

// A key pressed and released on the X server through XTest, as xdotool sends it. Kept apart
// because Xlib's macros clash with Qt's and cpp-httplib's names.

#include <memory>

namespace quillora::bench {

class XTestKey {
 public:
  // The key of an X key symbol on $DISPLAY; throws std::runtime_error without a display.
  explicit XTestKey(unsigned long keysym);
  ~XTestKey();
  XTestKey(const XTestKey&) = delete;
  XTestKey& operator=(const XTestKey&) = delete;

  // Presses and releases the key; returns once the server has handled both.
  void tap();

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

// XInitThreads: before any other Xlib call of a process whose threads share Xlib.
void init_xlib_threads();

}  // namespace quillora::bench
