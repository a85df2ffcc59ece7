// Driving a pictor-kiln worker from its parent process.
//
// A Worker starts the worker executable with pipes on its standard streams,
// checks its constructor line, then exchanges one request packet for one reply
// packet per send(), and at the end closes the worker's input and checks that
// it ended the way a worker ends at end of input. The worker's standard error
// is read whenever this side waits on the worker, so a chatty worker never
// blocks on a full pipe, and each of its lines is handed to `on_log_line`.
//
//   pictor_kiln::WorkerOptions options;
//   options.executable = "build/bin/pictor-kiln";
//   pictor_kiln::Worker worker(options);
//   if (auto started = worker.start(); !started) fail(started.error().text());
//   pictor_kiln::Request request;
//   request.url = "file:///photos/cat.jpg";
//   auto reply = worker.send(request);   // Result<Response, WorkerError>
//   auto end = worker.finish();          // Result<WorkerEnd, WorkerError>
//
// Every wait is bounded by `timeout`. Any error stops the worker (it is killed
// if still running, and reaped) and carries its exit status and last log
// lines; start() then begins afresh with a new worker process. Destroying a
// Worker kills a worker that is still running.
//
// A Worker is used from one thread at a time; `on_log_line` is called on that
// thread, from inside start(), send() and finish(). A moved-from Worker may
// only be destroyed or assigned to. On POSIX the process must not set SIGCHLD
// to be ignored, since the worker's exit status is collected with waitpid().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pictor_kiln/confinement.hpp"
#include "pictor_kiln/export.hpp"
#include "pictor_kiln/messages.hpp"
#include "pictor_kiln/result.hpp"
#include "pictor_kiln/worker_error.hpp"

namespace pictor_kiln {

struct WorkerOptions {
  // Path of the worker executable; it is run as given, without a PATH search.
  std::string executable;
  // Command-line arguments after the program name (the real worker reads none).
  std::vector<std::string> arguments;
  // Bound on each wait: for the constructor line, for each reply, and for the
  // end after the input has been closed. milliseconds::max(), or anything
  // too large for the clock, means no bound.
  std::chrono::milliseconds timeout{10'000};
  // Receives each line of the worker's standard error, without its line feed.
  // A line longer than 64 KiB is cut: its first 64 KiB (less up to 3 bytes,
  // so as not to split a UTF-8 sequence), then " [... N bytes cut]", N being
  // how many bytes were dropped; the rest is read and dropped, never stored.
  // An exception it throws is caught and dropped: the conversation goes on,
  // the line is still kept for error reports, and later lines still come.
  std::function<void(std::string_view line)> on_log_line;
  // How many of the last log lines an error carries, cut as above. They
  // hold at most 256 KiB together: older lines go first, the newest stays.
  std::size_t kept_log_lines = 10;
  // A reply header announcing more than this is taken for garbage.
  std::uint64_t max_reply_size = std::uint64_t{64} << 20;
  // What the worker may reach, and its resource limits (confinement.hpp); a
  // layer that cannot be applied fails start() with StartFailed naming it.
  Confinement confinement;
};

// How a worker ended after its input was closed.
struct WorkerEnd {
  ExitStatus exit_status;
  std::string last_log_line;
};

class PICTOR_KILN_API Worker {
 public:
  explicit Worker(WorkerOptions options);
  ~Worker();
  Worker(Worker&&) noexcept;
  Worker& operator=(Worker&&) noexcept;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts a worker process and waits for its constructor line. Fails with
  // StartFailed while a worker is still running.
  Result<void, WorkerError> start();

  // False as soon as the worker process has ended, even before the next call
  // notices it and reports the error.
  bool running() const;
  // The worker's process id, or -1 when there is none. A worker that has
  // ended keeps its id until an error report has reaped it.
  pid_t pid() const;

  // Sends one request and waits for its reply.
  Result<Response, WorkerError> send(const Request& request);
  // Sends `body` as it is, as the body of one request packet, and waits for
  // the reply; for bodies that are already encoded (or deliberately malformed).
  Result<Response, WorkerError> send_body(std::string_view body);

  // Closes the worker's input and waits for it to end. Succeeds when the
  // worker wrote its destructor line, reported the end of its input as its
  // last log line and exited with status 1, which is how a worker ends after
  // its last request; fails with UnexpectedEnd when any of these differ.
  Result<WorkerEnd, WorkerError> finish();

  // Kills a running worker at once.
  void kill();

 private:
  class Session;
  std::unique_ptr<Session> session_;
};

}  // namespace pictor_kiln
