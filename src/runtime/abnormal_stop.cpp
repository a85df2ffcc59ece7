/*
 * Reports an unrecoverable failure and then throws AbnormalStop. The thread's name, the
 * file:line:column, the message and a debugger hint are formatted into one string, and that string
 * goes to standard error in a single write before the throw.
 */
#include "runtime/abnormal_stop.hpp"

#include <charconv>
#include <string>

#include "platform/os_error.hpp"
#include "platform/stdio.hpp"
#include "platform/thread_name.hpp"

namespace kiln {

std::string thread_refused_message(int error) {
  return "OS can't spawn worker thread: " + os_error_message(error);
}

void stop_abnormally(std::string_view message, SourceLocation where) {
  // A 32-bit unsigned has at most ten decimal digits, so sixteen chars are enough for to_chars,
  // and the returned ptr marks where each number ends.
  char line[16];
  char column[16];
  const auto line_end = std::to_chars(line, line + sizeof line, where.line).ptr;
  const auto column_end = std::to_chars(column, column + sizeof column, where.column).ptr;

  std::string diagnostic;
  diagnostic.reserve(message.size() + 256);
  diagnostic.append("thread '").append(current_thread_name()).append("' stopped at ");
  diagnostic.append(where.file).append(":");
  diagnostic.append(line, line_end).append(":").append(column, column_end).append(":\n");
  diagnostic.append(message).append("\n");
  diagnostic.append(
      "hint: for a stack trace, run the worker under gdb with "
      "'break kiln::stop_abnormally' and type 'bt' when it stops\n");
  // Standard error may be the very stream that failed; a lost diagnostic is
  // all that can happen then.
  (void)write_all_stderr(diagnostic);
  throw AbnormalStop{};
}

}  // namespace kiln
