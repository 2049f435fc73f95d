// The Fernet token format: the published acceptance vectors, and both directions against Python's
// cryptography package.

#include "storage/fernet.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <chrono>

#include <ctime>
#include <fstream>

namespace quillora {
namespace {

using test::python_peer;

nlohmann::json load_vectors(const std::string& name) {
  std::ifstream in(std::string(QUILLORA_TEST_DATA_DIR) + "/" + name);
  return nlohmann::json::parse(in);
}

// "1985-10-26T01:20:00-07:00" -> seconds since the epoch.
std::uint64_t parse_rfc3339(const std::string& text) {
  std::tm tm{};
  int offset_h = 0;
  int offset_m = 0;
  char sign = '+';
  std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
              &tm.tm_min, &tm.tm_sec, &sign, &offset_h, &offset_m);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const long offset = (offset_h * 3600L + offset_m * 60L) * (sign == '-' ? -1 : 1);
  return static_cast<std::uint64_t>(timegm(&tm) - offset);
}

TEST(FernetVectors, GeneratedTokensMatchByteForByte) {
  for (const auto& v : load_vectors("generate.json")) {
    std::array<std::uint8_t, 16> iv{};
    for (std::size_t i = 0; i < 16; ++i) iv[i] = v["iv"][i].get<std::uint8_t>();
    const fernet::Fernet f(v["secret"].get<std::string>());
    EXPECT_EQ(f.encrypt_at(v["src"].get<std::string>(), parse_rfc3339(v["now"]), iv), v["token"].get<std::string>());
  }
}

TEST(FernetVectors, ValidTokensOpen) {
  for (const auto& v : load_vectors("verify.json")) {
    const fernet::Fernet f(v["secret"].get<std::string>());
    EXPECT_EQ(f.decrypt(v["token"].get<std::string>()), v["src"].get<std::string>());
  }
}

TEST(FernetVectors, InvalidTokensAreRefused) {
  // These records carry no time-to-live: the check never compares a token's time with the clock.
  // The vectors that are invalid only because of their age or a future time ("expired TTL",
  // "far-future TS") are intact tokens here and must open; every other one is refused.
  int refused = 0;
  for (const auto& v : load_vectors("invalid.json")) {
    const std::string desc = v["desc"];
    const fernet::Fernet f(v["secret"].get<std::string>());
    if (desc == "expired TTL" || desc == "far-future TS (unacceptable clock skew)") {
      EXPECT_NO_THROW(f.decrypt(v["token"].get<std::string>())) << desc;
      continue;
    }
    EXPECT_THROW(f.decrypt(v["token"].get<std::string>()), fernet::InvalidToken) << desc;
    ++refused;
  }
  EXPECT_EQ(refused, 6);
}

TEST(FernetKey, GeneratedKeysAre32RandomBytes) {
  const std::string a = fernet::generate_key();
  const std::string b = fernet::generate_key();
  EXPECT_EQ(a.size(), 44u);
  EXPECT_EQ(a.back(), '=');
  EXPECT_NE(a, b);
  EXPECT_NO_THROW(fernet::check_key(a));
}

TEST(FernetKey, MalformedKeysAreRefusedWithoutQuotingThem) {
  const std::string good = fernet::generate_key();
  for (const std::string& bad : {std::string(), good.substr(0, 43), good + "AAAA", std::string(44, '%'),
                                 std::string("c2hvcnQ="), good.substr(0, 42) + "+/"}) {
    try {
      fernet::check_key(bad);
      ADD_FAILURE() << "accepted a malformed key of length " << bad.size();
    } catch (const fernet::InvalidKey& e) {
      if (!bad.empty()) {
        EXPECT_EQ(std::string(e.what()).find(bad), std::string::npos);
      }
    }
  }
}

TEST(FernetBase64, RoundTripsEveryLengthAndRejectsNonCanonicalText) {
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    std::string decoded;
    const std::string text = fernet::urlsafe_b64encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    ASSERT_TRUE(fernet::urlsafe_b64decode(text, decoded));
    EXPECT_EQ(decoded, bytes);
    bytes += static_cast<char>(n * 37 + 250);
  }
  std::string out;
  for (const char* bad : {"abc", "ab=c", "a===", "ab+/", "ab c", "=abc", "ab\ncd=="}) {
    EXPECT_FALSE(fernet::urlsafe_b64decode(bad, out)) << bad;
  }
}

