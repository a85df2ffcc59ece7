// Integers in decimal, as every text form writes them.
#pragma once

#include <charconv>
#include <concepts>
#include <string_view>

#include "text/text_buffer.hpp"

namespace kiln {

template <std::integral Integer>
void append_decimal(TextBuffer& out, Integer value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

}  // namespace kiln
