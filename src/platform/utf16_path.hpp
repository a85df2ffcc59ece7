// UTF-16 paths as Windows file names hold them: code units that may include a
// lone surrogate, which no Unicode text can represent. Built on every
// platform so that it is tested everywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "text/text_buffer.hpp"

namespace kiln {

// The UTF-8 form of `units`, or nothing when they hold a surrogate that is not
// part of a valid pair.
std::optional<std::string> utf16_to_utf8(std::u16string_view units);

// The quoted form of a path (see append_quoted_path), each lone surrogate
// written as \u{...} with the unit's value, for example \u{d800}.
void append_quoted_utf16_path(TextBuffer& out, std::u16string_view units);

}  // namespace kiln
