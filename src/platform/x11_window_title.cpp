#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <optional>

#include "platform/window_title.h"
#include "platform/x11_support.h"

namespace quillora {

namespace {

std::optional<Window> window_property(Display* d, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<Window> result;
  if (XGetWindowProperty(d, window, property, 0, 1, False, XA_WINDOW, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    if (type == XA_WINDOW && format == 32 && count == 1) {
      result = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    }
    XFree(data);
  }
  return result;
}

// A window manager runs when the root names a check window that names itself (EWMH).
bool window_manager_runs(Display* d, Window root) {
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  const auto child = window_property(d, root, check);
  if (!child || !*child) return false;
  const auto self = window_property(d, *child, check);
  return self && *self == *child;
}

bool valid_utf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return false;
    }
    i += length;
  }
  return true;
}

std::optional<std::string> title_of(Display* d, Window window) {
  const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, net_wm_name, 0, 65536, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    std::optional<std::string> name;
    if (type == utf8 && format == 8) name = std::string(reinterpret_cast<char*>(data), count);
    XFree(data);
    if (name) return name;
  }
  XTextProperty property{};
  if (XGetWMName(d, window, &property) && property.value) {
    std::string name;
    const std::string raw(reinterpret_cast<char*>(property.value), property.nitems);
    if (property.encoding == XA_STRING && valid_utf8(raw)) {
      // Many programs (xdotool among them) store UTF-8 bytes as STRING; Latin-1 text that is
      // also valid UTF-8 is rare enough.
      XFree(property.value);
      return raw;
    }
    char** list = nullptr;
    int items = 0;
    if (Xutf8TextPropertyToTextList(d, &property, &list, &items) >= Success && list) {
      if (items > 0) name = list[0];
      XFreeStringList(list);
    } else {
      name.assign(reinterpret_cast<char*>(property.value), property.nitems);
    }
    XFree(property.value);
    return name;
  }
  return std::nullopt;
}

}  // namespace

std::string foreground_window_title() {
  x11::DisplayPtr display;
  try {
    display = x11::open_display();
  } catch (const std::exception& error) {
    throw WindowTitleError(error.what());
  }
  Display* d = display.get();
  const Window root = DefaultRootWindow(d);
  x11::ErrorTrap trap(d);  // the window may be destroyed while we look at it
  Window window = None;
  if (window_manager_runs(d, root)) {
    window = window_property(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False)).value_or(None);
  } else {
    int revert = 0;
    XGetInputFocus(d, &window, &revert);
    if (window == PointerRoot) window = None;
  }
  // The focus often sits on a child of the top-level window; the title is on the top level.
  while (window != None && window != root) {
    if (auto title = title_of(d, window)) {
      const std::string error = trap.sync_and_check();
      if (!error.empty()) throw WindowTitleError(error);
      return title->substr(0, title->find('\0'));
    }
    Window parent = None, root_return = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, window, &root_return, &parent, &children, &count)) {
      throw WindowTitleError("the focused window went away");
    }
    if (children) XFree(children);
    window = parent;
  }
  const std::string error = trap.sync_and_check();
  if (!error.empty()) throw WindowTitleError(error);
  return std::string();
}

}  // namespace quillora
