// Exact arithmetic on 32-bit floats for checking their text form: a float's
// exact decimal value, and decimal candidates near it.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace kiln::testing {

// A positive decimal number: its significant digits (no leading or trailing
// zeros) and the power of ten of the first one. 1250 is {"125", 3}.
struct Digits {
  std::string digits;
  int exponent = 0;
  friend bool operator==(const Digits&, const Digits&) = default;
};

inline std::string to_string(const Digits& d) {
  return d.digits + "e" + std::to_string(d.exponent);
}

inline Digits without_trailing_zeros(Digits d) {
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// The exact value of a finite float above zero. As m * 2^e it is m * 2^e
// itself (e >= 0) or m * 5^-e / 10^-e (e < 0): an integer held in base 10^9.
inline Digits exact_digits(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const auto biased = static_cast<int>((bits >> 23) & 0xFF);
  std::uint32_t m = bits & 0x7FFFFF;
  int e = -149;
  if (biased != 0) {
    m |= 0x800000;
    e = biased - 150;
  }
  std::vector<std::uint64_t> limbs{m};  // little-endian, base 10^9
  const auto multiply = [&limbs](std::uint64_t factor) {
    std::uint64_t carry = 0;
    for (std::uint64_t& limb : limbs) {
      const std::uint64_t product = limb * factor + carry;
      limb = product % 1'000'000'000;
      carry = product / 1'000'000'000;
    }
    for (; carry != 0; carry /= 1'000'000'000) limbs.push_back(carry % 1'000'000'000);
  };
  for (int left = e; left > 0; left -= 16) multiply(std::uint64_t{1} << std::min(left, 16));
  for (int left = -e; left > 0; left -= 8) {
    std::uint64_t power = 1;
    for (int i = 0; i < std::min(left, 8); ++i) power *= 5;
    multiply(power);
  }
  std::string text = std::to_string(limbs.back());
  for (auto limb = limbs.rbegin() + 1; limb != limbs.rend(); ++limb) {
    const std::string part = std::to_string(*limb);
    text += std::string(9 - part.size(), '0') + part;
  }
  const int point_shift = e < 0 ? e : 0;
  return without_trailing_zeros({text, static_cast<int>(text.size()) - 1 + point_shift});
}

// The n-digit decimals just below (or at) and just above `exact`: its first n
// digits, and those plus one in the last place.
struct Neighbours {
  Digits lower;
  Digits upper;
};

inline Neighbours neighbours(const Digits& exact, std::size_t n) {
  Digits lower{exact.digits.substr(0, n), exact.exponent};
  lower.digits.resize(n, '0');
  Digits upper = lower;
  int i = static_cast<int>(n) - 1;
  for (; i >= 0 && upper.digits[static_cast<std::size_t>(i)] == '9'; --i) {
    upper.digits[static_cast<std::size_t>(i)] = '0';
  }
  if (i >= 0) {
    ++upper.digits[static_cast<std::size_t>(i)];
  } else {
    upper.digits.insert(0, "1");
    ++upper.exponent;
  }
  return {without_trailing_zeros(lower), without_trailing_zeros(upper)};
}

// `exact` rounded to n digits, halves away from zero.
inline Digits rounded(const Digits& exact, std::size_t n) {
  const Neighbours near = neighbours(exact, n);
  return exact.digits.size() > n && exact.digits[n] >= '5' ? near.upper : near.lower;
}

inline bool reads_back_as(const Digits& d, float value) {
  const std::string text =
      d.digits.substr(0, 1) + "." + d.digits.substr(1) + "e" + std::to_string(d.exponent);
  return std::bit_cast<std::uint32_t>(std::strtof(text.c_str(), nullptr)) ==
         std::bit_cast<std::uint32_t>(value);
}

// The digits of a text form ("-465184.63", "2.5e-5", "90.0"), its sign
// dropped.
inline Digits digits_of_text(const std::string& text) {
  std::string mantissa = text.substr(text[0] == '-' ? 1 : 0);
  int exponent_part = 0;
  if (const auto e = mantissa.find('e'); e != std::string::npos) {
    exponent_part = std::stoi(mantissa.substr(e + 1));
    mantissa.resize(e);
  }
  const auto point = mantissa.find('.');
  int exponent = static_cast<int>(point == std::string::npos ? mantissa.size() : point) - 1;
  if (point != std::string::npos) mantissa.erase(point, 1);
  const auto first = mantissa.find_first_not_of('0');
  if (first == std::string::npos) return {"0", 0};
  exponent -= static_cast<int>(first);
  return without_trailing_zeros({mantissa.substr(first), exponent + exponent_part});
}

// What is wrong with `text` as the form of `value` (finite, not zero), or
// nothing: it must read back as `value`, no shorter digit string may, and of
// the strings of its length it must be the nearest to the exact value, at a
// tie the one farther from zero. Where the exact value rounded that way does
// not read back, the other neighbour is the only candidate.
inline std::string fault_in(const std::string& text, float signed_value) {
  if ((text[0] == '-') != std::signbit(signed_value)) return "wrong sign";
  const float value = std::fabs(signed_value);
  const Digits written = digits_of_text(text);
  if (!reads_back_as(written, value)) return "does not read back";
  const Digits exact = exact_digits(value);
  const std::size_t n = written.digits.size();
  if (n > 1) {
    // The read-back values form an interval around the float: when neither
    // neighbour with one digit less is in it, no shorter string is.
    const Neighbours shorter = neighbours(exact, n - 1);
    for (const Digits& candidate : {shorter.lower, shorter.upper}) {
      if (reads_back_as(candidate, value)) return to_string(candidate) + " is shorter";
    }
  }
  const Neighbours same_length = neighbours(exact, n);
  Digits expected = rounded(exact, n);
  if (!reads_back_as(expected, value)) {
    expected = expected == same_length.upper ? same_length.lower : same_length.upper;
  }
  if (written != expected) {
    return "exact " + to_string(exact) + ": expected " + to_string(expected) + ", got " +
           to_string(written);
  }
  return "";
}

}  // namespace kiln::testing
