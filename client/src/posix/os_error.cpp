#include "os_error.hpp"

#include <string.h>

namespace pictor_kiln::detail {

std::string os_error_text(int code) {
  return ::strerror(code);
}

}  // namespace pictor_kiln::detail
