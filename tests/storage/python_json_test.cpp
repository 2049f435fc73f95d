// The record payload's JSON text, byte for byte against Python's json.dumps(ensure_ascii=True,
// separators=(",", ":")). The reader of decrypted records is tested with the core services.

#include "core/python_json.h"
#include "storage/secure_storage.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillora {
namespace {

using ojson = nlohmann::ordered_json;

struct JsonCase {
  std::string name;
  ojson value;
  std::string python_input;  // what Python reads; empty: nlohmann's own dump of `value`
};

std::vector<JsonCase> json_cases() {
  const double inf = std::numeric_limits<double>::infinity();
  ojson ordered = ojson::object();
  ordered["b"] = 1;
  ordered["a"] = ojson::array({1, "x", nullptr, true, false, ojson::object(), ojson::array()});
  ordered["nested"] = ojson::object({{"z", ojson::object({{"y", ojson::array({ojson::array({})})}})}});
  return {
      {"ascii and slash", ojson{{"url", "https://a.example/b?c=d</script>"}}, ""},
      {"latin", ojson{{"name", "Ren\xc3\xa9 \xc3\x9f\xc3\xb1"}}, ""},
      {"cjk", ojson{{"t", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"}}, ""},
      {"emoji above U+FFFF", ojson{{"e", "\xf0\x9f\x98\x80 \xf0\x9f\x8e\x99\xef\xb8\x8f"}}, ""},
      {"U+FFFF, U+2028, U+007F", ojson{{"u", "\xef\xbf\xbf\xe2\x80\xa8\x7f"}}, ""},
      {"control characters", ojson{{"c", std::string("\x00\x01\x1f\b\f\n\r\t", 8)}}, ""},
      {"quote and backslash", ojson{{"q\"k\\", "say \"hi\" \\ there"}}, ""},
      {"non-ASCII key", ojson{{"cl\xc3\xa9", "v"}}, ""},
      {"empty", ojson::object(), ""},
      {"member order kept", ordered, ""},
      {"integers", ojson{{"i", ojson::array({0, -1, 9007199254740993LL, std::numeric_limits<std::int64_t>::min(),
                                            std::numeric_limits<std::int64_t>::max(),
                                            std::numeric_limits<std::uint64_t>::max()})}},
       ""},
      {"floats", ojson{{"f", ojson::array({0.0, -0.0, 1.0, -2.5, 0.1, 100.0, 1e15, 1e16, 1.5e16, 1e22, 1e-4,
                                           1e-5, 0.0001234, 2.5e-7, 5e-324, 1.7976931348623157e308,
                                           3.141592653589793, 123456789012345678.0, 1234567890123456.7})}},
       ""},
      {"non-finite floats", ojson{{"n", ojson::array({std::nan(""), inf, -inf})}},
       "{\"n\":[NaN,Infinity,-Infinity]}"},
      {"session record", ojson{{"session", "{\"access_token\":\"eyJ\\u00e9\",\"expires_at\":1767225600}"}}, ""},
      // Lone surrogates as the reader keeps them (three-byte form) are written as Python does.
      {"lone surrogates", ojson{{"s\xed\xb0\x80", "a\xed\xa0\x80" "b\xed\xaf\xbf"}}, R"({"s\udc00":"a\ud800b\udbff"})"},
  };
}

TEST(PythonJson, CompactTextMatchesPythonByteForByte) {
  const auto cases = json_cases();
  nlohmann::json requests = nlohmann::json::array();
  for (const auto& c : cases) {
    requests.push_back({{"op", "dumps"}, {"json", c.python_input.empty() ? c.value.dump() : c.python_input}});
  }
  const auto answers = test::python_peer(requests);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string ours = python_json::dumps_compact(cases[i].value);
    EXPECT_EQ(ours, answers[i]["text"].get<std::string>()) << cases[i].name;
    for (unsigned char ch : ours) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << cases[i].name;
  }
}

TEST(PythonJson, IndentedTextMatchesPython) {
  const auto cases = json_cases();
  nlohmann::json requests = nlohmann::json::array();
  for (const auto& c : cases) {
    requests.push_back({{"op", "dumps_indent"}, {"indent", 2},
                        {"json", c.python_input.empty() ? c.value.dump() : c.python_input}});
  }
  const auto answers = test::python_peer(requests);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(python_json::dumps_indented(cases[i].value, 2), answers[i]["text"].get<std::string>()) << cases[i].name;
  }
}

TEST(PythonJson, ValuesWithoutJsonFormAreRefusedWithoutQuotingThem) {
  const ojson bad_text = ojson{{"k", std::string("secret\xff\xfe")}};
  const ojson bad_key = ojson{{std::string("s\xc3"), 1}};
  const ojson overlong = ojson{{"k", std::string("secret\xc0\xaf")}};
  const ojson binary = ojson{{"k", ojson::binary({1, 2, 3})}};
  for (const auto& value : {bad_text, bad_key, overlong, binary}) {
    try {
      python_json::dumps_compact(value);
      ADD_FAILURE() << "accepted a value without JSON form";
    } catch (const python_json::UnserializableValue& e) {
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quillora
