#include "auth/pkce.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/stub_auth_service.h"

namespace quillora {
namespace {

TEST(PkceTest, Rfc7636AppendixBExample) {
  EXPECT_EQ(pkce_challenge_for("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PkceTest, GeneratedPairsAreFullLengthUnpaddedAndMatchTheirChallenge) {
  std::set<std::string> verifiers;
  for (int i = 0; i < 50; ++i) {
    const PkcePair pair = generate_pkce_pair();
    for (const std::string& text : {pair.verifier, pair.challenge}) {
      ASSERT_EQ(text.size(), 43u) << text;
      EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos)
          << text;
    }
    // Checked with an independent S256 computation (the stand-in service's).
    EXPECT_EQ(pair.challenge, testing::s256(pair.verifier));
    verifiers.insert(pair.verifier);
  }
  EXPECT_EQ(verifiers.size(), 50u);
}

TEST(PkceTest, Base64UrlEncodingTable) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {std::string("\xfb\xff\xfe", 3), "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    std::string decoded;
    ASSERT_TRUE(base64url_decode(c.text, decoded)) << c.text;
    EXPECT_EQ(decoded, c.bytes);
  }
  std::string ignored;
  EXPECT_TRUE(base64url_decode("Zm8=", ignored));
  EXPECT_EQ(ignored, "fo");
  EXPECT_FALSE(base64url_decode("Zm+v", ignored));
  EXPECT_FALSE(base64url_decode("Z", ignored));
}

TEST(PkceTest, PercentEncodingOfPathsAndQueryValues) {
  EXPECT_EQ(percent_encode_path("http://localhost:8088/auth/callback"), "http%3A//localhost%3A8088/auth/callback");
  EXPECT_EQ(percent_encode_path("a b~c-d_e.f"), "a%20b~c-d_e.f");
  EXPECT_EQ(percent_encode_path("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(percent_encode_component("x&id=neq.0/y"), "x%26id%3Dneq.0%2Fy");
}

}  // namespace
}  // namespace quillora
