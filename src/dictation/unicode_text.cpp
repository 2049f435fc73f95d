#include "dictation/unicode_text.h"

namespace quillora {
namespace {

// Length of the UTF-8 sequence that starts with `lead`; 1 for a stray byte so it is kept whole.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xf0 && lead <= 0xf4) return 4;
    if (lead >= 0xe0) return 3;
    if (lead >= 0xc2 && lead <= 0xdf) return 2;
    return 1;
}

char32_t decode_at(std::string_view text, std::size_t at, std::size_t length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    switch (length) {
        case 2: return (char32_t(byte(0) & 0x1f) << 6) | (byte(1) & 0x3f);
        case 3: return (char32_t(byte(0) & 0x0f) << 12) | (char32_t(byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
        case 4:
            return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3f) << 12) |
                   (char32_t(byte(2) & 0x3f) << 6) | (byte(3) & 0x3f);
        default: return byte(0);
    }
}

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

}  // namespace

std::string strip_unicode_whitespace(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = sequence_length(static_cast<unsigned char>(text[at]));
        if (at + length > text.size()) length = 1;
        if (!is_unicode_whitespace(decode_at(text, at, length))) {
            if (begin == text.size()) begin = at;
            end = at + length;
        }
        at += length;
    }
    return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::string first_code_points(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
        const std::size_t length = sequence_length(static_cast<unsigned char>(text[at]));
        at = at + length > text.size() ? text.size() : at + length;
    }
    return std::string(text.substr(0, at));
}

}  // namespace quillora
