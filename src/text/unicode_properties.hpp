// Character properties needed by the quoted text form.
#pragma once

#include <string_view>

namespace kiln::unicode {

// False for control, format, surrogate, private-use and unassigned code
// points, for line and paragraph separators and for space separators other
// than U+0020.
bool is_printable(char32_t code_point);

// The Grapheme_Extend property (combining marks and the like).
bool is_grapheme_extend(char32_t code_point);

// Printable and not Grapheme_Extend: a character the quoted text form writes
// as itself. One lookup for both properties.
bool is_printable_non_extending(char32_t code_point);

// The Unicode version the tables were generated from, e.g. "15.0.0".
std::string_view table_version();

}  // namespace kiln::unicode
