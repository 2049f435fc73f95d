#include "core/python_json.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace quillora::python_json {
namespace {

// The position of a fault as Python gives it: "line 1 column 5 (char 4)".
std::string describe_position(std::string_view text, std::size_t char_index) {
  std::size_t line = 1;
  std::size_t line_start = 0;  // the char index where the line begins
  std::size_t index = 0;
  for (std::size_t i = 0; i < text.size() && index < char_index; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xc0) == 0x80) continue;  // not the first byte of a code point
    if (byte == '\n') {
      ++line;
      line_start = index + 1;
    }
    ++index;
  }
  return "line " + std::to_string(line) + " column " + std::to_string(char_index - line_start + 1) + " (char " +
         std::to_string(char_index) + ")";
}

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends a code point as UTF-8; a surrogate gets the same three-byte form as any other code point.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The decimal exponent of a number's first significant digit ("0.05e3" gives 1); only its sign
// matters, to tell an overflow from an underflow.
long long leading_exponent(std::string_view number) {
  long long exponent = 0;
  const auto e = number.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    for (char c : digits) {
      exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    }
    if (negative) exponent = -exponent;
    number = number.substr(0, e);
  }
  const auto point = number.find('.');
  const std::string_view whole = number.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
  const auto first = whole.find_first_not_of("-0");
  if (first != std::string_view::npos) return exponent + static_cast<long long>(whole.size() - first) - 1;
  const auto first_in_fraction = fraction.find_first_not_of('0');
  if (first_in_fraction == std::string_view::npos) return 0;
  return exponent - static_cast<long long>(first_in_fraction) - 1;
}

