// The float text form of every one of the 2^32 bit patterns: opt-in, as it
// takes minutes on several cores (scripts/check-every-float.sh runs it).
//
// The digits are checked against the standard library's shortest round-trip
// digits, which pick the nearest string too but break a tie towards an even
// last digit; where the two differ, the exact arithmetic of exact_float.hpp
// decides. The layout (sign, plain or exponent form, ".0") is checked against
// a writer of its own below, built from the documented rules.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "messages/exact_float.hpp"
#include "messages/float_text.hpp"

namespace kiln::testing {
namespace {

// The documented layout of `digits` (significant, no trailing zeros) times
// 10^exponent, without the sign.
std::string layout(std::string_view digits, int exponent, bool plain) {
  std::string text;
  if (!plain) {
    text += digits[0];
    if (digits.size() > 1) {
      text += '.';
      text += digits.substr(1);
    }
    text += 'e';
    text += std::to_string(exponent);
  } else if (exponent < 0) {
    text = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0');
    text += digits;
  } else {
    const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integer_digits) {
      text = std::string(digits) + std::string(integer_digits - digits.size(), '0') + ".0";
    } else {
      text = std::string(digits.substr(0, integer_digits)) + "." +
             std::string(digits.substr(integer_digits));
    }
  }
  return text;
}

// The standard library's shortest digits of a finite positive float.
Digits library_digits(float value) {
  char buffer[64];
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the point
  std::string_view exponent_text = text.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  return without_trailing_zeros({digits, exponent});
}

// What is wrong with our text of the float with these bits, or nothing.
std::string fault_for(std::uint32_t bits) {
  const float value = std::bit_cast<float>(bits);
  char buffer[kMaxFloatText];
  const char* end = format_float(buffer, value);
  const std::string text(buffer, static_cast<std::size_t>(end - buffer));
  const std::string sign = std::signbit(value) ? "-" : "";
  if (std::isnan(value)) return text == "NaN" ? "" : "expected NaN";
  if (std::isinf(value)) return text == sign + "inf" ? "" : "expected " + sign + "inf";
  if (value == 0.0f) return text == sign + "0.0" ? "" : "expected " + sign + "0.0";
  const float magnitude = std::fabs(value);
  const bool plain = magnitude >= 1e-4f && magnitude < 1e16f;
  const Digits library = library_digits(magnitude);
  if (text == sign + layout(library.digits, library.exponent, plain)) return "";
  // A tie the library broke towards even, or a fault: exact arithmetic tells.
  if (std::string fault = fault_in(text, value); !fault.empty()) return fault;
  const Digits written = digits_of_text(text);
  const std::string expected = sign + layout(written.digits, written.exponent, plain);
  return text == expected ? "" : "layout: expected " + expected;
}

TEST(FloatTextEveryPattern, DISABLED_ShortestNearestTiesAwayFromZeroAndLaidOut) {
  unsigned threads = std::thread::hardware_concurrency();
  if (const char* wanted = std::getenv("KILN_FLOAT_THREADS")) threads = std::stoul(wanted);
  if (threads == 0) threads = 1;
  constexpr std::uint64_t kPatterns = std::uint64_t{1} << 32;
  constexpr std::uint64_t kChunk = std::uint64_t{1} << 20;
  std::atomic<std::uint64_t> next_chunk = 0;
  std::atomic<std::uint64_t> faults = 0;
  std::mutex report_mutex;
  std::vector<std::string> reported;
  const auto work = [&] {
    for (;;) {
      const std::uint64_t first = next_chunk.fetch_add(kChunk);
      if (first >= kPatterns) return;
      for (std::uint64_t bits = first; bits < first + kChunk; ++bits) {
        std::string fault = fault_for(static_cast<std::uint32_t>(bits));
        if (fault.empty()) continue;
        faults.fetch_add(1);
        std::lock_guard lock(report_mutex);
        if (reported.size() < 20) {
          char hex[16];
          const auto end = std::to_chars(hex, hex + sizeof hex, bits, 16).ptr;
          reported.push_back(std::string(hex, end) + ": " + fault);
        }
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(work);
  for (std::thread& thread : pool) thread.join();
  for (const std::string& line : reported) ADD_FAILURE() << line;
  EXPECT_EQ(faults.load(), 0u);
  std::cout << "checked " << kPatterns << " bit patterns on " << threads << " threads, "
            << faults.load() << " faults\n";
}

}  // namespace
}  // namespace kiln::testing
