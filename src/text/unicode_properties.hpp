// Character properties needed by the quoted text form.
#pragma once

namespace kiln::unicode {

// False for control, format, surrogate, private-use and unassigned code
// points, for line and paragraph separators and for space separators other
// than U+0020.
bool is_printable(char32_t code_point);

// The Grapheme_Extend property (combining marks and the like).
bool is_grapheme_extend(char32_t code_point);

}  // namespace kiln::unicode
