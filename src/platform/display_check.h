#pragma once

#include <optional>
#include <string>

namespace quillora {

// Why this process cannot reach the X display that $DISPLAY names, or nothing when a connection
// can be opened. Lets a program refuse to start with a message before a toolkit aborts on it.
std::optional<std::string> x11_display_problem();

}  // namespace quillora
