#pragma once

#include <stdexcept>
#include <string>

namespace quillora {

class WindowTitleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The title of the window that has the user's attention: the window manager's active window, or
// the window with the keyboard focus when no window manager runs. Empty when there is no such
// window or it has no title; throws WindowTitleError when it cannot be read.
std::string foreground_window_title();

}  // namespace quillora
