#include "xtest_key.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <stdexcept>

namespace quillora::bench {

struct XTestKey::Connection {
  Display* display = nullptr;
  KeyCode keycode = 0;
};

XTestKey::XTestKey(unsigned long keysym) : connection_(std::make_unique<Connection>()) {
  connection_->display = XOpenDisplay(nullptr);
  if (!connection_->display) throw std::runtime_error("cannot open the X display");
  connection_->keycode = XKeysymToKeycode(connection_->display, keysym);
}

XTestKey::~XTestKey() { XCloseDisplay(connection_->display); }

void XTestKey::tap() {
  XTestFakeKeyEvent(connection_->display, connection_->keycode, True, 0);
  XTestFakeKeyEvent(connection_->display, connection_->keycode, False, 0);
  XSync(connection_->display, False);
}

void init_xlib_threads() { XInitThreads(); }

}  // namespace quillora::bench
