/*
 * Checks kiln::utf8's decode_one and is_valid against a table of ill-formed UTF-8, a table of
 * well-formed edge sequences, and a sweep of every code point from 0 to 0x10FFFF. decode_one reads
 * one sequence from the start of its input, stores the code point through its out parameter and
 * returns the number of bytes it used, or 0 for an ill-formed sequence or empty input. is_valid
 * judges a whole string, so each ill-formed case is also placed after runs of ASCII of different
 * lengths.
 */
#include "pictor_kiln/protocol/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "encode_utf8.hpp"

namespace kiln::utf8 {
namespace {

// One ill-formed input; `what` is printed with any failing expectation so the broken row can be
// found.
struct InvalidCase {
  const char* what;
  std::string_view bytes;
};

// Each of these starts with an ill-formed sequence.
constexpr InvalidCase kInvalid[] = {
    {"stray continuation byte", "\x80"},
    {"stray last continuation byte", "\xBF"},
    {"two-byte lead at the end", "\xC3"},
    {"three-byte sequence cut after two", "\xE2\x82"},
    {"four-byte sequence cut after three", "\xF0\x9F\x98"},
    {"lead followed by ASCII", "\xC3\x28"},
    {"third byte not a continuation", "\xE2\x28\xA1"},
    {"overlong NUL", "\xC0\x80"},
    {"overlong two-byte form of U+007F", "\xC1\xBF"},
    {"overlong three-byte form of U+07FF", "\xE0\x9F\xBF"},
    {"overlong three-byte slash", "\xE0\x80\xAF"},
    {"overlong four-byte form of U+FFFF", "\xF0\x8F\xBF\xBF"},
    {"first high surrogate U+D800", "\xED\xA0\x80"},
    {"last low surrogate U+DFFF", "\xED\xBF\xBF"},
    {"U+110000", "\xF4\x90\x80\x80"},
    {"lead F5", "\xF5\x80\x80\x80"},
    {"byte FE", "\xFE"},
    {"byte FF", "\xFF"},
};

TEST(Utf8Test, IllFormedSequencesAreRejected) {
  for (const auto& c : kInvalid) {
    // decode_one must return 0 here whatever it does with this out value.
    char32_t code_point = 0;
    EXPECT_EQ(decode_one(c.bytes, code_point), 0u) << c.what;
    EXPECT_FALSE(is_valid(c.bytes)) << c.what;
    // Valid text around it does not hide it, wherever it falls in a word.
    for (std::size_t ascii = 1; ascii <= 17; ++ascii) {
      EXPECT_FALSE(is_valid(std::string(ascii, 'a') + std::string(c.bytes) + "cd")) << c.what;
    }
  }
  // Here the bad byte comes after a well-formed three-byte sequence rather than before it.
  EXPECT_FALSE(is_valid("\xE2\x82\xAC\x80")) << "stray byte after a valid euro sign";
}

// A well-formed sequence and the code point it must decode to; each row's bytes are exactly one
// sequence.
struct ValidCase {
  std::string_view bytes;
  char32_t code_point;
};

// The edges of each sequence length and of the surrogate gap.
constexpr ValidCase kValid[] = {
    {std::string_view("\0", 1), 0x0},
    {"\x7F", 0x7F},
    {"\xC2\x80", 0x80},
    {"\xDF\xBF", 0x7FF},
    {"\xE0\xA0\x80", 0x800},
    {"\xED\x9F\xBF", 0xD7FF},
    {"\xEE\x80\x80", 0xE000},
    {"\xEF\xBF\xBF", 0xFFFF},
    {"\xF0\x90\x80\x80", 0x10000},
    {"\xF4\x8F\xBF\xBF", 0x10FFFF},
};

TEST(Utf8Test, WellFormedSequencesDecode) {
  for (const auto& c : kValid) {
    char32_t code_point = 0xFFFFFFFF;
    // The returned length must equal the whole row, e.g. 4 for the row that decodes to 0x10000.
    EXPECT_EQ(decode_one(c.bytes, code_point), c.bytes.size())
        << std::hex << static_cast<unsigned>(c.code_point);
    EXPECT_EQ(code_point, c.code_point);
    EXPECT_TRUE(is_valid(c.bytes)) << std::hex << static_cast<unsigned>(c.code_point);
  }
  // The empty string counts as valid text even though decode_one returns 0 for it.
  EXPECT_TRUE(is_valid(""));
  EXPECT_TRUE(is_valid("plain ASCII, caf\xC3\xA9, \xE4\xB8\xAD, \xF0\x9F\x98\x80"));
}

TEST(Utf8Test, EveryScalarValueRoundTripsAndNoSurrogateDoes) {
  // char32_t holds 0x110000, so the loop ends rather than wrapping around.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const std::string bytes = testing::encode_utf8(c);
    char32_t decoded = 0;
    const std::size_t length = decode_one(bytes, decoded);
    // Whatever bytes testing::encode_utf8 gives for U+D800 through U+DFFF must be refused.
    if (c >= 0xD800 && c <= 0xDFFF) {
      // ASSERT rather than EXPECT, so one wrong case stops the 1,114,112-step loop instead of
      // reporting every later one.
      ASSERT_EQ(length, 0u) << std::hex << static_cast<unsigned>(c);
    } else {
      ASSERT_EQ(length, bytes.size()) << std::hex << static_cast<unsigned>(c);
      ASSERT_EQ(decoded, c);
    }
  }
}

// decode_one looks at one sequence only: what follows it does not matter.
TEST(Utf8Test, DecodeOneStopsAfterTheFirstSequence) {
  char32_t code_point = 0;
  // The trailing 0xFF would make is_valid fail, but decode_one stops after the 2-byte sequence and
  // reports 0xE9.
  EXPECT_EQ(decode_one("\xC3\xA9\xFF", code_point), 2u);
  EXPECT_EQ(code_point, 0xE9u);
  // Empty input also gives 0, the same result as an ill-formed sequence.
  EXPECT_EQ(decode_one("", code_point), 0u);
}

}  // namespace
}  // namespace kiln::utf8
