/*
 * Turns scalar field values, given as a number, text, boolean or bytes input, into typed float,
 * integer, bool, string and bytes values, and writes floats and bytes back out as text. Each
 * read_scalar overload switches on the input's form and, for text, hands off to parse_real_text,
 * parse_integer or decode_base64; it answers Read, InvalidValue or NotUtf8 and writes its output
 * only on Read. path_text and kind_name turn a field path and a field kind into text.
 * json_float_text and append_base64 are the writing side.
 */
#include "pictor_kiln/protocol/field_values.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "pictor_kiln/protocol/utf8.hpp"

namespace kiln::fields {
namespace {

using Form = ScalarInput::Form;

bool is_digit(char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

}  // namespace

bool parse_real_text(std::string_view text, double& out) {
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) ++i;
  // The `| 0x20` folds case, so "0X1p3" is read as hex too; the "0x" is then skipped because
  // hex-format from_chars takes no prefix.
  const bool hex = text.size() >= i + 2 && text[i] == '0' && (text[i + 1] | 0x20) == 'x';
  if (hex) i += 2;
  const std::size_t digits_start = i;
  // Where the value's first significant digit stands relative to the point,
  // in digits: how large a number that does not fit a double is.
  long magnitude = 0;
  // Example: "00123.4" gives magnitude 3, since leading zeros do not count; "0.00012" gives -3,
  // one step down for each zero after the point that comes before the first nonzero digit.
  bool significant = false;
  std::size_t digits = 0;
  for (; i < text.size() && is_digit(text[i], hex); ++i, ++digits) {
    if (text[i] != '0') significant = true;
    if (significant) ++magnitude;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i], hex); ++i, ++digits) {
      if (text[i] != '0') significant = true;
      if (!significant) --magnitude;
    }
  }
  // Rejects text with no digit at all, such as "", "-", "." or "0x".
  if (digits == 0) return false;
  long exponent = 0;
  if (i < text.size() && (text[i] | 0x20) == (hex ? 'p' : 'e')) {
    ++i;
    const bool exponent_negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    const std::size_t exponent_start = i;
    for (; i < text.size() && is_digit(text[i], false); ++i) {
      // Stops growing past 100000 so that a long run of exponent digits cannot overflow; the
      // digits are still consumed, and so large a value still counts as out of range.
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (i == exponent_start) return false;
    if (exponent_negative) exponent = -exponent;
  }
  // Anything left over, such as a trailing space or "f", makes the whole text invalid.
  if (i != text.size()) return false;
  double value = 0;
  const char* first = text.data() + digits_start;
  const auto [end, error] =
      std::from_chars(first, text.data() + text.size(), value,
                      hex ? std::chars_format::hex : std::chars_format::general);
  if (end != text.data() + text.size()) return false;
  // Sorts an out-of-range result by where its first significant digit stands. "1e400" gives 1 +
  // 400 > 0, so infinity; "1e-400" gives 1 - 400, so zero. In hex each digit counts as 4 bits,
  // because the p exponent is binary.
  if (error == std::errc::result_out_of_range) {
    const long scale = hex ? 4 : 1;
    const bool too_large = significant && magnitude * scale + exponent > 0;
    value = too_large ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc()) {
    return false;
  }
  // The sign is applied here because from_chars was given the text after it, so "-0" gives -0.0.
  out = negative ? -value : value;
  return true;
}

namespace {

// A whole number's text: an optional sign and decimal digits.
bool parse_integer(std::string_view text, bool allow_minus, std::int64_t& out) {
  // Every character after the sign must be a digit, so "+", "1.0" and "1e3" fail. With allow_minus
  // false even "-0" fails.
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative && !allow_minus) return false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) ++i;
  if (i == text.size()) return false;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (!is_digit(text[j], false)) return false;
  }
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  // Both int32 and uint32 lie well inside this bound, and it keeps the negation below within
  // int64.
  if (magnitude > (std::uint64_t{1} << 62)) return false;  // beyond any field's range
  out = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

