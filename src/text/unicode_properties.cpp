// Placeholder until the generated tables land: exact for ASCII only.
#include "text/unicode_properties.hpp"

namespace kiln::unicode {

bool is_printable(char32_t c) { return c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0); }
bool is_grapheme_extend(char32_t c) { return c >= 0x300 && c < 0x370; }

}  // namespace kiln::unicode
