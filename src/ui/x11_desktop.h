#pragma once

namespace quillora {

// What the overlay needs to know of the X11 desktop, asked over Qt's own connection to it. Call on
// the Qt thread. On other platforms (offscreen) the answers are "no".

// Whether a compositing manager owns _NET_WM_CM_S<screen>, i.e. whether window opacity and
// translucent pixels show on screen at all.
bool compositing_manager_running();

}  // namespace quillora
