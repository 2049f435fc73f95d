#pragma once

#include <string>
#include <string_view>

namespace quillora {

// Percent-encodes all but the RFC 3986 unreserved characters (ASCII letters, digits, "-", ".", "_",
// "~"), and "/" too when keep_slash is set; upper-case hexadecimal.
std::string percent_encode(std::string_view text, bool keep_slash);

// A path: "/" kept.
inline std::string percent_encode_path(std::string_view text) { return percent_encode(text, true); }
// One query value: "/" encoded as well, so a value cannot add query terms.
inline std::string percent_encode_component(std::string_view text) { return percent_encode(text, false); }

}  // namespace quillora