TEST(FernetTokens, LayoutAndFreshIvPerToken) {
  const fernet::Fernet f(fernet::generate_key());
  const std::string plain(100, 'x');
  // The wall clock read the way the token's time is read (time() may lag it by a tick).
  const auto wall_seconds = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const std::uint64_t before = wall_seconds();
  const std::string a = f.encrypt(plain);
  const std::string b = f.encrypt(plain);
  const std::uint64_t after = wall_seconds();
  EXPECT_NE(a, b);
  std::string raw;
  ASSERT_TRUE(fernet::urlsafe_b64decode(a, raw));
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x80);
  EXPECT_EQ(raw.size(), 1 + 8 + 16 + 112 + 32u);  // 100 bytes pad to 112
  std::uint64_t ts = 0;
  for (int i = 1; i <= 8; ++i) ts = (ts << 8) | static_cast<unsigned char>(raw[i]);
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  EXPECT_EQ(f.decrypt(a), plain);
  EXPECT_EQ(f.decrypt(b), plain);
}

TEST(FernetTokens, EveryFlippedByteIsRefused) {
  const fernet::Fernet f(fernet::generate_key());
  const std::string token = f.encrypt("secret record");
  std::string raw;
  ASSERT_TRUE(fernet::urlsafe_b64decode(token, raw));
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string changed = raw;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_THROW(f.decrypt(fernet::urlsafe_b64encode(changed)), fernet::InvalidToken) << "byte " << i;
  }
  EXPECT_THROW(f.decrypt(token.substr(0, token.size() - 4)), fernet::InvalidToken);
  EXPECT_THROW(fernet::Fernet(fernet::generate_key()).decrypt(token), fernet::InvalidToken);
}

// ---- against Python's cryptography ----

TEST(FernetWithPython, TokensMadeHereOpenThere) {
  const std::string key = fernet::generate_key();
  const fernet::Fernet f(key);
  const std::vector<std::string> plains = {"", "hello", std::string(16, 'a'), std::string(2048, 'z'),
                                           std::string("\x00\xff\x80 binary", 10)};
  nlohmann::json requests = nlohmann::json::array();
  std::vector<std::string> tokens;
  for (const auto& p : plains) {
    tokens.push_back(f.encrypt(p));
    requests.push_back({{"op", "decrypt"}, {"key", key}, {"token", tokens.back()}});
  }
  // Refused by Python too: a flipped byte, a wrong key, a truncated token.
  std::string raw;
  ASSERT_TRUE(fernet::urlsafe_b64decode(tokens[1], raw));
  raw[30] = static_cast<char>(raw[30] ^ 0x40);
  requests.push_back({{"op", "decrypt"}, {"key", key}, {"token", fernet::urlsafe_b64encode(raw)}});
  requests.push_back({{"op", "decrypt"}, {"key", fernet::generate_key()}, {"token", tokens[1]}});
  requests.push_back({{"op", "decrypt"}, {"key", key}, {"token", tokens[1].substr(0, tokens[1].size() - 8)}});

  const auto answers = python_peer(requests);
  for (std::size_t i = 0; i < plains.size(); ++i) {
    ASSERT_TRUE(answers[i]["ok"].get<bool>()) << i;
    EXPECT_EQ(test::from_hex(answers[i]["plain_hex"].get<std::string>()), plains[i]) << i;
  }
  for (std::size_t i = plains.size(); i < answers.size(); ++i) {
    EXPECT_FALSE(answers[i]["ok"].get<bool>()) << i;
  }
}

TEST(FernetWithPython, TokensMadeThereOpenHereWhateverTheirTime) {
  const std::string key = fernet::generate_key();
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  const std::vector<std::pair<std::string, nlohmann::json>> cases = {
      {"now", nullptr}, {"epoch", 0}, {"ancient", 499162800}, {"next year", now + 366 * 86400},
      {"far future", 4102444800LL}};
  const std::string plain = "{\"session\":\"x\"}";
  nlohmann::json requests = nlohmann::json::array();
  for (const auto& c : cases) {
    requests.push_back({{"op", "encrypt"}, {"key", key}, {"plain_hex", test::to_hex(plain)}, {"time", c.second}});
  }
  const auto answers = python_peer(requests);
  const fernet::Fernet f(key);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string token = answers[i]["token"];
    EXPECT_EQ(f.decrypt(token), plain) << cases[i].first;
    // And refused: a flipped byte, a wrong key, a truncated token.
    std::string raw;
    ASSERT_TRUE(fernet::urlsafe_b64decode(token, raw));
    raw[raw.size() - 40] = static_cast<char>(raw[raw.size() - 40] ^ 0x01);
    EXPECT_THROW(f.decrypt(fernet::urlsafe_b64encode(raw)), fernet::InvalidToken);
    EXPECT_THROW(fernet::Fernet(fernet::generate_key()).decrypt(token), fernet::InvalidToken);
    EXPECT_THROW(f.decrypt(token.substr(0, token.size() - 4)), fernet::InvalidToken);
  }
}

}  // namespace
}  // namespace quillora
