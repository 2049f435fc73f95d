#pragma once

// Small helpers shared by the X11 implementations of the keyboard, clipboard and window-title
// facilities. Only .cpp files of this folder include it (it pulls in Xlib).

#include <X11/Xlib.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace quillora::x11 {

// Must run before the first Xlib call of the process; every helper here calls it.
void ensure_threads();

struct DisplayCloser {
  void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A new private connection to $DISPLAY; throws std::runtime_error when there is none.
DisplayPtr open_display();
// The same to the named display (e.g. DisplayString of another connection).
DisplayPtr open_display(const std::string& name);

// A server that goes away must not end the process through this connection (Xlib's default
// exits); its calls then fail instead.
void survive_server_loss(Display* display);

// Whether the server has closed this connection (it went away).
bool connection_closed(Display* display);

// Holds the X server for one connection while it lives (or until release): no other client's
// request runs in between.
class ServerGrab {
 public:
  explicit ServerGrab(Display* display) : _display(display) { XGrabServer(display); }
  ~ServerGrab() { release(); }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;
  void release() {
    if (!_display) return;
    XUngrabServer(_display);
    XFlush(_display);
    _display = nullptr;
  }

 private:
  Display* _display;
};

// Collects the protocol errors of one display while it lives. Xlib's error handler is global, so
// the trap installs its own handler for its lifetime and hands errors of other displays on.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // XSync, then the first error seen since the trap was made (empty when none).
  std::string sync_and_check();

 private:
  Display* _display;
};

// Hands the RECORD data that has arrived on `data` (a connection that only carries an enabled
// context) to the context's callback. The server may also send such a connection core events: a
// keymap change while the connection is set up gives it MappingNotify events. Xlib reads on only
// while no event waits in the queue, so they are dropped here, or every later datum would stay
// unread.
void process_record_data(Display* data);

// The part of a resource id that names the client that made it (equal for every window of one
// connection).
XID client_of(Display* display, XID resource);

// Text of an X protocol error, e.g. "BadValue (integer parameter out of range) in request 132.2".
std::string describe_error(Display* display, const XErrorEvent& error);

}  // namespace quillora::x11
