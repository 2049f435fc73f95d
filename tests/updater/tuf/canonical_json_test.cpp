#include "updater/tuf/canonical_json.h"

#include "updater/tuf/errors.h"

#include <gtest/gtest.h>

namespace quillora::tuf {
namespace {

TEST(CanonicalJsonTest, SortsMembersDropsWhitespaceAndEscapesOnlyQuoteAndBackslash) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {R"({"b": 1, "a": [true, false, null], "c": {"z": -3, "y": "x"}})",
         R"({"a":[true,false,null],"b":1,"c":{"y":"x","z":-3}})"},
        {R"({"s": "quote \" back \\ slash"})", R"({"s":"quote \" back \\ slash"})"},
        // Control characters and non-ASCII text are written raw, not as \n or \u escapes.
        {R"({"s": "line\nbreak \u00e9"})", "{\"s\":\"line\nbreak \xc3\xa9\"}"},
        // Members sort by UTF-8 bytes: upper case before lower case, "é" after "z".
        {R"({"\u00e9": 1, "z": 2, "Z": 3, "a": 4})", "{\"Z\":3,\"a\":4,\"z\":2,\"\xc3\xa9\":1}"},
        {R"({"big": 18446744073709551615, "neg": -9223372036854775808})",
         R"({"big":18446744073709551615,"neg":-9223372036854775808})"},
        {R"([])", R"([])"},
        {R"({})", R"({})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonical_json(nlohmann::ordered_json::parse(c.input)), c.expected) << c.input;
    }
}

TEST(CanonicalJsonTest, RefusesFloatingPointNumbers) {
    try {
        canonical_json(nlohmann::ordered_json::parse(R"({"a": [1.5]})"));
        FAIL() << "a float was accepted";
    } catch (const TufError& e) {
        EXPECT_EQ(e.reason(), FailureReason::malformed);
        EXPECT_FALSE(e.is_transport());
    }
}

}  // namespace
}  // namespace quillora::tuf
