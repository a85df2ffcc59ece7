#include "os_error.hpp"

#include "pictor_kiln/protocol/errno_text.hpp"

namespace pictor_kiln::detail {

// The pool's threads format errors at the same time: no strerror().
std::string os_error_text(int code) {
  return kiln::errno_text(code);
}

}  // namespace pictor_kiln::detail
