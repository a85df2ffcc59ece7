// Lookups in the generated range tables (Unicode version: see
// unicode_tables.inc). ASCII, by far the most common input, is decided without
// touching the tables.
#include "text/unicode_properties.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace kiln::unicode {

namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;  // inclusive
};

#include "text/unicode_tables.inc"

template <std::size_t N>
bool in_ranges(const CodePointRange (&ranges)[N], char32_t c) {
  // The first range that ends at or after c is the only one that can hold it.
  const auto* range =
      std::lower_bound(std::begin(ranges), std::end(ranges), c,
                       [](const CodePointRange& r, char32_t v) { return r.last < v; });
  return range != std::end(ranges) && range->first <= c;
}

// The Basic Multilingual Plane, where nearly all text lives, as one bit per
// code point for "printable and not grapheme-extending" (8 KiB), built from
// the range tables at compile time. Text outside it is rare enough for two
// searches of the tables.
constexpr char32_t kBmpEnd = 0x10000;
using BmpBits = std::array<std::uint64_t, kBmpEnd / 64>;

constexpr void assign_bits(BmpBits& bits, CodePointRange range, bool value) {
  // Word by word: far fewer steps than bit by bit for the compile-time build.
  for (char32_t c = range.first; c <= range.last && c < kBmpEnd;) {
    const char32_t word_last = std::min<char32_t>(range.last, c | 63);
    const unsigned count = static_cast<unsigned>(word_last - c) + 1;
    const std::uint64_t ones = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    const std::uint64_t mask = ones << (c & 63);
    if (value) {
      bits[c / 64] |= mask;
    } else {
      bits[c / 64] &= ~mask;
    }
    c = word_last + 1;
  }
}

constexpr BmpBits make_printable_non_extending_bits() {
  BmpBits bits{};
  for (const CodePointRange& range : kPrintableRanges) assign_bits(bits, range, true);
  for (const CodePointRange& range : kGraphemeExtendRanges) assign_bits(bits, range, false);
  return bits;
}

constexpr BmpBits kPrintableNonExtendingBits = make_printable_non_extending_bits();

}  // namespace

bool is_printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c != 0x7F;
  return in_ranges(kPrintableRanges, c);
}

bool is_grapheme_extend(char32_t c) {
  if (c < kGraphemeExtendRanges[0].first) return false;  // ASCII and Latin-1 among them
  return in_ranges(kGraphemeExtendRanges, c);
}

bool is_printable_non_extending(char32_t c) {
  if (c < kBmpEnd) return (kPrintableNonExtendingBits[c / 64] >> (c % 64)) & 1;
  return is_printable(c) && !is_grapheme_extend(c);
}

std::string_view table_version() {
  return kUnicodeVersion;
}

}  // namespace kiln::unicode
