#pragma once

// JSON as Python's json module reads and writes it, so that documents pass between this client and
// Python tools unchanged.
//
// Reading (`loads`, json.loads of a text): NaN, Infinity and -Infinity are numbers; a number with a
// fraction or exponent too large for a double reads as infinity; an integer outside the 64-bit
// range is kept exact (see big_integer), and one of more than MAX_INTEGER_DIGITS digits is refused,
// as Python refuses it; a repeated key keeps its first place and its last value;
// an escaped lone surrogate ("\ud800") is kept, held in the text as its three-byte form (WTF-8),
// which the writer turns back into the same escape. The text must be UTF-8 without a byte-order
// mark. Nesting is limited, so no later recursive step on the value can run out of stack.
//
// Writing: JSON text exactly as Python's json.dumps(..., ensure_ascii=True) writes it, so documents
// written here and by Python tools compare byte for byte:
// - compact: separators (",", ":"); indented: one member per line, separators (",", ": ");
// - members in the object's own order; "/" is not escaped; every character outside U+0020..U+007E
//   is written as \uXXXX (lower-case hex; characters above U+FFFF as a surrogate pair, a lone
//   surrogate as itself), except \b \f \n \r \t \" \\;
// - floats as Python's repr (shortest round-trip; 1.0, 1e+16, 1e-05), NaN/Infinity/-Infinity.

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillora::python_json {

// Python's own reader gives up (RecursionError) a little below this depth, so nothing it reads is
// refused here.
inline constexpr int MAX_NESTING_DEPTH = 1000;

// Python refuses to read an integer of more digits than this (its default int_max_str_digits).
inline constexpr std::size_t MAX_INTEGER_DIGITS = 4300;

// An integer outside the 64-bit range, which Python holds exactly, is held as its decimal text
// ("-" included) in a binary value of this subtype. No JSON text reads as binary, so nothing else
// takes this form; the writers write the text back as it was, and the value equals only the same
// integer. Code that looks for numbers does not take it for one.
inline constexpr std::uint64_t BIG_INTEGER_SUBTYPE = 0x42494749;  // "BIGI"

template <typename Json = nlohmann::ordered_json>
Json big_integer(std::string_view decimal) {
  return Json::binary(typename Json::binary_t::container_type(decimal.begin(), decimal.end()), BIG_INTEGER_SUBTYPE);
}

// The decimal text of a value made by big_integer, or nothing for any other value.
template <typename Json>
std::optional<std::string_view> big_integer_text(const Json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != BIG_INTEGER_SUBTYPE) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A text that is not one JSON value as Python reads it. The message names the fault and its place
// like Python's JSONDecodeError ("Expecting value: line 1 column 1 (char 0)"), never the text.
// It is a nlohmann parse_error, so code that catches the library's own parse errors catches it.
class DecodeError : public nlohmann::json::parse_error {
 public:
  // `char_index` counts code points from the start of the text, as Python's positions do.
  DecodeError(std::string_view fault, std::string_view text, std::size_t char_index);
  // A refusal that Python words without a place, such as an integer with too many digits.
  DecodeError(std::string message, std::size_t char_index);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// json.loads(text) into `Json` (nlohmann::ordered_json or nlohmann::json). Throws DecodeError.
template <typename Json = nlohmann::ordered_json>
Json loads(std::string_view text, int max_depth = MAX_NESTING_DEPTH);

extern template nlohmann::ordered_json loads<nlohmann::ordered_json>(std::string_view, int);
extern template nlohmann::json loads<nlohmann::json>(std::string_view, int);

// A value with no JSON form (binary data, text that is not valid UTF-8). The message never
// holds characters of the value itself.
class UnserializableValue : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

namespace detail {

inline void append_u_escape(std::string& out, std::uint32_t unit) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u";
  out += hex[(unit >> 12) & 0xf];
  out += hex[(unit >> 8) & 0xf];
  out += hex[(unit >> 4) & 0xf];
  out += hex[unit & 0xf];
}

// Decodes one UTF-8 sequence starting at s[i]; returns the code point and advances i.
// Rejects overlong forms and anything above U+10FFFF, and surrogates unless `allow_surrogates`
// (the three-byte form in which the reader keeps a lone surrogate).
inline bool next_code_point(std::string_view s, std::size_t& i, std::uint32_t& cp, bool allow_surrogates = false) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    i += 1;
    return true;
  }
  int extra = 0;
  std::uint32_t min = 0;
  if ((b0 & 0xe0) == 0xc0) {
    extra = 1;
    cp = b0 & 0x1f;
    min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    extra = 2;
    cp = b0 & 0x0f;
    min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    extra = 3;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return false;
  }
  if (i + static_cast<std::size_t>(extra) >= s.size()) return false;
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff) return false;
  if (cp >= 0xd800 && cp <= 0xdfff && !allow_surrogates) return false;
  i += static_cast<std::size_t>(extra) + 1;
  return true;
}

