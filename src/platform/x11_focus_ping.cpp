#include "platform/x11_focus_ping.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/x11_support.h"

namespace quillora::x11 {

namespace {

bool lists_ping(Display* display, Window window, bool* has_protocols) {
  Atom* protocols = nullptr;
  int count = 0;
  *has_protocols = XGetWMProtocols(display, window, &protocols, &count) != 0;
  if (!*has_protocols) return false;
  const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  const bool listed = std::find(protocols, protocols + count, ping) != protocols + count;
  XFree(protocols);
  return listed;
}

bool belongs_to_this_process(Display* display, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) != Success) {
    return false;
  }
  const bool own = data && format == 32 && count == 1 &&
                   *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(getpid());
  if (data) XFree(data);
  return own;
}

std::optional<FocusedApplication> find_focused(Display* display) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot) return std::nullopt;
  const Window root = DefaultRootWindow(display);
  // The focus is often an inner window; the application's top level is the first ancestor that
  // carries WM_PROTOCOLS (above it come the window manager's frames).
  for (Window window = focus; window != None && window != root;) {
    bool has_protocols = false;
    const bool ping = lists_ping(display, window, &has_protocols);
    if (has_protocols) {
      if (belongs_to_this_process(display, window)) return std::nullopt;
      return FocusedApplication{window, ping};
    }
    Window root_return = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root_return, &parent, &children, &count)) return std::nullopt;
    if (children) XFree(children);
    window = parent;
  }
  return std::nullopt;
}

}  // namespace

std::optional<FocusedApplication> focused_application(Display* display) {
  ErrorTrap trap(display);  // the window may go away while it is looked at
  std::optional<FocusedApplication> found = find_focused(display);
  if (!trap.sync_and_check().empty()) return std::nullopt;
  return found;
}

bool ping_answered(Display* d, Window window, std::chrono::steady_clock::time_point deadline) {
  // Each ping carries its own number, so that an answer to another one (the window manager pings
  // too) does not count.
  static std::atomic<unsigned long> next_token{(static_cast<unsigned long>(getpid()) << 12) & 0xffffffffUL};
  const unsigned long token = next_token++ & 0xffffffffUL;

  const Window root = DefaultRootWindow(d);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(d, "_NET_WM_PING", False);
  {
    ErrorTrap trap(d);
    // The answer goes to the root window for whoever selects its substructure events.
    XSelectInput(d, root, SubstructureNotifyMask);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ping);
    event.xclient.data.l[1] = static_cast<long>(token);
    event.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(d, window, False, NoEventMask, &event);
    if (!trap.sync_and_check().empty()) {  // the window is gone
      XSelectInput(d, root, NoEventMask);
      return false;
    }
  }
  bool answered = false;
  while (!answered) {
    while (!answered && XPending(d) > 0) {
      XEvent event{};
      XNextEvent(d, &event);
      answered = event.type == ClientMessage && event.xclient.message_type == protocols &&
                 static_cast<Atom>(event.xclient.data.l[0]) == ping &&
                 static_cast<unsigned long>(event.xclient.data.l[1]) == token;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (answered || left.count() <= 0) break;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count()) + 1) > 0 && (fd.revents & (POLLHUP | POLLERR))) break;
  }
  XSelectInput(d, root, NoEventMask);
  XSync(d, True);  // drops the substructure events that came meanwhile
  return answered;
}

}  // namespace quillora::x11
