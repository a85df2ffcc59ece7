// The C library's words for an errno value, safe from any thread: strerror()
// may hand every thread the same buffer, strerror_r() and strerror_s() write
// into the caller's. Header only, for the worker and the client alike.
#pragma once

#include <string.h>

#include <string>

namespace kiln {
namespace errno_text_detail {

// strerror_r() comes in two forms, told apart by what it returns: the GNU
// one returns the text, in `buffer` or a static string of its own; the XSI
// one returns 0 (or an error) and leaves the text in `buffer`.
inline std::string strerror_r_text(const char* text, const char* /*buffer*/) {
  return text != nullptr ? text : "";
}
inline std::string strerror_r_text(int status, const char* buffer) {
  return status == 0 ? buffer : "";
}

}  // namespace errno_text_detail

inline std::string errno_text(int code) {
  char buffer[256] = "";
#ifdef _WIN32
  std::string text = ::strerror_s(buffer, sizeof buffer, code) == 0 ? buffer : "";
#else
  std::string text =
      errno_text_detail::strerror_r_text(::strerror_r(code, buffer, sizeof buffer), buffer);
#endif
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

}  // namespace kiln
