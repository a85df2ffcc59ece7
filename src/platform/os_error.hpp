// The platform's error layer: codes, their kinds and their messages.
#pragma once

#include <cstdint>
#include <string>

#include "errors/error_kind.hpp"
#include "errors/io_error.hpp"

namespace kiln {

// errno on POSIX, GetLastError() on Windows.
std::int32_t last_os_error_code();

// The kind for a code of this platform.
ErrorKind os_error_kind(std::int32_t code);

// The system's message for a code, without trailing white space. Safe to call
// from any thread.
std::string os_error_message(std::int32_t code);

// An IoError for a code of this platform, its kind and message filled in.
IoError io_error_from_os(std::int32_t code);
// The error the calling thread's last failed system call left behind.
IoError last_os_io_error();

// Both tables are built on every platform, so either can be tested anywhere.
// Kind of a Windows system error code (GetLastError / WSAGetLastError).
ErrorKind windows_error_kind(std::int32_t code);
// Kind of a POSIX errno value of the build platform.
ErrorKind posix_error_kind(std::int32_t code);

}  // namespace kiln