template <class Integer>
ScalarOutcome read_integer(const ScalarInput& in, Integer& out) {
  using limits = std::numeric_limits<Integer>;
  // A number must be whole and inside the type's range: 2.5 fails, and so does -1.0 for uint32. A
  // NaN fails the range test.
  if (in.form == Form::Number) {
    const double d = in.number;
    // A whole number in range (NaN fails both comparisons).
    if (!(d >= static_cast<double>(limits::min()) && d <= static_cast<double>(limits::max())) ||
        std::trunc(d) != d) {
      return ScalarOutcome::InvalidValue;
    }
    out = static_cast<Integer>(d);
    return ScalarOutcome::Read;
  }
  std::int64_t value = 0;
  // Only text is read besides a number; a minus sign is allowed only for signed types, and the
  // range check comes after parsing.
  if (in.form != Form::Text || !parse_integer(in.text, limits::is_signed, value) ||
      value < static_cast<std::int64_t>(limits::min()) ||
      value > static_cast<std::int64_t>(limits::max())) {
    return ScalarOutcome::InvalidValue;
  }
  out = static_cast<Integer>(value);
  return ScalarOutcome::Read;
}

// Accepts both the standard and the URL-safe alphabet, so either encoding decodes.
int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Strips at most two trailing '='. Padded text must be a multiple of 4 long, while unpadded text
// may be any length but 4k+1. Example: "QQ==" gives 12 bits, that is one byte 0x41, and the 4 bits
// left over are dropped. `out` is assigned only on success.
bool decode_base64(std::string_view text, std::string& out) {
  std::size_t length = text.size();
  while (length > 0 && text[length - 1] == '=' && text.size() - length < 2) --length;
  if (length % 4 == 1) return false;
  if (length != text.size() && text.size() % 4 != 0) return false;  // padding, but wrong
  std::string decoded;
  decoded.reserve(length / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const int digit = base64_digit(text[i]);
    if (digit < 0) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    held += 6;
    if (held >= 8) {
      held -= 8;
      decoded.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  out = std::move(decoded);
  return true;
}

}  // namespace

ScalarOutcome read_scalar(const ScalarInput& in, float& out) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  if (in.form == Form::Number) {
    const double d = in.number;
    if (std::isnan(d) || std::isinf(d)) {
      out = static_cast<float>(d);
      return ScalarOutcome::Read;
    }
    // A number is rounded to the nearest float; one that rounds past the
    // largest is out of range. Halfway rounds up: the largest float's last
    // bit is odd.
    const double halfway = 0x1.ffffffp127;
    if (std::fabs(d) >= halfway) return ScalarOutcome::InvalidValue;
    // A number between the largest float and the halfway point is clamped to the largest float
    // with its sign, not left to the conversion.
    out = std::fabs(d) > kLargest ? static_cast<float>(std::copysign(kLargest, d))
                                  : static_cast<float>(d);
    return ScalarOutcome::Read;
  }
  if (in.form != Form::Text) return ScalarOutcome::InvalidValue;
  const std::string_view text = in.text;
  // These words match only exactly: "nan" and "+Infinity" fall through to parse_real_text, which
  // takes only digits and so rejects them.
  if (text == "NaN") {
    out = std::numeric_limits<float>::quiet_NaN();
  } else if (text == "Infinity" || text == "-Infinity") {
    out = text[0] == '-' ? -std::numeric_limits<float>::infinity()
                         : std::numeric_limits<float>::infinity();
  } else {
    // Text is read as a double, which must not be past the largest float.
    double d = 0;
    // Unlike a number, text is not rounded down to the largest float. "3.4028235e38" reads as a
    // double just above it and is rejected. Out-of-range text such as "1e400" becomes infinity and
    // is rejected as well.
    if (!parse_real_text(text, d) || !(std::fabs(d) <= kLargest))
      return ScalarOutcome::InvalidValue;
    out = static_cast<float>(d);
  }
  return ScalarOutcome::Read;
}

ScalarOutcome read_scalar(const ScalarInput& in, std::int32_t& out) {
  return read_integer(in, out);
}

ScalarOutcome read_scalar(const ScalarInput& in, std::uint32_t& out) {
  return read_integer(in, out);
}

