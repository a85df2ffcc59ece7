// How the client's error messages show spans of time and bytes a worker sent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace pictor_kiln::detail {

// "250 ms".
inline std::string ms_text(std::chrono::milliseconds span) {
  return std::to_string(span.count()) + " ms";
}

// The first bytes of `bytes` in double quotes, with quotes, backslashes and
// bytes outside printable ASCII escaped, and "..." when there is more.
std::string quoted_excerpt(std::string_view bytes);

}  // namespace pictor_kiln::detail
