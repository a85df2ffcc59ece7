// The generated tables against ICU, for every code point.
#include "text/unicode_properties.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <cstdio>
#include <string>

namespace kiln::unicode {
namespace {

bool icu_is_printable(UChar32 c) {
  if (c == 0x20) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:         // Cc
    case U_FORMAT_CHAR:          // Cf
    case U_LINE_SEPARATOR:       // Zl
    case U_PARAGRAPH_SEPARATOR:  // Zp
    case U_SPACE_SEPARATOR:      // Zs
    case U_PRIVATE_USE_CHAR:     // Co
    case U_SURROGATE:            // Cs
    case U_UNASSIGNED:           // Cn
      return false;
    default:
      return true;
  }
}

std::string hex(UChar32 c) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

// Both sides must describe the same Unicode version, or the comparison below
// reports the characters added in between rather than faults in the tables.
TEST(UnicodePropertiesTest, TablesMatchIcuVersion) {
  const std::string icu_version = U_UNICODE_VERSION;  // "15.0" in ICU 72
  const std::string tables = std::string(table_version());
  EXPECT_EQ(tables.substr(0, icu_version.size()), icu_version)
      << "tables " << tables << ", ICU " << icu_version;
}

bool icu_is_grapheme_extend(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
}

bool icu_is_printable_non_extending(UChar32 c) {
  return icu_is_printable(c) && !icu_is_grapheme_extend(c);
}

// `ours` says what `icu` says for every code point; the first 20 that differ
// are named.
void expect_matches_icu(const char* property, bool (*ours)(char32_t), bool (*icu)(UChar32)) {
  int mismatches = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const bool expected = icu(c);
    if (ours(static_cast<char32_t>(c)) != expected && ++mismatches <= 20) {
      ADD_FAILURE() << hex(c) << " " << property << ": ICU says " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(UnicodePropertiesTest, PrintableMatchesIcuForEveryCodePoint) {
  expect_matches_icu("printable", is_printable, icu_is_printable);
}

TEST(UnicodePropertiesTest, GraphemeExtendMatchesIcuForEveryCodePoint) {
  expect_matches_icu("grapheme extend", is_grapheme_extend, icu_is_grapheme_extend);
}

// The quoted form's one-lookup question has a table of its own for the Basic
// Multilingual Plane.
TEST(UnicodePropertiesTest, PrintableNonExtendingMatchesIcuForEveryCodePoint) {
  expect_matches_icu("printable non-extending", is_printable_non_extending,
                     icu_is_printable_non_extending);
}

// Beyond the code space nothing is a character.
TEST(UnicodePropertiesTest, OutOfRangeValuesHaveNoProperties) {
  for (char32_t c : {char32_t{0x110000}, char32_t{0x7FFFFFFF}, char32_t{0xFFFFFFFF}}) {
    EXPECT_FALSE(is_printable(c));
    EXPECT_FALSE(is_grapheme_extend(c));
    EXPECT_FALSE(is_printable_non_extending(c));
  }
}

}  // namespace
}  // namespace kiln::unicode
