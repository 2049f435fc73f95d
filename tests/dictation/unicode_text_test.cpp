#include "dictation/unicode_text.h"

#include <gtest/gtest.h>

namespace quillora {
namespace {

TEST(UnicodeText, StripRemovesUnicodeWhiteSpaceOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  hello  ", "hello"},
        {"\t\r\n hello\nworld \n", "hello\nworld"},
        {"\u00a0\u3000Grüße\u2003", "Grüße"},
        {"\u200bzero width stays\u200b", "\u200bzero width stays\u200b"},  // not white space for Python either
        {" \u2028\u2029\u0085 ", ""},
        {"", ""},
        {"👋 ", "👋"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(strip_unicode_whitespace(input), expected) << input;
}

TEST(UnicodeText, CutCountsCodePointsNotBytes) {
    EXPECT_EQ(first_code_points("abcdef", 3), "abc");
    EXPECT_EQ(first_code_points("ééé", 2), "éé");
    EXPECT_EQ(first_code_points("a👋b", 2), "a👋");
    EXPECT_EQ(first_code_points("short", 250), "short");
    EXPECT_EQ(first_code_points("", 3), "");
    std::string long_text;
    for (int i = 0; i < 300; ++i) long_text += "ü";
    EXPECT_EQ(first_code_points(long_text, 250).size(), 500u);
}

}  // namespace
}  // namespace quillora