template <typename Json>
class Reader {
 public:
  Reader(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {}

  Json read_document() {
    std::size_t i = 0;
    while (i < text_.size()) {
      std::uint32_t cp = 0;
      const std::size_t at = i;
      if (!detail::next_code_point(text_, i, cp)) {
        throw DecodeError("Text is not valid UTF-8", text_, char_index(at));
      }
    }
    if (text_.starts_with("\xEF\xBB\xBF")) fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    pos_ = skip_whitespace(0);
    Json value;
    if (!read_value(value, 0)) fail("Expecting value", pos_);
    pos_ = skip_whitespace(pos_);
    if (pos_ != text_.size()) fail("Extra data", pos_);
    return value;
  }

 private:
  [[noreturn]] void fail(std::string_view fault, std::size_t byte_offset) const {
    throw DecodeError(fault, text_, char_index(byte_offset));
  }

  std::size_t char_index(std::size_t byte_offset) const {
    std::size_t index = 0;
    for (std::size_t i = 0; i < byte_offset && i < text_.size(); ++i) {
      if ((static_cast<unsigned char>(text_[i]) & 0xc0) != 0x80) ++index;
    }
    return index;
  }

  std::size_t skip_whitespace(std::size_t i) const {
    while (i < text_.size() && is_whitespace(text_[i])) ++i;
    return i;
  }

  bool starts_with_at(std::size_t i, std::string_view word) const { return text_.substr(i).starts_with(word); }

  // One value at pos_; false (pos_ unchanged) when none starts there, which the caller reports as
  // "Expecting value" at its own place.
  bool read_value(Json& out, int depth) {
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    switch (c) {
      case '"': out = read_string(); return true;
      case '{': read_object(out, depth + 1); return true;
      case '[': read_array(out, depth + 1); return true;
      default: break;
    }
    if (c == 'n' && starts_with_at(pos_, "null")) return literal(out, nullptr, 4);
    if (c == 't' && starts_with_at(pos_, "true")) return literal(out, true, 4);
    if (c == 'f' && starts_with_at(pos_, "false")) return literal(out, false, 5);
    if (c == 'N' && starts_with_at(pos_, "NaN")) return literal(out, std::numeric_limits<double>::quiet_NaN(), 3);
    if (c == 'I' && starts_with_at(pos_, "Infinity")) return literal(out, std::numeric_limits<double>::infinity(), 8);
    if (c == '-' && starts_with_at(pos_, "-Infinity")) {
      return literal(out, -std::numeric_limits<double>::infinity(), 9);
    }
    return read_number(out);
  }

  template <typename Value>
  bool literal(Json& out, Value value, std::size_t length) {
    out = value;
    pos_ += length;
    return true;
  }

  void enter(int depth, std::size_t at) const {
    if (depth > max_depth_) fail("Document is nested too deeply", at);
  }

  void read_object(Json& out, int depth) {
    enter(depth, pos_);
    out = Json::object();
    read_items('}', [&] {
      if (pos_ >= text_.size() || text_[pos_] != '"') fail("Expecting property name enclosed in double quotes", pos_);
      std::string key = read_string();
      pos_ = skip_whitespace(pos_);
      if (pos_ >= text_.size() || text_[pos_] != ':') fail("Expecting ':' delimiter", pos_);
      pos_ = skip_whitespace(pos_ + 1);
      Json value;
      if (!read_value(value, depth)) fail("Expecting value", pos_);
      // An existing key keeps its place and takes the new value, as in a Python dict.
      out[key] = std::move(value);
    });
  }

  void read_array(Json& out, int depth) {
    enter(depth, pos_);
    out = Json::array();
    read_items(']', [&] {
      Json value;
      if (!read_value(value, depth)) fail("Expecting value", pos_);
      out.push_back(std::move(value));
    });
  }

  // The comma-separated items after the opening bracket at pos_, up to `close`; `read_item` reads
  // one item at pos_.
  template <typename ReadItem>
  void read_items(char close, ReadItem read_item) {
    pos_ = skip_whitespace(pos_ + 1);
    if (pos_ < text_.size() && text_[pos_] == close) {
      ++pos_;
      return;
    }
    for (;;) {
      read_item();
      pos_ = skip_whitespace(pos_);
      if (pos_ < text_.size() && text_[pos_] == close) {
        ++pos_;
        return;
      }
      if (pos_ >= text_.size() || text_[pos_] != ',') fail("Expecting ',' delimiter", pos_);
      pos_ = skip_whitespace(pos_ + 1);
    }
  }

  // Four hex digits at `at`, or -1.
  int hex4(std::size_t at) const {
    if (at + 4 > text_.size()) return -1;
    int value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int digit = hex_value(text_[at + k]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  std::string read_string() {
    const std::size_t quote = pos_;
    std::size_t i = pos_ + 1;
    std::string out;
    for (;;) {
      const std::size_t run = i;
      while (i < text_.size() && text_[i] != '"' && text_[i] != '\\') {
        if (static_cast<unsigned char>(text_[i]) < 0x20) fail("Invalid control character at", i);
        ++i;
      }
      out.append(text_.substr(run, i - run));
      if (i >= text_.size()) fail("Unterminated string starting at", quote);
      if (text_[i] == '"') {
        pos_ = i + 1;
        return out;
      }
      // A backslash.
      if (i + 1 >= text_.size()) fail("Unterminated string starting at", quote);
      const char escape = text_[i + 1];
      if (escape != 'u') {
        static constexpr std::string_view from = "\"\\/bfnrt";
        static constexpr std::string_view to = "\"\\/\b\f\n\r\t";
        const auto found = from.find(escape);
        if (found == std::string_view::npos) fail("Invalid \\escape", i);
        out += to[found];
        i += 2;
        continue;
      }
      // \uXXXX, which needs at least one more character after it (the closing quote at least).
      const std::size_t u = i + 1;
      const int unit = u + 5 < text_.size() ? hex4(u + 1) : -1;
      if (unit < 0) fail("Invalid \\uXXXX escape", u);
      i = u + 5;
      std::uint32_t cp = static_cast<std::uint32_t>(unit);
      // A high surrogate joins a directly following escaped low surrogate; otherwise both stay as
      // they are, alone.
      if (cp >= 0xd800 && cp <= 0xdbff && i + 6 < text_.size() && text_[i] == '\\' && text_[i + 1] == 'u') {
        const int low = hex4(i + 2);
        if (low < 0) fail("Invalid \\uXXXX escape", i + 1);
        if (low >= 0xdc00 && low <= 0xdfff) {
          cp = 0x10000 + ((cp - 0xd800) << 10) + (static_cast<std::uint32_t>(low) - 0xdc00);
          i += 6;
        }
      }
      append_utf8(out, cp);
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?, an integer when it has neither part.
  bool read_number(Json& out) {
    const std::size_t start = pos_;
    std::size_t i = start;
    if (i < text_.size() && text_[i] == '-') ++i;
    if (i >= text_.size() || !is_digit(text_[i])) return false;
    if (text_[i] == '0') {
      ++i;
    } else {
      while (i < text_.size() && is_digit(text_[i])) ++i;
    }
    bool is_float = false;
    if (i + 1 < text_.size() && text_[i] == '.' && is_digit(text_[i + 1])) {
      is_float = true;
      i += 2;
      while (i < text_.size() && is_digit(text_[i])) ++i;
    }
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      std::size_t e = i + 1;
      if (e < text_.size() && (text_[e] == '-' || text_[e] == '+')) ++e;
      const std::size_t digits = e;
      while (e < text_.size() && is_digit(text_[e])) ++e;
      if (e > digits) {
        is_float = true;
        i = e;
      }
    }
    const std::string_view number = text_.substr(start, i - start);
    pos_ = i;
    const char* first = number.data();
    const char* last = number.data() + number.size();
    if (!is_float) {
      if (number.front() == '-') {
        std::int64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) {
          out = value;
          return true;
        }
      } else {
        std::uint64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) {
          out = value;
          return true;
        }
      }
      // Python keeps any integer exactly, but refuses to read one of too many digits.
      const std::size_t digits = number.size() - (number.front() == '-' ? 1 : 0);
      if (digits > MAX_INTEGER_DIGITS) {
        throw DecodeError("Exceeds the limit (" + std::to_string(MAX_INTEGER_DIGITS) +
                              " digits) for integer string conversion: value has " + std::to_string(digits) +
                              " digits; use sys.set_int_max_str_digits() to increase the limit",
                          char_index(start));
      }
      out = big_integer<Json>(number);
      return true;
    }
    double value = 0;
    if (std::from_chars(first, last, value).ec == std::errc::result_out_of_range) {
      // Python reads what overflows as infinity and what underflows as zero.
      value = leading_exponent(number) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
      if (number.front() == '-') value = -value;
    }
    out = value;
    return true;
  }

  std::string_view text_;
  int max_depth_;
  std::size_t pos_ = 0;
};

}  // namespace

DecodeError::DecodeError(std::string_view fault, std::string_view text, std::size_t char_index)
    : nlohmann::json::parse_error(
          nlohmann::json::parse_error::create(101, char_index + 1, std::string(fault), nullptr)),
      message_(std::string(fault) + ": " + describe_position(text, char_index)) {}

DecodeError::DecodeError(std::string message, std::size_t char_index)
    : nlohmann::json::parse_error(nlohmann::json::parse_error::create(101, char_index + 1, message, nullptr)),
      message_(std::move(message)) {}

template <typename Json>
Json loads(std::string_view text, int max_depth) {
  return Reader<Json>(text, max_depth).read_document();
}

template nlohmann::ordered_json loads<nlohmann::ordered_json>(std::string_view, int);
template nlohmann::json loads<nlohmann::json>(std::string_view, int);

}  // namespace quillora::python_json
