/*
 * Turns an OS error code, or the thread's last one, into an IoError with its kind and message.
 */
#include "platform/os_error.hpp"

namespace kiln {

IoError io_error_from_os(std::int32_t code) {
  return IoError::os(code, os_error_kind(code), os_error_message(code));
}

IoError last_os_io_error() { return io_error_from_os(last_os_error_code()); }

}  // namespace kiln
