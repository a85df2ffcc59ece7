// format_float() into a string, for the tests of the float text form.
#pragma once

#include <cstddef>
#include <string>

#include "messages/float_text.hpp"

namespace kiln::testing {

inline std::string float_text(float value) {
  char text[kMaxFloatText];
  const char* end = format_float(text, value);
  return std::string(text, static_cast<std::size_t>(end - text));
}

}  // namespace kiln::testing
