// The quoted text form used inside error texts, message text forms and the
// resource path log line.
//
// Between double quotes; `"` and `\` escaped with a backslash; tab, CR, LF and
// NUL as \t \r \n \0; grapheme-extending and non-printable characters as
// \u{hex}; every other character, the single quote included, as itself.
#pragma once

#include <string_view>

#include "text/text_buffer.hpp"

namespace kiln {

// `text` is UTF-8. Should a byte not be part of valid UTF-8 anyway, it is
// written as \x plus two lowercase hex digits rather than passed on.
void append_quoted(TextBuffer& out, std::string_view text);

// The variant for file system paths: the single quote is escaped as well, and
// a byte that is not part of valid UTF-8 is written as \x plus two lowercase
// hex digits (a POSIX path is bytes, not text).
void append_quoted_path(TextBuffer& out, std::string_view path_bytes);

// `c` as \u{hex}: lowercase hex digits, no leading zeros.
void append_code_point_escape(TextBuffer& out, char32_t c);

}  // namespace kiln
