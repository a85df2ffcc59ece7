#include "messages/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace kiln {

namespace {

// The shortest round-trip digits of a finite, non-negative float, as a digit
// string d1 d2 ... dn and the decimal exponent of d1.
struct Decimal {
  char digits[16];
  int count = 0;
  int exponent = 0;
};

Decimal shortest_decimal(float value) {
  // std::to_chars gives the shortest form; in scientific notation it reads
  // "d[.ddd]e(+|-)xx", from which digits and exponent are picked.
  char text[32];
  const auto [end, ec] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  (void)ec;  // 32 bytes always suffice for a float
  Decimal d;
  const char* p = text;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  ++p;  // 'e'
  const bool negative = *p == '-';
  ++p;  // the exponent's sign, always present
  for (; p != end; ++p) d.exponent = d.exponent * 10 + (*p - '0');
  if (negative) d.exponent = -d.exponent;
  return d;
}

char* put_text(char* p, std::string_view text) {
  for (char c : text) *p++ = c;
  return p;
}

char* put_zeros(char* p, int n) {
  for (int i = 0; i < n; ++i) *p++ = '0';
  return p;
}

char* put_digits(char* p, const char* digits, int n) {
  for (int i = 0; i < n; ++i) *p++ = digits[i];
  return p;
}

// 1.2345e20, 2.5e-5, 1e16
char* put_exponent_form(char* p, const Decimal& d) {
  *p++ = d.digits[0];
  if (d.count > 1) {
    *p++ = '.';
    p = put_digits(p, d.digits + 1, d.count - 1);
  }
  *p++ = 'e';
  int exponent = d.exponent;
  if (exponent < 0) {
    *p++ = '-';
    exponent = -exponent;
  }
  return std::to_chars(p, p + 8, exponent).ptr;
}

// 1234.5, 90.0, 0.0001
char* put_plain_form(char* p, const Decimal& d) {
  if (d.exponent < 0) {
    *p++ = '0';
    *p++ = '.';
    p = put_zeros(p, -d.exponent - 1);
    return put_digits(p, d.digits, d.count);
  }
  const int integer_digits = d.exponent + 1;
  if (d.count <= integer_digits) {
    p = put_digits(p, d.digits, d.count);
    p = put_zeros(p, integer_digits - d.count);
    *p++ = '.';
    *p++ = '0';
    return p;
  }
  p = put_digits(p, d.digits, integer_digits);
  *p++ = '.';
  return put_digits(p, d.digits + integer_digits, d.count - integer_digits);
}

}  // namespace

char* format_float(char* out, float value) {
  if (std::isnan(value)) return put_text(out, "NaN");
  if (std::signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  if (std::isinf(value)) return put_text(out, "inf");
  // A whole number below 2^24 is exact and no shorter digit string reads back
  // as it, so its digits are its own: the usual rotation or inset needs no
  // digit search.
  if (value < 16777216.0f && value == std::trunc(value)) {
    out = std::to_chars(out, out + 8, static_cast<std::uint32_t>(value)).ptr;
    return put_text(out, ".0");
  }
  const Decimal d = shortest_decimal(value);
  const bool exponent_form = value != 0.0f && (value < 1e-4f || value >= 1e16f);
  return exponent_form ? put_exponent_form(out, d) : put_plain_form(out, d);
}

void append_float(TextBuffer& out, float value) {
  char text[kMaxFloatText];
  const char* end = format_float(text, value);
  out << std::string_view(text, static_cast<std::size_t>(end - text));
}

}  // namespace kiln
