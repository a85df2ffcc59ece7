// What a wait on the main thread (render(), a batch's wait) waits on besides
// its reply: a pipe that Python's own C signal handler writes to
// (signal.set_wakeup_fd), so that a Ctrl-C ends the wait at once and the
// wait needs no periodic look at Python's signal flags.
//
// While one is installed it stands in for the wake-up descriptor that was
// set before (an event loop's, say): what the handler writes is passed on to
// that one, and it is set again when this one goes.
//
// The pipe is the process's, made on first need and kept: a wait costs no
// pipe of its own. A wait nested in another (a signal handler that waits,
// run from the outer wait) makes a pipe of its own, which the outer one's
// stands behind as the descriptor it replaced. A forked child makes a pipe
// of its own too (after_fork_in_child()), so that a signal in one process
// never wakes the other's wait.
#pragma once

#ifndef _WIN32

#include <pybind11/pybind11.h>

#include <cstdint>

#include "pictor_kiln/completion_queue.hpp"

namespace pictor_kiln::python {

class SignalWakeup {
 public:
  // With the GIL, on the main thread. Throws what signal.set_wakeup_fd
  // raises, and std::system_error when no pipe can be made.
  SignalWakeup();
  // With the GIL: sets the wake-up descriptor that was set before.
  ~SignalWakeup();
  SignalWakeup(const SignalWakeup&) = delete;
  SignalWakeup& operator=(const SignalWakeup&) = delete;

  // Without the GIL: waits until the queue's handle is ready (true) or a
  // signal arrived (false; the caller then runs Python's signal handlers
  // with PyErr_CheckSignals()), or `timeout_ms` passed (false; -1: no
  // limit).
  bool wait(const CompletionQueue& queue, int timeout_ms = -1);

  // In a forked child, with the GIL: the parent's pipe is let go, and a
  // wait that the forking thread does not run (the parent's main thread
  // was in it) has its descriptor set back here, as nobody else will.
  static void after_fork_in_child();

 private:
  void pass_on_signals();

  int read_end_ = -1;
  int write_end_ = -1;
  int replaced_ = -1;  // the wake-up descriptor set before, or -1
  // Whether the ends are the process's pipe, and of which process's life
  // (a fork begins another): an inherited pipe is this wait's to close.
  bool process_pipe_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace pictor_kiln::python

#endif
