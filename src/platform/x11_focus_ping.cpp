#include "platform/x11_focus_ping.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/x11_support.h"

namespace quillora::x11 {

namespace {

bool lists_ping(Display* display, Window window) {
  Atom* protocols = nullptr;
  int count = 0;
  if (!XGetWMProtocols(display, window, &protocols, &count)) return false;
  const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  const bool listed = std::find(protocols, protocols + count, ping) != protocols + count;
  XFree(protocols);
  return listed;
}

bool has_property(Display* display, Window window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 0, False,
                     AnyPropertyType, &type, &format, &count, &after, &data);
  if (data) XFree(data);
  return type != None;
}

// _NET_WM_PID, when the window says it runs on this machine (or does not say where).
pid_t local_pid(Display* display, Window window) {
  XTextProperty machine{};
  if (XGetWMClientMachine(display, window, &machine) && machine.value) {
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    const bool here = std::string(reinterpret_cast<char*>(machine.value), machine.nitems) == host;
    XFree(machine.value);
    if (!here) return 0;
  }
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) != Success) {
    return 0;
  }
  const pid_t pid = data && format == 32 && count == 1
                        ? static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data))
                        : 0;
  if (data) XFree(data);
  return pid;
}

Window parent_of(Display* display, Window window) {
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return None;
  if (children) XFree(children);
  return parent;
}

std::optional<FocusedApplication> find_focused(Display* display) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  const Window root = DefaultRootWindow(display);
  if (focus == None || focus == PointerRoot || focus == root) return std::nullopt;
  // The top-level client window is the one the window manager marked with WM_STATE; without a
  // window manager, the child of the root. The focus is often a window inside it.
  Window top_level = None;
  for (Window window = focus; window != None && window != root;) {
    if (has_property(display, window, "WM_STATE")) {
      top_level = window;
      break;
    }
    const Window parent = parent_of(display, window);
    if (parent == root) top_level = window;
    window = parent;
  }
  if (top_level == None) return std::nullopt;
  FocusedApplication application;
  application.focus = focus;
  application.top_level = top_level;
  application.promises_answer = lists_ping(display, top_level);
  application.pid = local_pid(display, top_level);
  if (application.pid == getpid()) return std::nullopt;
  return application;
}

}  // namespace

std::optional<FocusedApplication> focused_application(Display* display) {
  ErrorTrap trap(display);  // the window may go away while it is looked at
  std::optional<FocusedApplication> found = find_focused(display);
  if (!trap.sync_and_check().empty()) return std::nullopt;
  return found;
}

bool window_exists(Display* display, Window window) {
  ErrorTrap trap(display);
  XWindowAttributes attributes{};
  const bool found = XGetWindowAttributes(display, window, &attributes) != 0;
  return trap.sync_and_check().empty() && found;
}

bool ping_answered(Display* d, const FocusedApplication& application,
                   std::chrono::steady_clock::time_point deadline) {
  if (!application.promises_answer) return false;
  // Each ping carries its own number, so that an answer to another one (the window manager pings
  // too) does not count.
  static std::atomic<unsigned long> next_token{(static_cast<unsigned long>(getpid()) << 12) & 0xffffffffUL};
  const unsigned long token = next_token++ & 0xffffffffUL;

  const Window window = application.top_level;
  const Window root = DefaultRootWindow(d);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(d, "_NET_WM_PING", False);
  {
    ErrorTrap trap(d);
    // The answer goes to the root window with a mask the application chooses: GTK sends it for
    // substructure listeners, Qt for structure listeners (and the window manager's redirect).
    XSelectInput(d, root, SubstructureNotifyMask | StructureNotifyMask);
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
  XSync(d, True);  // drops the root's events that came meanwhile
  return answered;
}

}  // namespace quillora::x11
