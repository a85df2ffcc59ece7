/*
 * Checks the text forms the decode tests compare against: format_float's shortest-digit float
 * text, and to_text and append_text for Request, Transformation, Effect, DecodeError and
 * EncodeError. Floats switch to exponent form at magnitude 1e16 and above and below 1e-4, NaN
 * loses its sign, and plain numbers keep a trailing .0. Records use Some and None for the optional
 * transformation and quoted, escaped strings. The last url test drives a TextBuffer that hands
 * chunks to a drain callback and must reproduce to_text exactly.
 */
#include "messages/text_form.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "float_text_string.hpp"
#include "messages/float_text.hpp"

namespace kiln {
namespace {

using testing::float_text;

// Boundary pairs pin where the form changes: 1e16f is written in exponent form but the float just
// below it is plain, and 1e-4f is plain but the float just below it is not.
TEST(FloatText, ShortestDigitsInPlainOrExponentForm) {
  using limits = std::numeric_limits<float>;
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {-1.5f, "-1.5"},
      {0.1f, "0.1"},
      {90.0f, "90.0"},
      {100.0f, "100.0"},
      {1234.5f, "1234.5"},
      {1234.5678f, "1234.5677"},  // the digits of the float, not of the literal
      {123456789.0f, "123456790.0"},
      {16777215.0f, "16777215.0"},
      {16777217.0f, "16777216.0"},
      {33554436.0f, "33554436.0"},
      {0.00012345f, "0.00012345"},
      // The upper limit: the float nearest 1e16 and the one below it.
      {1e16f, "1e16"},
      {std::nextafter(1e16f, 0.0f), "9999999000000000.0"},
      {-1e16f, "-1e16"},
      {1e15f, "1000000000000000.0"},
      {-1.2345e20f, "-1.2345e20"},
      {limits::max(), "3.4028235e38"},
      {limits::lowest(), "-3.4028235e38"},
      // The lower limit: the float nearest 1e-4 is plain, the one below it not.
      {1e-4f, "0.0001"},
      {std::nextafter(1e-4f, 0.0f), "9.999999e-5"},
      {-1e-4f, "-0.0001"},
      {1e-5f, "1e-5"},
      {2.5e-5f, "2.5e-5"},
      {limits::min(), "1.1754944e-38"},
      {std::nextafter(limits::min(), 0.0f), "1.1754942e-38"},  // largest subnormal
      {limits::denorm_min(), "1e-45"},
      {-limits::denorm_min(), "-1e-45"},
      {limits::quiet_NaN(), "NaN"},
      {-limits::quiet_NaN(), "NaN"},
      {limits::infinity(), "inf"},
      {-limits::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

// The 64-bit counter lets the loop end after 0xFFFFFFFF, where a 32-bit one would wrap; steps of
// 4099 visit about a million patterns across every exponent. Non-finite values are skipped, NaN
// text keeping neither sign nor payload.
TEST(FloatText, ReadsBackAsTheSameFloat) {
  // Every 4099th bit pattern: whatever the form, the text parses to the value.
  for (std::uint64_t bits = 0; bits <= 0xFFFF'FFFFu; bits += 4099) {
    const float value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    if (!std::isfinite(value)) continue;
    const std::string text = float_text(value);
    // Bit patterns are compared rather than floats, so -0.0 has to read back as -0.0 and not
    // merely equal zero.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(std::strtof(text.c_str(), nullptr)),
              static_cast<std::uint32_t>(bits))
        << text;
  }
}

TEST(FloatText, WholeNumbersKeepTheirDigits) {
  // Every integer below 2^24 is exact in a float, so its text must be the integer's own digits
  // plus ".0"; a step of 997 samples about 16800 of them.
  for (std::uint32_t i = 0; i < (1u << 24); i += 997) {
    EXPECT_EQ(float_text(static_cast<float>(i)), std::to_string(i) + ".0");
  }
}

// One record with a non-empty effect list, a fractional and a whole float, and a negative
// flip_mode.
Transformation example_transformation() {
  Transformation t;
  t.effects = 2;
  t.position = 1.5f;
  t.rotation = 90.0f;
  t.flip_mode = -1;
  return t;
}

TEST(RequestText, Records) {
  EXPECT_EQ(to_text(Request{}), R"(Request { url: "", transformation: None })");
  EXPECT_EQ(to_text(Request{"", Transformation{}}),
            R"(Request { url: "", transformation: Some(Transformation { effects: [], )"
            R"(position: 0.0, rotation: 0.0, insets_top: 0.0, insets_left: 0.0, )"
            R"(insets_right: 0.0, insets_bottom: 0.0, flip_mode: 0 }) })");
  EXPECT_EQ(to_text(Request{"", example_transformation()}),
            R"(Request { url: "", transformation: Some(Transformation { effects: [Effect, )"
            R"(Effect], position: 1.5, rotation: 90.0, insets_top: 0.0, insets_left: 0.0, )"
            R"(insets_right: 0.0, insets_bottom: 0.0, flip_mode: -1 }) })");

  // Each inset hits a different form: exponent above the plain range, exponent below it, negative
  // infinity and NaN; flip_mode is the lowest int32.
  Transformation t;
  t.insets_top = 1e16f;
  t.insets_left = 1e-5f;
  t.insets_right = -std::numeric_limits<float>::infinity();
  t.insets_bottom = std::numeric_limits<float>::quiet_NaN();
  t.flip_mode = std::numeric_limits<std::int32_t>::min();
  EXPECT_EQ(to_text(t),
            "Transformation { effects: [], position: 0.0, rotation: 0.0, insets_top: 1e16, "
            "insets_left: 1e-5, insets_right: -inf, insets_bottom: NaN, flip_mode: -2147483648 }");
  EXPECT_EQ(to_text(Effect{}), "Effect");
}

TEST(RequestText, EffectListsOfAnyLength) {
  // Nothing else in the Transformation text has brackets, so the effect list is cut out between
  // the first '[' and the first ']'.
  for (std::uint64_t count : {0u, 1u, 2u, 15u, 16u, 17u, 33u, 1000u}) {
    std::string expected = "[";
    for (std::uint64_t i = 0; i < count; ++i) expected += i == 0 ? "Effect" : ", Effect";
    expected += "]";
    Transformation t;
    t.effects = count;
    const std::string text = to_text(t);
    // The span runs from '[' through ']' inclusive: for count 1 it is "[Effect]", for count 0
    // "[]".
    const std::string list = text.substr(text.find('['), text.find(']') + 1 - text.find('['));
    EXPECT_EQ(list, expected) << count;
  }
}

TEST(RequestText, UrlIsQuoted) {
  struct Case {
    std::string url;
    std::string text;
  };
  const Case cases[] = {
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},  {"\a", R"("\u{7}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""}, {"\xCC\x81", R"("\u{301}")"},
      {"it's\t\r", R"("it's\t\r")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_text(Request{c.url, {}}), "Request { url: " + c.text + ", transformation: None }");
  }
}

// Drain callback: context is the std::string handed to TextBuffer, and each flushed chunk is
// appended in the order it arrives.
void collect(void* context, std::string_view text) {
  auto* collected = static_cast<std::string*>(context);
  collected->append(text);
}

TEST(RequestText, LongUrlStreamsThroughADrain) {
  // A url far larger than the buffer, ending in characters that need escaping and a two-byte UTF-8
  // sequence, so escapes and multibyte text fall near the end of the stream.
  const std::string url = std::string(1 << 20, 'x') + "\"\n\xC3\xA9";
  const Request request{url, example_transformation()};
  std::string collected;
  TextBuffer out(collect, &collected, 4096);
  append_text(out, request);
  // After append_text the buffer holds at most its 4096-byte capacity, the rest having gone to
  // collect; drain() then flushes the remainder, without which collected would be short of
  // to_text's result.
  EXPECT_LE(out.view().size(), 4096u);
  out.drain();
  EXPECT_EQ(collected, to_text(request));
}

TEST(ErrorText, Records) {
  EXPECT_EQ(to_text(DecodeError{"buffer underflow",
                                {{"Transformation", "position"}, {"Request", "transformation"}}}),
            R"(DecodeError { description: "buffer underflow", stack: [("Transformation", )"
            R"("position"), ("Request", "transformation")] })");
  EXPECT_EQ(to_text(DecodeError{"invalid tag value: 0", {}}),
            R"(DecodeError { description: "invalid tag value: 0", stack: [] })");
  EXPECT_EQ(to_text(EncodeError{4, 3}), "EncodeError { required: 4, remaining: 3 }");
  // Both fields print as full unsigned 64-bit decimals, even at the largest value.
  EXPECT_EQ(to_text(EncodeError{std::numeric_limits<std::uint64_t>::max(), 0x7FFF'FFFF'FFFF'FFFF}),
            "EncodeError { required: 18446744073709551615, remaining: 9223372036854775807 }");
}

}  // namespace
}  // namespace kiln
