// Log lines: "[pictor-kiln] " + text + "\n" on standard error.
//
// A line is formatted into one buffer and written with one call, so lines of
// this process never interleave mid-line with other writers; a line longer
// than the buffer's threshold (a request with a huge url) goes out in bounded
// pieces. Standard error has no buffer of ours: nothing stays behind after the
// line feed. A line that cannot be written stops the worker abnormally.
#pragma once

#include <string_view>

#include "text/text_buffer.hpp"

namespace kiln {

inline constexpr std::string_view kLogPrefix = "[pictor-kiln] ";

// Writes "[pictor-kiln] " + text + "\n".
void log_line(std::string_view text);

// Writes "[pictor-kiln] ", whatever `append_body(TextBuffer&)` appends, "\n".
template <class AppendBody>
void log_line_with(AppendBody&& append_body);

// --- implementation ---
namespace detail {
TextBuffer& begin_log_line();
void end_log_line(TextBuffer& line);
}  // namespace detail

template <class AppendBody>
void log_line_with(AppendBody&& append_body) {
  TextBuffer& line = detail::begin_log_line();
  append_body(line);
  detail::end_log_line(line);
}

}  // namespace kiln
