/*
 * Reads errno, maps a code to its error kind and gives its text without trailing blanks.
 */
#include "platform/os_error.hpp"

#include <cerrno>

#include "pictor_kiln/protocol/errno_text.hpp"

namespace kiln {

std::int32_t last_os_error_code() {
  return errno;
}

ErrorKind os_error_kind(std::int32_t code) {
  return posix_error_kind(code);
}

std::string os_error_message(std::int32_t code) {
  std::string message = errno_text(code);
  // Spaces, tabs and line breaks are stripped only from the end, never from inside the text.
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n' ||
                              message.back() == '\r' || message.back() == '\t')) {
    message.pop_back();
  }
  return message;
}

}  // namespace kiln
