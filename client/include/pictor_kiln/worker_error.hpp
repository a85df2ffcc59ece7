// How a conversation with a worker process can fail, and how a worker ended.
//
// Every failure of a worker leaves it stopped (killed if need be, and
// reaped); the error carries what is known about its end so that a caller
// can report it and start a fresh worker. Plain values, safe to copy and to
// use from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace pictor_kiln {

// How a child process ended.
struct ExitStatus {
  enum class How {
    Exited,          // it exited: `value` is its exit status (POSIX) or exit code (Windows)
    KilledBySignal,  // POSIX: `value` is the signal that ended it
    Terminated,      // Windows: this library ended it, with everything it started,
                     // and `value` is the exit code it gave (kTerminatedExitCode)
  };
  How how = How::Exited;
  int value = 0;

  // The exit code of a worker that this library terminates on Windows
  // (ERROR_PROCESS_ABORTED), which a worker never exits with by itself.
  static constexpr int kTerminatedExitCode = 1067;

  static ExitStatus exited(int status) { return {How::Exited, status}; }
  static ExitStatus killed_by(int signal) { return {How::KilledBySignal, signal}; }
  static ExitStatus terminated() { return {How::Terminated, kTerminatedExitCode}; }

  // "exit status 101", "killed by signal 9 (Killed)", "terminated by its parent".
  std::string text() const;

  friend bool operator==(const ExitStatus& a, const ExitStatus& b) {
    return a.how == b.how && a.value == b.value;
  }
  friend bool operator!=(const ExitStatus& a, const ExitStatus& b) { return !(a == b); }
};

enum class WorkerErrorKind {
  StartFailed,    // the executable could not be started
  NotRunning,     // no worker is running: never started, or stopped by an earlier error
  BadGreeting,    // standard output did not begin with the constructor line
  Exited,         // the worker ended while an answer was still due
  TimedOut,       // no answer within the time-out; the worker was killed
  Protocol,       // standard output held bytes that are neither a reply nor a wrapper line
  UnexpectedEnd,  // the worker ended at end of input, but not the way it should
  Io,             // a pipe to the worker failed
  // Only for requests given to a WorkerPool:
  Cancelled,      // the caller cancelled the request
  ShutDown,       // the pool was shut down before the request was answered, or had stopped taking
                  // requests
  QueueTimedOut,  // no worker took the request within the pool's queue_timeout; no worker was
                  // killed for it
};

// How many kinds there are: WorkerErrorKind values run from 0 to one below.
inline constexpr std::size_t kWorkerErrorKindCount =
    static_cast<std::size_t>(WorkerErrorKind::QueueTimedOut) + 1;

// "StartFailed", "Exited", ...
const char* to_string(WorkerErrorKind kind);

struct WorkerError {
  WorkerErrorKind kind;
  std::string message;                      // one line: what went wrong
  std::optional<ExitStatus> exit_status;    // set once the worker has been reaped
  std::vector<std::string> last_log_lines;  // the worker's last standard error lines

  // The message, the exit status, then the last log lines, one per line
  // (indented); no trailing line feed.
  std::string text() const;
  // The message and the exit status on one line, for callers that have shown
  // the log lines already.
  std::string summary() const;
};

}  // namespace pictor_kiln
