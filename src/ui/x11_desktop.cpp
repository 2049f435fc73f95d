#include "ui/x11_desktop.h"

#include <QGuiApplication>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace quillora {

namespace {

xcb_connection_t* qt_connection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, FreeReply>;

// The window and its ancestors up to the root, nearest first; stops early when the server fails.
std::vector<xcb_window_t> line_to_root(xcb_connection_t* connection, xcb_window_t window) {
  std::vector<xcb_window_t> line;
  while (window != XCB_NONE) {
    line.push_back(window);
    ReplyPtr<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
    if (!tree) break;
    window = tree->parent;
  }
  return line;
}

bool contains(const std::vector<xcb_window_t>& windows, xcb_window_t window) {
  return std::find(windows.begin(), windows.end(), window) != windows.end();
}

}  // namespace

bool compositing_manager_running() {
  xcb_connection_t* connection = qt_connection();
  if (connection == nullptr) return false;
  // Qt connects to the display that DISPLAY names; its screen number picks the selection.
  char* host = nullptr;
  int display = 0;
  int screen = 0;
  if (!xcb_parse_display(nullptr, &host, &display, &screen)) screen = 0;
  std::free(host);
  const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
  ReplyPtr<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.c_str()),
      nullptr));
  if (!atom) return false;
  ReplyPtr<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
      connection, xcb_get_selection_owner(connection, atom->atom), nullptr));
  return owner && owner->owner != XCB_NONE;
}

std::optional<int> modifier_or_function_key(quint32 native_scan_code) {
  xcb_connection_t* connection = qt_connection();
  if (connection == nullptr || native_scan_code < 8 || native_scan_code > 255) return std::nullopt;
  ReplyPtr<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
      connection,
      xcb_get_keyboard_mapping(connection, static_cast<xcb_keycode_t>(native_scan_code), 1),
      nullptr));
  if (!mapping || xcb_get_keyboard_mapping_keysyms_length(mapping.get()) < 1) return std::nullopt;
  const xcb_keysym_t keysym = xcb_get_keyboard_mapping_keysyms(mapping.get())[0];
  switch (keysym) {
    case XK_Control_L:
    case XK_Control_R:
      return Qt::Key_Control;
    case XK_Alt_L:
    case XK_Alt_R:
      return Qt::Key_Alt;
    case XK_Shift_L:
    case XK_Shift_R:
      return Qt::Key_Shift;
    default:
      break;
  }
  if (keysym >= XK_F1 && keysym <= XK_F12) return Qt::Key_F1 + static_cast<int>(keysym - XK_F1);
  return std::nullopt;
}

bool window_keeps_input_focus(WId window) {
  xcb_connection_t* connection = qt_connection();
  if (connection == nullptr || window == 0) return false;
  ReplyPtr<xcb_get_input_focus_reply_t> focus(
      xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  if (!focus) return false;
  if (focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return true;
  const auto own = static_cast<xcb_window_t>(window);
  return contains(line_to_root(connection, own), focus->focus) ||
         contains(line_to_root(connection, focus->focus), own);
}

}  // namespace quillora
