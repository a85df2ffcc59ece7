// UTF-8 validation and decoding.
#pragma once

#include <cstddef>
#include <string_view>

namespace kiln::utf8 {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF).
bool is_valid(std::string_view bytes);

// Length of the valid UTF-8 sequence starting at bytes[0], 0 if the bytes there
// do not start one. On success stores the code point.
std::size_t decode_one(std::string_view bytes, char32_t& code_point);

}  // namespace kiln::utf8