inline void append_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp = 0;
    if (!next_code_point(s, i, cp, true)) {
      throw UnserializableValue("text is not valid UTF-8 and has no JSON form");
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp >= 0x20 && cp <= 0x7e) {
          out += static_cast<char>(cp);
        } else if (cp > 0xffff) {
          const std::uint32_t v = cp - 0x10000;
          append_u_escape(out, 0xd800 | (v >> 10));
          append_u_escape(out, 0xdc00 | (v & 0x3ff));
        } else {
          append_u_escape(out, cp);
        }
    }
  }
  out += '"';
}

// Python's float repr: the shortest digits that read back to the same double; fixed notation
// for decimal exponents -4 <= e < 16 (always with a fraction part), else d.ddde+XX.
inline void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // e.g. "-1.2345e+02" or "5e-324"
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto epos = sci.find('e');
  std::string mantissa = sci.substr(0, epos);
  const int exponent = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  out += sign;
  if (exponent >= -4 && exponent < 16) {
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char exp[16];
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp;
  }
}

inline void append_newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

template <typename Json>
void append_value(std::string& out, const Json& value, int indent, int depth) {
  using value_t = nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::null: out += "null"; break;
    case value_t::boolean: out += value.template get<bool>() ? "true" : "false"; break;
    case value_t::number_integer: out += std::to_string(value.template get<std::int64_t>()); break;
    case value_t::number_unsigned: out += std::to_string(value.template get<std::uint64_t>()); break;
    case value_t::number_float: append_float(out, value.template get<double>()); break;
    case value_t::string: append_string(out, value.template get_ref<const std::string&>()); break;
    case value_t::array: {
      if (value.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) append_newline(out, indent, depth + 1);
        append_value(out, element, indent, depth + 1);
      }
      if (indent >= 0) append_newline(out, indent, depth);
      out += ']';
      break;
    }
    case value_t::object: {
      if (value.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) append_newline(out, indent, depth + 1);
        append_string(out, it.key());
        out += indent >= 0 ? ": " : ":";
        append_value(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) append_newline(out, indent, depth);
      out += '}';
      break;
    }
    case value_t::binary:
      if (const auto digits = big_integer_text(value)) {
        out += *digits;
        break;
      }
      throw UnserializableValue("binary data has no JSON form");
    case value_t::discarded: throw UnserializableValue("a discarded value has no JSON form");
  }
}

}  // namespace detail

// json.dumps(value, ensure_ascii=True, separators=(",", ":"))
template <typename Json>
std::string dumps_compact(const Json& value) {
  std::string out;
  detail::append_value(out, value, -1, 0);
  return out;
}

// json.dumps(value, ensure_ascii=True, indent=indent) (separators "," and ": ")
template <typename Json>
std::string dumps_indented(const Json& value, int indent) {
  std::string out;
  detail::append_value(out, value, indent < 0 ? 0 : indent, 0);
  return out;
}

}  // namespace quillora::python_json
