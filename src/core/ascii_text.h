#pragma once

#include <string>
#include <string_view>

namespace quillora {

// `text` with A-Z as a-z; every other byte, those of UTF-8 sequences included, stays as it is.
// For names that compare without regard to case: header names, hotkey names, folder names.
inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quillora
