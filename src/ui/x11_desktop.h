#pragma once

#include <QtGui/qwindowdefs.h>
#include <QtGlobal>

#include <optional>

namespace quillora {

// What the overlay and the capture button need to know of the X11 desktop, asked over Qt's own
// connection to it. Call on the Qt thread. On other platforms (offscreen) the answers are "no".

// Whether a compositing manager owns _NET_WM_CM_S<screen>, i.e. whether window opacity and
// translucent pixels show on screen at all.
bool compositing_manager_running();

// The Qt key (Key_Control, Key_Alt, Key_Shift, Key_F1 ... Key_F12) printed on the key with this X
// key code, whatever modifiers are held; none for any other key.
std::optional<int> modifier_or_function_key(quint32 native_scan_code);

// Whether the X input focus is still within `window`'s own line: the window, one of its subwindows
// or one of its ancestors (a window manager's frame, the root), or PointerRoot or None, so that no
// other window has it. Asks the server, so every request sent before is in effect.
bool window_keeps_input_focus(WId window);

}  // namespace quillora
