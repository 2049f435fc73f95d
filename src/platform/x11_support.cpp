#include "platform/x11_support.h"

#include <X11/extensions/record.h>
#include <poll.h>

#include <cstdlib>
#include <map>
#include <mutex>

// Last: it defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace quillora::x11 {

namespace {

std::once_flag g_threads_once;

struct TrapState {
  std::mutex mutex;
  std::map<Display*, std::pair<int, std::string>> traps;  // display -> (nesting, first error)
  XErrorHandler previous = nullptr;
  int installed = 0;
};

TrapState& trap_state() {
  static TrapState* state = new TrapState();  // never destroyed: handlers may run during exit
  return *state;
}

int trap_handler(Display* display, XErrorEvent* error) {
  TrapState& state = trap_state();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(state.mutex);
    auto it = state.traps.find(display);
    if (it != state.traps.end()) {
      if (it->second.second.empty()) it->second.second = describe_error(display, *error);
      return 0;
    }
    previous = state.previous;
  }
  return previous ? previous(display, error) : 0;
}

}  // namespace

void ensure_threads() {
  std::call_once(g_threads_once, [] { XInitThreads(); });
}

void DisplayCloser::operator()(Display* display) const {
  if (display) XCloseDisplay(display);
}

DisplayPtr open_display() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) throw std::runtime_error("no X display (DISPLAY is not set)");
  return open_display(std::string(name));
}

DisplayPtr open_display(const std::string& name) {
  ensure_threads();
  Display* display = XOpenDisplay(name.c_str());
  if (!display) throw std::runtime_error("cannot open X display " + name);
  return DisplayPtr(display);
}

ErrorTrap::ErrorTrap(Display* display) : _display(display) {
  TrapState& state = trap_state();
  std::lock_guard lock(state.mutex);
  auto& entry = state.traps[display];
  if (entry.first++ == 0) entry.second.clear();
  if (state.installed++ == 0) {
    // Another library (Qt) may have replaced the handler since; take it over again each time.
    XErrorHandler old = XSetErrorHandler(trap_handler);
    state.previous = (old == trap_handler) ? nullptr : old;
  }
}

ErrorTrap::~ErrorTrap() {
  // Errors of requests made since the last check; none when the server has answered them all.
  if (NextRequest(_display) - 1 != LastKnownRequestProcessed(_display)) XSync(_display, False);
  TrapState& state = trap_state();
  std::lock_guard lock(state.mutex);
  auto it = state.traps.find(_display);
  if (it != state.traps.end() && --it->second.first == 0) state.traps.erase(it);
  if (--state.installed == 0) {
    XSetErrorHandler(state.previous);
    state.previous = nullptr;
  }
}

std::string ErrorTrap::sync_and_check() {
  XSync(_display, False);
  TrapState& state = trap_state();
  std::lock_guard lock(state.mutex);
  auto it = state.traps.find(_display);
  if (it == state.traps.end()) return {};
  std::string error = it->second.second;
  it->second.second.clear();
  return error;
}

void survive_server_loss(Display* display) {
  // Xlib's own handler exits before a connection's exit handler gets a say; this one leaves the
  // decision to that exit handler, which is Xlib's exit for every other connection.
  static std::once_flag handler_once;
  std::call_once(handler_once, [] { XSetIOErrorHandler([](Display*) { return 0; }); });
  XSetIOErrorExitHandler(display, [](Display*, void*) {}, nullptr);
}

bool connection_closed(Display* display) {
  pollfd connection{ConnectionNumber(display), POLLIN, 0};
  return poll(&connection, 1, 0) > 0 && (connection.revents & (POLLHUP | POLLERR));
}

void process_record_data(Display* data) {
  XRecordProcessReplies(data);
  while (XQLength(data) > 0) {
    XEvent ignored;
    XNextEvent(data, &ignored);
    XRecordProcessReplies(data);
  }
}

XID client_of(Display* display, XID resource) {
  return resource & ~reinterpret_cast<_XDisplay*>(display)->resource_mask;
}

std::string describe_error(Display* display, const XErrorEvent& error) {
  char text[256] = {0};
  XGetErrorText(display, error.error_code, text, sizeof text);
  return std::string(text) + " in request " + std::to_string(error.request_code) + "." +
         std::to_string(error.minor_code);
}

}  // namespace quillora::x11
