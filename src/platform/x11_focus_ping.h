#pragma once

// Whether the application with the keyboard focus has handled the events the server sent it so
// far. X cannot tell, but an application that lists _NET_WM_PING (EWMH) in its WM_PROTOCOLS
// answers a ping once it handles it, and a ping sent now is queued behind every event already
// sent. Only .cpp files of this folder include it (it pulls in Xlib).

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <optional>

namespace quillora::x11 {

// The application with the keyboard focus.
struct FocusedApplication {
  Window focus = None;      // the window that has the focus: its client gets the key events
  Window top_level = None;  // the application's top-level client window that holds it
  bool promises_answer = false;  // the top level lists _NET_WM_PING in WM_PROTOCOLS
  pid_t pid = 0;  // its process on this machine (_NET_WM_PID), 0 when unknown
};

// The focused application; none when nothing has the focus, the focus is the root, or the window
// belongs to this process (whose own event loop may be the one waiting for the answer).
std::optional<FocusedApplication> focused_application(Display* display);

// Whether `window` still exists.
bool window_exists(Display* display, Window window);

// Pings the application and waits until it answers or `deadline` passes; true when it answered.
// Only an application that promises answers is pinged: any other gets no WM_PROTOCOLS message
// (xterm, for one, closes on any such message) and the result is false at once. Uses the
// connection's events for the time of the call.
bool ping_answered(Display* display, const FocusedApplication& application,
                   std::chrono::steady_clock::time_point deadline);

}  // namespace quillora::x11
