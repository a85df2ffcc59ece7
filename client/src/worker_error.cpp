/*
 * Turns process ends and worker errors into text. ExitStatus::text says how the process ended, and
 * to_string names each error kind. summary adds the status in parentheses after the message, and
 * text appends each kept standard-error line, indented, on its own line.
 */
#include "pictor_kiln/worker_error.hpp"

#include <string.h>

namespace pictor_kiln {

std::string ExitStatus::text() const {
  switch (how) {
    case How::Exited:
      return "exit status " + std::to_string(value);
    case How::Terminated:
      return "terminated by its parent";
    case How::KilledBySignal:
      // Falls through to the signal text below. Outside Windows, strsignal's name for the signal,
      // when it gives one, is added in parentheses.
      break;
  }
  std::string out = "killed by signal " + std::to_string(value);
#ifndef _WIN32
  if (const char* name = ::strsignal(value)) out.append(" (").append(name).append(")");
#endif
  return out;
}

const char* to_string(WorkerErrorKind kind) {
  switch (kind) {
    case WorkerErrorKind::StartFailed:
      return "StartFailed";
    case WorkerErrorKind::NotRunning:
      return "NotRunning";
    case WorkerErrorKind::BadGreeting:
      return "BadGreeting";
    case WorkerErrorKind::Exited:
      return "Exited";
    case WorkerErrorKind::TimedOut:
      return "TimedOut";
    case WorkerErrorKind::Protocol:
      return "Protocol";
    case WorkerErrorKind::UnexpectedEnd:
      return "UnexpectedEnd";
    case WorkerErrorKind::Io:
      return "Io";
    case WorkerErrorKind::Cancelled:
      return "Cancelled";
    case WorkerErrorKind::ShutDown:
      return "ShutDown";
    case WorkerErrorKind::QueueTimedOut:
      return "QueueTimedOut";
  }
  // A value outside the listed kinds yields "Unknown".
  return "Unknown";
}

std::string WorkerError::summary() const {
  std::string out = message;
  // For example, message "x" with exit status 3 gives "x (exit status 3)".
  if (exit_status) out.append(" (").append(exit_status->text()).append(")");
  return out;
}

std::string WorkerError::text() const {
  std::string out = summary();
  if (!last_log_lines.empty()) {
    out.append("\nlast lines on the worker's standard error:");
    for (const std::string& line : last_log_lines) out.append("\n    ").append(line);
  }
  return out;
}

}  // namespace pictor_kiln
