// Lookups in the generated range tables (Unicode version: see
// unicode_tables.inc). ASCII, by far the most common input, is decided without
// touching the tables.
#include "text/unicode_properties.hpp"

#include <algorithm>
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

}  // namespace

bool is_printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c != 0x7F;
  return in_ranges(kPrintableRanges, c);
}

bool is_grapheme_extend(char32_t c) {
  if (c < kGraphemeExtendRanges[0].first) return false;  // ASCII and Latin-1 among them
  return in_ranges(kGraphemeExtendRanges, c);
}

std::string_view table_version() {
  return kUnicodeVersion;
}

}  // namespace kiln::unicode
