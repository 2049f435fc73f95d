#include "updater/tuf/release_version.h"

#include <gtest/gtest.h>

namespace quillora::tuf {
namespace {

ReleaseVersion v(const char* text) {
    auto parsed = ReleaseVersion::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(*ReleaseVersion::parse("0"));
}

TEST(ReleaseVersionTest, OrdersNumericallyWithPreReleasesBeforeTheFinalRelease) {
    // Each entry is lower than the next one.
    const char* ascending[] = {"0.2.1", "0.2.2", "0.9", "0.10", "1.0.0a1", "1.0.0a2", "1.0.0b1",
                               "1.0.0rc1", "1.0.0rc2", "1.0", "1.0.1", "2"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(v(ascending[i + 1]), v(ascending[i]));
    }
    EXPECT_EQ(v("1.0"), v("1.0.0"));
    EXPECT_EQ(v("0.3.0b1").prerelease_kind(), "b");
    EXPECT_FALSE(v("0.3.0").is_prerelease());
}

TEST(ReleaseVersionTest, RefusesTextThatIsNoReleaseVersion) {
    for (const char* bad : {"", "1.", ".1", "1..2", "v1.0", "1.0-beta", "1.0b", "1.0c1", "1.0/../2", "1.0 ",
                            "../../1.0", "1.0.tar", "1234567890.0", "1.2.3.4.5.6.7.8.9"}) {
        EXPECT_FALSE(ReleaseVersion::parse(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace quillora::tuf
