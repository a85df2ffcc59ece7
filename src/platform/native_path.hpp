// NativePath: a file system path in the operating system's own form.
//
// On POSIX a path is bytes, usually but not necessarily UTF-8. On Windows it
// is UTF-16 code units, usually but not necessarily valid UTF-16 (a file name
// may hold a lone surrogate). Neither is text until checked.
#pragma once

#include <optional>
#include <string>

#include "text/text_buffer.hpp"

namespace kiln {

#if defined(_WIN32)
using NativePath = std::wstring;
#else
using NativePath = std::string;
#endif

// The path as UTF-8 text, or nothing when it is not valid Unicode.
std::optional<std::string> native_path_to_utf8(const NativePath& path);

// The path in quoted form, with the single quote escaped too. What is not
// valid Unicode is escaped as well: a stray byte on POSIX as \x plus two hex
// digits, a lone surrogate on Windows as \u{d800}.
void append_quoted_native_path(TextBuffer& out, const NativePath& path);

}  // namespace kiln
