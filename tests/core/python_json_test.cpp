// The JSON reader against Python's json.loads (/usr/bin/python3): what one reads the other reads
// and writes back alike, and what one refuses the other refuses with the same message.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/python_json.h"
#include "core_test_util.h"
#include "support/hex.h"

namespace quillora {
namespace {

using ojson = nlohmann::ordered_json;

// For each text: Python's json.dumps(json.loads(text), indent=2), or its error message (a decode
// error, or the refusal of an integer with too many digits).
nlohmann::json python_reads(const std::vector<std::string>& texts) {
  test::TempDir dir;
  nlohmann::json requests = nlohmann::json::array();
  for (const auto& text : texts) requests.push_back(test::to_hex(text));
  test::write_file(dir.path() / "in.json", requests.dump());
  const char* program =
      "import json, sys\n"
      "answers = []\n"
      "for text in json.load(open(sys.argv[1])):\n"
      "    try:\n"
      "        value = json.loads(bytes.fromhex(text).decode('utf-8'))\n"
      "        answers.append({'read': json.dumps(value, indent=2, ensure_ascii=True)})\n"
      "    except UnicodeDecodeError:\n"
      "        answers.append({'error': 'not UTF-8'})\n"
      "    except ValueError as e:\n"
      "        answers.append({'error': str(e)})\n"
      "json.dump(answers, open(sys.argv[2], 'w'))\n";
  const auto result = test::run_process(
      "/usr/bin/python3", {"-c", program, QString::fromStdString((dir.path() / "in.json").string()),
                           QString::fromStdString((dir.path() / "out.json").string())});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return nlohmann::json::parse(test::read_file(dir.path() / "out.json"));
}

TEST(PythonJsonReader, ReadsAndRefusesWhatPythonDoes) {
  const std::vector<std::string> texts = {
      // Read by both.
      R"({"glossary": "a\ud800b", "low": "\udc00", "pair": "\ud83d\ude00", "lone then pair": "\ud800\ud800\udc00",
          "high then other": "\ud800\u0041", "\udbff": "key", "upper hex": "\u00E9\u65E5"})",
      "[1e400, -1e400, 1e-400, -1e-400, 2e-324, 5e-324, 1.7976931348623159e308, 0.00001e-99999999999999999999]",
      "[NaN, Infinity, -Infinity, 1.5E+3, 1e-7, 0, -0, -0.0, 9223372036854775807, -9223372036854775808, "
      "18446744073709551615]",
      // Integers beyond 64 bits, kept exact; the sign does not count towards the digit limit.
      "[18446744073709551616, -9223372036854775809, 123456789012345678901234567890, 1e400, -18446744073709551616.0]",
      std::string(python_json::MAX_INTEGER_DIGITS, '7'),
      "-" + std::string(python_json::MAX_INTEGER_DIGITS, '9'),
      std::string(python_json::MAX_INTEGER_DIGITS + 1, '1') + ".5",
      R"({"a": 1, "b": 2, "a": 3})",
      R"("\"\\\/\b\f\n\r\t")",
      " \t\r\n{ } \n",
      "[\"caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f\", \"\\u0000\"]",
      "\"text\"",
      "null",
      "[[], {}, [{}], {\"\": []}]",
      // Refused by both, with Python's message.
      R"("\u12")",
      R"("abc)",
      R"("a\x")",
      "[1,]",
      R"({"a":1,})",
      R"({"a" 1})",
      "{1:2}",
      "[1 2]",
      "01",
      "-",
      "1.",
      "1e+",
      "nul",
      "-NaN",
      "+1",
      ".5",
      "[+Infinity]",
      R"("\ud800\udc00)",
      R"("\ud800\uzzzz")",
      "\"\x01\"",
      "\"tab\tinside\"",
      "\xEF\xBB\xBF{}",
      R"({"a":1}x)",
      R"({"a":1}{"b":2})",
      "[",
      "{",
      R"({"a")",
      R"({"a":)",
      "",
      " ",
      "true false",
      "'single'",
      "{\n  \"\xc3\xa9\xc3\xa9\": [1,\n  2,,]}",
      // An integer of more digits than Python reads, alone or inside a document with later faults.
      std::string(python_json::MAX_INTEGER_DIGITS + 1, '1'),
      "[-" + std::string(python_json::MAX_INTEGER_DIGITS + 5, '2') + ", nul",
      // Not UTF-8: refused by both (Python before parsing).
      "\"\xff\"",
      "\"\xed\xa0\x80\"",
      "\"\xc0\xaf\"",
  };
  const auto answers = python_reads(texts);
  ASSERT_EQ(answers.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const auto& python = answers[i];
    try {
      const ojson value = python_json::loads(texts[i]);
      ASSERT_TRUE(python.contains("read")) << "Python refused it: " << python.dump();
      EXPECT_EQ(python_json::dumps_indented(value, 2), python["read"].get<std::string>());
    } catch (const python_json::DecodeError& e) {
      ASSERT_TRUE(python.contains("error")) << "Python read it: " << python.dump() << "\nwe said " << e.what();
      if (python["error"] != "not UTF-8") {
        EXPECT_EQ(std::string(e.what()), python["error"].get<std::string>());
      }
    }
  }
}

