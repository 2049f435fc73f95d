#include "platform/display_check.h"

#include <stdexcept>

#include "platform/x11_support.h"

namespace quillora {

std::optional<std::string> x11_display_problem() {
  try {
    x11::open_display();
    return std::nullopt;
  } catch (const std::runtime_error& error) {
    return std::string(error.what());
  }
}

}  // namespace quillora
