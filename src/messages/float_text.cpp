#include "messages/float_text.hpp"

#include <bit>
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

// The digits of `d` with one added to the last, as a new string of the same
// length; false when that carries past the first digit.
bool next_up(const Decimal& d, Decimal& up) {
  up = d;
  for (int i = up.count - 1; i >= 0; --i) {
    if (up.digits[i] != '9') {
      ++up.digits[i];
      return true;
    }
    up.digits[i] = '0';
  }
  return false;
}

bool reads_back_as(const Decimal& d, float value) {
  char text[32];
  char* p = text;
  for (int i = 0; i < d.count; ++i) *p++ = d.digits[i];
  *p++ = 'e';
  p = std::to_chars(p, text + sizeof text, d.exponent - d.count + 1).ptr;
  float parsed = 0.0f;
  const auto [end, ec] = std::from_chars(text, p, parsed);
  return ec == std::errc() && end == p && parsed == value;
}

// Of the two digit strings of the shortest length that lie equally near a
// float's exact value, the one farther from zero is written (the exact value
// rounded to that many digits, halves away from zero). std::to_chars takes
// the one with the even last digit, so `d` is moved up when it took the lower
// one and the upper one reads back as well.
//
// A tie needs the exact value to end in a 5 just past the last digit of `d`.
// With the value written as m * 2^t (m odd) and 10^k the place of that last
// digit, that is so exactly when t = k - 1 and, for k > 0, 5^k divides m.
// The exact digits up to 10^k are then (q - 1) / 2 for the odd q = m * 5^-k
// (k <= 0) or m / 5^k (k > 0), of which only the last is needed here.
void round_tie_away_from_zero(Decimal& d, float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const auto biased_exponent = static_cast<int>(bits >> 23);
  std::uint32_t m = bits & 0x7FFFFF;
  int t = -149;  // subnormals
  if (biased_exponent != 0) {
    m |= 0x800000;
    t = biased_exponent - 150;
  }
  const int zeros = std::countr_zero(m);
  m >>= zeros;
  t += zeros;

  const int k = d.exponent - d.count + 1;
  if (t != k - 1) return;
  std::uint32_t q_mod_20 = m % 20;
  if (k <= 0) {
    for (int i = 0; i < -k; ++i) q_mod_20 = q_mod_20 * 5 % 20;
  } else {
    std::uint32_t five_to_k = 1;
    for (int i = 0; i < k && five_to_k <= m; ++i) five_to_k *= 5;
    if (m % five_to_k != 0) return;
    q_mod_20 = m / five_to_k % 20;
  }
  const int lower_last_digit = static_cast<int>(q_mod_20 - 1) / 2;
  if (d.digits[d.count - 1] - '0' != lower_last_digit) return;  // already the upper one
  // A carry would make a shorter string, which the shortest form has ruled out.
  Decimal up;
  if (next_up(d, up) && reads_back_as(up, value)) d = up;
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
  Decimal d = shortest_decimal(value);
  round_tie_away_from_zero(d, value);
  const bool exponent_form = value != 0.0f && (value < 1e-4f || value >= 1e16f);
  return exponent_form ? put_exponent_form(out, d) : put_plain_form(out, d);
}

}  // namespace kiln
