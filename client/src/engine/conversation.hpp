// Conversation: the one engine that talks to a worker process, for both the
// single Worker and each slot of a WorkerPool.
//
// It starts the worker with pipes on its standard streams, writes what it is
// given to the worker's input as fast as the worker reads it, collects the
// worker's standard output for the caller to scan, turns its standard error
// into log lines, notices the end of its streams, and kills and reaps it.
// What a reply means, which time-out applies and what an error costs is the
// caller's policy; the engine only moves bytes and ends processes.
//
// Each wait is one step(): the caller loops, scanning output() in between.
// A Conversation is used from one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "deadline.hpp"
#include "engine/log_lines.hpp"
#include "pictor_kiln/result.hpp"
#include "pictor_kiln/worker_error.hpp"

namespace pictor_kiln::detail {

class WakeSignal;

class Conversation {
 public:
  // `sink` receives each log line; an exception it throws is dropped (see
  // LogLines). `kept_log_lines` of the last lines are kept for error reports.
  Conversation(LogLines::Sink sink, std::size_t kept_log_lines)
      : log_(std::move(sink), kept_log_lines) {}

  // Starts a worker, forgetting what the previous one wrote and logged. The
  // error is a one-line message naming the program. A worker must have been
  // stopped before.
  Result<void, std::string> start(const std::string& program,
                                  const std::vector<std::string>& arguments,
                                  const Confinement& confinement = {});

  // A worker has been started and not yet stopped (it may have ended).
  bool has_worker() const { return child_.has_value(); }
  // False as soon as the worker has ended, even before stop() reaps it.
  bool running() const { return child_ && !child_->has_ended(); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

  // Queues bytes for the worker's input; they go out in the next steps.
  void write(std::string_view bytes) { to_write_.append(bytes); }
  // Bytes queued and not yet taken by the worker.
  bool writing() const { return !input_refused_ && written_ < to_write_.size(); }

  // One wait on the worker's pipes (and on `wake`, if given) until `until`,
  // and what it lets through (pump()). The error is a one-line message (an
  // I/O failure).
  Result<void, std::string> step(WakeSignal* wake, Clock::time_point until);

  // The two halves of step(), for a caller that waits on many workers at
  // once. Which streams are worth waiting on: output and error until they
  // end, input while bytes are queued.
  StreamSet wanted() const;
  // One wait on the streams wanted() names (and on `wake`, if given).
  Result<StreamSet, std::string> wait(WakeSignal* wake, Clock::time_point until);
  // Moves what `ready` lets through, one read or write per stream: standard
  // error first, so that a line logged before a reply is seen before the
  // reply; then standard output; then the queued input. A worker that no
  // longer reads its input is written no more; its input stays open until
  // close_input() or stop(), so that a caller's watch on it ends first.
  Result<void, std::string> pump(StreamSet ready);
  // The worker's process and pipes, while it has been started and not stopped.
  const ChildProcess* child() const { return child_ ? &*child_ : nullptr; }
  // Closes the worker's input and drops what was queued for it.
  void close_input();

  // What the worker wrote to its standard output, not yet consumed.
  std::string_view output() const { return std::string_view(out_).substr(consumed_); }
  void consume(std::size_t count) { consumed_ += count; }
  bool output_ended() const { return out_ended_; }

  enum class End {
    Exited,        // both streams ended and the worker was reaped
    StreamsOpen,   // `until` came before the end of its streams
    StillRunning,  // its streams ended, but it had not exited by `until`
  };
  // Closes the worker's input and waits until `until` for its streams to end
  // and for it to exit. Its output is kept for output() when `keep_output`,
  // else read and dropped (it must never block on a full pipe).
  Result<End, std::string> await_end(Clock::time_point until, bool keep_output);

  // Kills the worker with everything it started (unless it has been reaped
  // already), reaps it, reads the rest of its standard error within a short
  // grace and lets go of it. Returns how it ended; nullopt without a worker.
  std::optional<ExitStatus> stop();

  const LogLines& log() const { return log_; }

 private:
  // Reads what standard error holds now into the log lines.
  IoOutcome read_log();

  LogLines log_;
  std::optional<ChildProcess> child_;
  std::string out_;
  std::size_t consumed_ = 0;
  bool out_ended_ = false;
  bool err_ended_ = false;
  std::string to_write_;
  std::size_t written_ = 0;
  bool input_refused_ = false;  // a write found the worker's input closed
  std::string err_chunk_;       // scratch space for reads of standard error
};

}  // namespace pictor_kiln::detail
