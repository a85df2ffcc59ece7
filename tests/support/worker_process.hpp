// WorkerProcess: the real worker binary (or another program), started by
// launch() with three pipes, or with files or nothing in their place; its
// pipes are a WorkerPipes (see worker_pipes.hpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pictor_kiln/protocol/packet.hpp"
#include "support/packets.hpp"
#include "support/renderer_lines.hpp"
#include "support/worker_pipes.hpp"

namespace pictor_kiln::detail {
class PrivateFolder;
}

namespace kiln::testing {

struct WorkerOptions {
  std::string executable;              // defaults to the worker built with the tests
  std::vector<std::string> arguments;  // the worker takes none; other programs may
  // Start the worker with this standard descriptor closed.
  bool close_stdin = false;
  bool close_stdout = false;
  bool close_stderr = false;
  // Send the worker's stderr to /dev/null instead of keeping it, for runs
  // whose log would not fit comfortably in memory.
  bool discard_stderr = false;
  // Start the worker with this standard descriptor in non-blocking mode, as
  // a parent may hand it over.
  bool nonblocking_stdin = false;
  bool nonblocking_stdout = false;
  bool nonblocking_stderr = false;
  // Leave stdout (stderr) unread from the start, so that its pipe fills up,
  // until resume_readers().
  bool hold_stdout = false;
  bool hold_stderr = false;
  // Read the worker's stdin from this file, and send its stdout (stderr) to
  // this file (created or emptied), instead of a pipe.
  std::string stdin_file;
  std::string stdout_file;
  std::string stderr_file;
  // The largest file the worker may write (RLIMIT_FSIZE), in bytes; 0: no limit.
  std::uint64_t file_size_limit = 0;
  // Confined as tightly as a client can confine it: every layer, strict,
  // with memory (not when sanitized), file, size and (not as root) process
  // limits that a worker serving ordinary requests stays well within (see
  // worker_process.cpp).
  bool strictest_confinement = false;
};

struct WorkerExit {
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;  // everything the worker wrote to stdout
  std::string err;  // everything it wrote to stderr
  // The largest resident size of the process in KiB, as wait4 reports it: the
  // worker's own peak, or the forked test process's size before the exec,
  // whichever is larger. An upper bound on the worker's peak.
  long max_rss_kib = -1;
  std::vector<std::string> err_lines() const { return split_lines(err); }
};

class WorkerProcess : public WorkerPipes {
 public:
  explicit WorkerProcess(WorkerOptions options = {});
  ~WorkerProcess();

  pid_t pid() const { return pid_; }

  // A size field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); nothing
  // once the worker has exited.
  std::optional<std::uint64_t> memory_kib(std::string_view field) const;

  // True until the worker has exited.
  bool running() const;

  // Closes stdin (if still open), waits for the worker to exit (killing it
  // after `timeout`) and returns what it wrote and how it ended.
  WorkerExit finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
  // A confined worker's TMPDIR, removed once the worker has been reaped.
  std::unique_ptr<pictor_kiln::detail::PrivateFolder> private_tmp_;
};

// The worker built with the tests.
std::string default_worker_path();

}  // namespace kiln::testing