ScalarOutcome read_scalar(const ScalarInput& in, bool& out) {
  if (in.form == Form::Boolean) {
    out = in.boolean;
  } else if (in.form == Form::Text && (in.text == "true" || in.text == "false")) {
    out = in.text == "true";
  } else {
    return ScalarOutcome::InvalidValue;
  }
  return ScalarOutcome::Read;
}

// Bytes take raw bytes as they are, or text as base64. Strings need text and report invalid UTF-8
// as NotUtf8, apart from other mismatches.
ScalarOutcome read_scalar(const ScalarInput& in, FieldKind kind, std::string& out) {
  if (kind == FieldKind::Bytes) {
    if (in.form == Form::Bytes) {
      out.assign(in.text);
      return ScalarOutcome::Read;
    }
    if (in.form == Form::Text && decode_base64(in.text, out)) return ScalarOutcome::Read;
    return ScalarOutcome::InvalidValue;
  }
  if (in.form != Form::Text) return ScalarOutcome::InvalidValue;
  if (!utf8::is_valid(in.text)) return ScalarOutcome::NotUtf8;
  out.assign(in.text);
  return ScalarOutcome::Read;
}

// Builds the path from the root down, by recursion on the parent. Example: parent "a", name "b",
// index 2 gives "a.b[2]"; a negative index adds no brackets.
std::string path_text(const FieldPath* path) {
  if (path == nullptr) return {};
  std::string text = path_text(path->parent);
  if (!text.empty()) text.push_back('.');
  text.append(path->name);
  if (path->index >= 0) text.append("[" + std::to_string(path->index) + "]");
  return text;
}

std::string_view kind_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::String:
      return "string";
    case FieldKind::Bytes:
      return "bytes";
    case FieldKind::Int32:
      return "int32";
    case FieldKind::Uint32:
      return "uint32";
    case FieldKind::Float:
      return "float";
    case FieldKind::Bool:
      return "bool";
    case FieldKind::Message:
      break;
  }
  return "message";
}

// Writes at most kMaxJsonFloatText characters, with no terminator, and returns the end. Example:
// 0.1f reads back from six digits, "0.1"; the float just above 1 reads back as 1 from six digits,
// so it gets nine, "1.00000012".
char* json_float_text(char* out, float value) {
  auto copy = [&](std::string_view word) {
    for (char c : word) *out++ = c;
    return out;
  };
  if (std::isnan(value)) return copy("NaN");
  if (std::isinf(value)) return copy(value > 0 ? "Infinity" : "-Infinity");
  // printf's %.6g, then %.9g when six digits do not read back as the value.
  char* end = std::to_chars(out, out + kMaxJsonFloatText, value, std::chars_format::general,
                            std::numeric_limits<float>::digits10)
                  .ptr;
  // libprotobuf reads the six digits back with glibc's strtof, which calls
  // a subnormal result out of range: those get nine digits too. (On Windows
  // its output follows that C runtime's printf instead; this writes the same
  // on every system.)
  float back = 0;
  std::from_chars(out, end, back);
  // Zero is smaller than the smallest normal float and so also takes the second pass, but it
  // prints "0" either way.
  if (back != value || std::fabs(value) < std::numeric_limits<float>::min()) {
    end = std::to_chars(out, out + kMaxJsonFloatText, value, std::chars_format::general,
                        std::numeric_limits<float>::max_digits10)
              .ptr;
  }
  return end;
}

// Standard alphabet with padding: each 3 bytes give 4 digits. A last single byte gives two digits
// and "==", and two bytes give three digits and "=". Example: "A" becomes "QQ==".
void append_base64(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t bits = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kDigits[bits >> 18]);
    out.push_back(kDigits[(bits >> 12) & 63]);
    out.push_back(kDigits[(bits >> 6) & 63]);
    out.push_back(kDigits[bits & 63]);
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const std::uint32_t bits = byte(i) << 16 | (two ? byte(i + 1) << 8 : 0);
    out.push_back(kDigits[bits >> 18]);
    out.push_back(kDigits[(bits >> 12) & 63]);
    out.push_back(two ? kDigits[(bits >> 6) & 63] : '=');
    out.push_back('=');
  }
}

}  // namespace kiln::fields