TEST(PythonJsonReader, ValuesAsTheyAreHeld) {
  const ojson v = python_json::loads(R"( {"b":NaN,"a":[Infinity,-Infinity,1e400,null,"NaN null"],"b":2,"c":"x\ud800"} )");
  EXPECT_EQ(v.begin().key(), "b");  // a repeated key keeps its first place and its last value
  EXPECT_EQ(v["b"], 2);
  EXPECT_TRUE(std::isinf(v["a"][0].get<double>()) && v["a"][0].get<double>() > 0);
  EXPECT_TRUE(std::isinf(v["a"][1].get<double>()) && v["a"][1].get<double>() < 0);
  EXPECT_TRUE(std::isinf(v["a"][2].get<double>()));
  EXPECT_TRUE(v["a"][3].is_null());
  EXPECT_EQ(v["a"][4], "NaN null");
  EXPECT_EQ(v["c"], "x\xed\xa0\x80");  // a lone surrogate in its three-byte form
  EXPECT_TRUE(std::isnan(python_json::loads("[NaN]")[0].get<double>()));
  EXPECT_TRUE(python_json::loads("5").is_number_unsigned());  // as nlohmann's own reader has it
  EXPECT_TRUE(python_json::loads("-5").is_number_integer());
  // An integer beyond 64 bits is held exactly, as its digits, and is no number for code that looks
  // for one; it equals the same integer only.
  const ojson big = python_json::loads("[123456789012345678901234567890, -18446744073709551616]");
  EXPECT_EQ(python_json::big_integer_text(big[0]), "123456789012345678901234567890");
  EXPECT_EQ(python_json::big_integer_text(big[1]), "-18446744073709551616");
  EXPECT_FALSE(big[0].is_number());
  EXPECT_EQ(big[1], python_json::big_integer("-18446744073709551616"));
  EXPECT_NE(big[1], python_json::big_integer("18446744073709551616"));
  EXPECT_EQ(python_json::big_integer_text(python_json::loads<nlohmann::json>("[18446744073709551616]")[0]),
            "18446744073709551616");
  EXPECT_EQ(python_json::big_integer_text(ojson::binary({1, 2})), std::nullopt);
  EXPECT_THROW(python_json::dumps_compact(ojson::binary({1, 2})), python_json::UnserializableValue);
  // The unordered form, as the network readers use it.
  EXPECT_EQ(python_json::loads<nlohmann::json>(R"({"z":1,"a":[true]})"), nlohmann::json({{"a", {true}}, {"z", 1}}));
}

TEST(PythonJsonReader, NestingIsLimited) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const ojson deepest = python_json::loads(nested(python_json::MAX_NESTING_DEPTH));
  EXPECT_EQ(python_json::dumps_compact(deepest), nested(python_json::MAX_NESTING_DEPTH));
  EXPECT_NO_THROW(python_json::loads<nlohmann::json>(nested(python_json::MAX_NESTING_DEPTH)));

  std::string objects;
  for (int i = 0; i < 50000; ++i) objects += "{\"a\":[";
  const std::vector<std::pair<std::string, std::string>> too_deep = {
      {nested(python_json::MAX_NESTING_DEPTH + 1), "line 1 column 1001 (char 1000)"},
      {nested(50000), "line 1 column 1001 (char 1000)"},
      {objects, "line 1 column 3001 (char 3000)"},  // the 1001st container is an object at char 3000
  };
  for (const auto& [text, where] : too_deep) {
    for (int unordered = 0; unordered < 2; ++unordered) {
      try {
        if (unordered) python_json::loads<nlohmann::json>(text);
        else python_json::loads(text);
        ADD_FAILURE() << "read a document nested too deeply";
      } catch (const python_json::DecodeError& e) {
        EXPECT_EQ(std::string(e.what()), "Document is nested too deeply: " + where);
      }
    }
  }
  EXPECT_EQ(python_json::loads("[[1]]", 2), ojson::array({ojson::array({1})}));
  EXPECT_THROW(python_json::loads("[[1]]", 1), python_json::DecodeError);
}

TEST(PythonJsonReader, FaultsAreTheLibrarysParseErrorsAndNeverQuoteTheText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"token\":\"sk-live-abc\" oops}", "line 1 column 24 (char 23)"},
      {"NaN,\n  refresh-token-xyz", "line 1 column 4 (char 3)"},
      {"", "line 1 column 1 (char 0)"},
      {"{\"a\":1}\n{\"refresh\":\"r1\"}", "line 2 column 1 (char 8)"},
      {"{\"refresh\": \"secret\xff\"}", "(char 19)"},
  };
  for (const auto& [text, where] : cases) {
    // The callers catch the library's own error types.
    try {
      python_json::loads<nlohmann::json>(text);
      ADD_FAILURE() << "accepted invalid JSON";
    } catch (const nlohmann::json::parse_error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(where), std::string::npos) << message;
      for (const char* secret : {"sk-live", "refresh", "oops", "token", "secret"}) {
        EXPECT_EQ(message.find(secret), std::string::npos) << message;
      }
    }
  }
  EXPECT_THROW(python_json::loads("["), nlohmann::json::exception);
}

}  // namespace
}  // namespace quillora
