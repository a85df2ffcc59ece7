// WorkerPipes: the test's side of a started worker's three pipes, the part of
// the worker harnesses (WorkerProcess on POSIX, WindowsWorker on Windows) that
// is the same on every system.
//
// Standard output and standard error are drained by threads of their own into
// buffers (a worker whose pipes fill up would block), so a test can write any
// number of requests ahead and then wait for the bytes it expects. The
// threads and the writes are each system's (worker_pipes_posix.cpp,
// windows/worker_pipes_windows.cpp); a harness starts the worker with
// launch() and hands its ends of the pipes to attach().
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "support/collected_output.hpp"
#include "support/packets.hpp"

namespace kiln::testing {

#ifdef _WIN32
using PipeEnd = void*;  // a HANDLE; null for a stream that is no pipe
inline constexpr PipeEnd kNoPipe = nullptr;
#else
using PipeEnd = int;  // a descriptor; -1 for a stream that is no pipe
inline constexpr PipeEnd kNoPipe = -1;
#endif

class WorkerPipes {
 public:
  WorkerPipes(const WorkerPipes&) = delete;
  WorkerPipes& operator=(const WorkerPipes&) = delete;

  // Writes to the worker's stdin; false once it cannot (the worker has closed
  // it, or is gone).
  bool write(std::string_view bytes);
  bool write_packet(std::string_view body) { return write(packet(body)); }
  void close_stdin();

  // Waits until stdout holds at least `n` bytes (stderr holds `text`), or
  // `timeout` passes; returns what it holds.
  std::string wait_stdout(std::size_t n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return out_.wait_for_size(n, timeout);
  }
  std::string wait_stderr_contains(std::string_view text,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return err_.wait_for_text(text, timeout);
  }

  // Stops reading stdout (stderr) and closes the reading end, as a parent
  // that goes away would.
  void close_stdout_reader() { out_reader_.reset(); }
  void close_stderr_reader() { err_reader_.reset(); }

#ifndef _WIN32
  // Starts reading the pipes held by attach()'s `hold_stdout`/`hold_stderr`.
  void resume_readers();
  // Bytes waiting in the stdout (stderr) pipe, not yet read.
  std::size_t unread_stdout() const;
  std::size_t unread_stderr() const;
#endif

 protected:
  WorkerPipes() = default;
  // Stops the reading threads and closes every end still open.
  ~WorkerPipes() {
    close_stdout_reader();
    close_stderr_reader();
    close_stdin();
  }

  // Takes this side's ends of the worker's stdin, stdout and stderr pipes
  // (kNoPipe: a stream that is no pipe, at its end from the start) and
  // starts draining the last two. POSIX: `hold_stdout` (`hold_stderr`) leaves
  // that pipe unread, so that it fills up, until resume_readers().
  void attach(PipeEnd in, PipeEnd out, PipeEnd err, bool hold_stdout = false,
              bool hold_stderr = false) {
    stdin_ = in;
    out_reader_ = start_reader(out, hold_stdout, out_);
    err_reader_ = start_reader(err, hold_stderr, err_);
  }

  // Everything the worker wrote to stdout (stderr), once it is gone: the
  // pipes reach their end then (or after any child that shares them).
  std::string all_stdout() {
    return out_.wait_for_end(std::chrono::seconds(10));
  }
  std::string all_stderr() {
    return err_.wait_for_end(std::chrono::seconds(10));
  }

 private:
  // One pipe's reading thread, each system's own. Destroying it stops the
  // thread and closes the pipe's end.
  class Reader;
  struct ReaderDeleter {
    void operator()(Reader* reader) const;
  };
  using ReaderPtr = std::unique_ptr<Reader, ReaderDeleter>;
  // Starts reading `end` into `output` (POSIX: once resumed, with `hold`).
  static ReaderPtr start_reader(PipeEnd end, bool hold, CollectedOutput& output);

  PipeEnd stdin_ = kNoPipe;
  CollectedOutput out_;
  CollectedOutput err_;
  ReaderPtr out_reader_;
  ReaderPtr err_reader_;
};

}  // namespace kiln::testing
