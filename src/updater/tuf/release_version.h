#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::tuf {

// A release version: dot-separated numbers, optionally followed by a pre-release marker "a", "b" or "rc"
// and its number ("0.2.1", "0.10", "1.0.0b2", "1.0rc1"). Ordered numerically part by part, missing
// trailing parts counting as 0 (0.10 > 0.9, 1.0 == 1.0.0), and a < b < rc < final for one release.
class ReleaseVersion {
public:
    // nullopt for any other text, so such a text can never name an archive.
    static std::optional<ReleaseVersion> parse(std::string_view text);

    bool is_prerelease() const { return !pre_.empty(); }
    // "a", "b", "rc", or "" for a final release.
    const std::string& prerelease_kind() const { return pre_; }
    const std::string& text() const { return text_; }

    std::strong_ordering operator<=>(const ReleaseVersion& other) const;
    bool operator==(const ReleaseVersion& other) const { return (*this <=> other) == 0; }

private:
    std::vector<unsigned long long> release_;
    std::string pre_;
    unsigned long long pre_number_ = 0;
    std::string text_;
};

}  // namespace quillora::tuf
