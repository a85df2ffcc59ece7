// The abnormal stop: how the worker ends on an unrecoverable failure.
//
// At the point of failure the diagnostic goes to standard error (the thread's
// name and the source location, the message, a hint for getting a stack
// trace). Then an AbnormalStop is thrown: unwinding releases whatever the main
// task owns, in reverse order of creation (the renderer writes its destructor
// line on the way), then the run time, and the start routine turns the stop
// into exit status 101. Nothing but the start routine catches AbnormalStop; it
// deliberately does not derive from std::exception.
#pragma once

#include <string>
#include <string_view>
#if !defined(__clang__)
#include <source_location>
#endif

namespace kiln {

struct AbnormalStop {};

// Where a stop was asked for. std::source_location needs a builtin that
// clang 14 lacks; clang's own builtins give the same.
struct SourceLocation {
  const char* file;
  unsigned line;
  unsigned column;

#if defined(__clang__)
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) {
    return SourceLocation{file, line, column};
  }
#else
  static constexpr SourceLocation current(
      std::source_location where = std::source_location::current()) {
    return SourceLocation{where.file_name(), where.line(), where.column()};
  }
#endif
};

inline constexpr int kAbnormalStopStatus = 101;

[[noreturn]] void stop_abnormally(std::string_view message,
                                  SourceLocation where = SourceLocation::current());

// The message of the stop when the system refuses a thread, with the
// system's error code.
std::string thread_refused_message(int error);

}  // namespace kiln
