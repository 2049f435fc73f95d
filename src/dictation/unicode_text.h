#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillora {

// `text` without leading and trailing Unicode white space (the characters Python's str.strip
// removes). `text` is UTF-8; invalid sequences are kept as they are.
std::string strip_unicode_whitespace(std::string_view text);

// The first `count` code points of UTF-8 `text` (never a cut inside a character).
std::string first_code_points(std::string_view text, std::size_t count);

}  // namespace quillora
