// The digits of the float text form against exact arithmetic: the shortest
// string that reads back, and of those the nearest, a tie going away from
// zero.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "float_text_string.hpp"
#include "messages/exact_float.hpp"
#include "messages/float_text.hpp"

namespace kiln::testing {
namespace {

// Floats whose exact value lies halfway between the two nearest strings of
// the shortest length. A tie needs an exact value of at most ten significant
// digits, so all lie between 2^-14 and 2^22, in the plain form; going through
// every float there finds 2^23 positive ties from 2^-12 up, and the upper
// string reads back for each.
TEST(FloatDigits, TiesGoAwayFromZero) {
  struct Case {
    std::uint32_t bits;
    const char* text;  // exact value in the comment
  };
  const Case cases[] = {
      {0x39800000, "0.00024414063"},  // 0.000244140625, the smallest tie
      {0x3AC00000, "0.0014648438"},   // 0.00146484375
      {0x3C880000, "0.016601563"},    // 0.0166015625
      {0x3E020000, "0.12695313"},     // 0.126953125
      {0x3F808000, "1.0039063"},      // 1.00390625
      {0x41801000, "16.007813"},      // 16.0078125
      {0x43000400, "128.01563"},      // 128.015625
      {0x44800100, "1024.0313"},      // 1024.03125
      {0x45015280, "2069.1563"},      // 2069.15625
      {0x45EC5940, "7563.1563"},      // 7563.15625
      {0x46800020, "16384.063"},      // 16384.0625
      {0x48000008, "131072.13"},      // 131072.125
      {0xC8E32414, "-465184.63"},     // -465184.625
      {0x49800002, "1048576.3"},      // 1048576.25
      {0xC9800002, "-1048576.3"},
      // The upper neighbour ends in an even digit: the same either way.
      {0x3F818000, "1.0117188"},  // 1.01171875
      {0x48000018, "131072.38"},  // 131072.375
  };
  for (const Case& c : cases) {
    const float value = std::bit_cast<float>(c.bits);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(float_text(value), c.text);
    EXPECT_EQ(fault_in(c.text, value), "");
  }
}

TEST(FloatDigits, ExactReferenceAgreesWithKnownValues) {
  // The checks below are only as good as the exact expansion they rest on.
  EXPECT_EQ(exact_digits(1.0f), (Digits{"1", 0}));
  EXPECT_EQ(exact_digits(0.1f), (Digits{"100000001490116119384765625", -1}));
  EXPECT_EQ(exact_digits(465184.625f), (Digits{"465184625", 5}));
  EXPECT_EQ(exact_digits(std::bit_cast<float>(0x7F7FFFFFu)),
            (Digits{"34028234663852885981170418348451692544", 38}));
  EXPECT_EQ(exact_digits(std::bit_cast<float>(0x00000001u)).digits.substr(0, 12), "140129846432");
  EXPECT_EQ(exact_digits(std::bit_cast<float>(0x00000001u)).exponent, -45);
  EXPECT_EQ(digits_of_text("-0.00024414063"), (Digits{"24414063", -4}));
  EXPECT_EQ(digits_of_text("9999999000000000.0"), (Digits{"9999999", 15}));
  EXPECT_EQ(digits_of_text("1.1754942e-38"), (Digits{"11754942", -38}));
  EXPECT_EQ(rounded({"465184625", 5}, 8), (Digits{"46518463", 5}));
  EXPECT_EQ(rounded({"99995", 0}, 4), (Digits{"1", 1}));
}

// Every 9973rd bit pattern, then random ones, of every magnitude and sign.
TEST(FloatDigits, ShortestNearestAndAwayFromZeroOverManyFloats) {
  int checked = 0;
  const auto check = [&checked](std::uint32_t bits) {
    const float value = std::bit_cast<float>(bits);
    if (!std::isfinite(value) || value == 0.0f) return;
    const std::string text = float_text(value);
    const std::string fault = fault_in(text, value);
    EXPECT_EQ(fault, "") << std::hex << bits << " written " << text;
    ++checked;
  };
  for (std::uint64_t bits = 0; bits <= 0xFFFF'FFFFu; bits += 9973) {
    check(static_cast<std::uint32_t>(bits));
  }
  std::mt19937 rng(20261217);
  for (int i = 0; i < 200'000; ++i) check(static_cast<std::uint32_t>(rng()));
  // Floats with few significant bits, where the ties are.
  for (int i = 0; i < 200'000; ++i) {
    const std::uint32_t bits = static_cast<std::uint32_t>(rng());
    check(bits & ~((std::uint32_t{1} << (rng() % 23)) - 1));
  }
  EXPECT_GT(checked, 800'000);
}

}  // namespace
}  // namespace kiln::testing
