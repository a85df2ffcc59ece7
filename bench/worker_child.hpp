// WorkerChild: a worker started with three pipes, the way a parent starts it.
//
// Standard input and output are blocking and driven by the caller, one
// request or many at a time. Standard error is read by a thread of its own
// from the start, as a parent that collects the worker's log lines does: a
// worker blocked on a full stderr pipe would stall every figure.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "pictor_kiln/protocol/aborting_result.hpp"

namespace kiln::bench {

// How a finished worker ended and what it used over its life.
struct WorkerEnd {
  int exit_status = -1;
  rusage usage{};
};

class WorkerChild {
 public:
  // Starts `program` with no arguments. The error is a one-line message.
  static Result<std::unique_ptr<WorkerChild>, std::string> spawn(const std::string& program);

  WorkerChild(const WorkerChild&) = delete;
  WorkerChild& operator=(const WorkerChild&) = delete;
  // A worker still running is killed and reaped.
  ~WorkerChild();

  pid_t pid() const { return pid_; }

  // Writes all of `bytes` to the worker's standard input.
  Result<void, std::string> write(std::string_view bytes);
  // Reads exactly `into.size()` bytes from its standard output.
  Result<void, std::string> read(std::span<char> into);
  // Reads what one read() gives, at least one byte.
  Result<std::size_t, std::string> read_some(std::span<char> into);
  // Reads as many bytes as `expected` holds and checks they are those.
  Result<void, std::string> expect(std::string_view expected);
  // One request packet out, the fixed reply back.
  Result<void, std::string> round_trip(std::string_view request_packet);

  // Closes standard input, checks that nothing but the destructor line
  // follows on standard output and that the worker exits with status 1, and
  // reaps it.
  Result<WorkerEnd, std::string> finish();

  // Kills and reaps the worker and returns `what` followed by the last lines it wrote
  // to standard error, for a failure report.
  std::string fail(std::string_view what);

 private:
  WorkerChild(pid_t pid, int in, int out, int err);
  void drain_stderr();
  void kill_and_reap();
  void join_drain();

  pid_t pid_;
  bool reaped_ = false;
  int stdin_fd_;
  int stdout_fd_;
  int stderr_fd_;
  std::thread stderr_drain_;
  // The last few KiB of standard error, read only once the drain has ended.
  std::string stderr_tail_;
};

}  // namespace kiln::bench
