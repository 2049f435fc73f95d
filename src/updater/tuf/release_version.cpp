#include "updater/tuf/release_version.h"

#include <algorithm>

namespace quillora::tuf {
namespace {

constexpr std::size_t kMaxParts = 8;
constexpr std::size_t kMaxDigits = 9;

bool read_number(std::string_view text, std::size_t& pos, unsigned long long& out) {
    const std::size_t start = pos;
    out = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        out = out * 10 + static_cast<unsigned>(text[pos] - '0');
        ++pos;
    }
    return pos > start && pos - start <= kMaxDigits;
}

int pre_rank(const std::string& pre) {
    if (pre == "a") return 0;
    if (pre == "b") return 1;
    if (pre == "rc") return 2;
    return 3;  // final
}

}  // namespace

std::optional<ReleaseVersion> ReleaseVersion::parse(std::string_view text) {
    ReleaseVersion v;
    std::size_t pos = 0;
    while (true) {
        unsigned long long part = 0;
        if (!read_number(text, pos, part)) return std::nullopt;
        v.release_.push_back(part);
        if (v.release_.size() > kMaxParts) return std::nullopt;
        if (pos < text.size() && text[pos] == '.') {
            ++pos;
            continue;
        }
        break;
    }
    if (pos < text.size()) {
        for (const char* marker : {"rc", "a", "b"}) {
            std::string_view m(marker);
            if (text.substr(pos, m.size()) == m) {
                v.pre_ = marker;
                pos += m.size();
                break;
            }
        }
        if (v.pre_.empty() || !read_number(text, pos, v.pre_number_)) return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    v.text_ = std::string(text);
    return v;
}

std::strong_ordering ReleaseVersion::operator<=>(const ReleaseVersion& other) const {
    const std::size_t n = std::max(release_.size(), other.release_.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned long long a = i < release_.size() ? release_[i] : 0;
        const unsigned long long b = i < other.release_.size() ? other.release_[i] : 0;
        if (a != b) return a <=> b;
    }
    if (auto c = pre_rank(pre_) <=> pre_rank(other.pre_); c != 0) return c;
    return pre_number_ <=> other.pre_number_;
}

}  // namespace quillora::tuf
