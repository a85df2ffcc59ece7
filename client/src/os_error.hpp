// The system's own words for one of its error codes: errno values on POSIX,
// GetLastError() values on Windows.
#pragma once

#include <string>

namespace pictor_kiln::detail {

std::string os_error_text(int code);

}  // namespace pictor_kiln::detail
