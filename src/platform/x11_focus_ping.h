#pragma once

// Whether the application with the keyboard focus has handled the events the server sent it so
// far. X cannot tell, but the application can: it answers a _NET_WM_PING (EWMH) once it handles
// it, and a ping sent now is queued behind every event already sent. Only .cpp files of this
// folder include it (it pulls in Xlib).

#include <X11/Xlib.h>

#include <chrono>
#include <optional>

namespace quillora::x11 {

// The top-level window of the application with the keyboard focus.
struct FocusedApplication {
  Window window = None;
  bool promises_answer = false;  // it lists _NET_WM_PING in WM_PROTOCOLS
};

// The focused application's top-level window; none when nothing has the focus, the window has no
// WM_PROTOCOLS, or it belongs to this process (whose own event loop may be the one waiting for
// the answer).
std::optional<FocusedApplication> focused_application(Display* display);

// Pings `window` and waits until it answers or `deadline` passes; true when it answered. Uses the
// connection's events for the time of the call.
bool ping_answered(Display* display, Window window, std::chrono::steady_clock::time_point deadline);

}  // namespace quillora::x11
