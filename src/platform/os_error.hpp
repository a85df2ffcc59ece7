// The platform's error layer: codes, their kinds and their messages.
#pragma once

#include <cstdint>
#include <string>

#include "errors/error_kind.hpp"

namespace kiln {

// errno on POSIX, GetLastError() on Windows.
std::int32_t last_os_error_code();

// The kind for a code of this platform.
ErrorKind os_error_kind(std::int32_t code);

// The system's message for a code, without trailing white space. Safe to call
// from any thread.
std::string os_error_message(std::int32_t code);

}  // namespace kiln
