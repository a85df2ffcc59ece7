// What a wait on the main thread (render(), a batch's wait) waits on besides
// its reply: a pipe that Python's own C signal handler writes to
// (signal.set_wakeup_fd), so that a Ctrl-C ends the wait at once and the
// wait needs no periodic look at Python's signal flags.
//
// While one is installed it stands in for the wake-up descriptor that was
// set before (an event loop's, say): what the handler writes is passed on to
// that one, and it is set again when this one goes.
//
// Each wait makes a pipe of its own (a pipe kept for the process's life was
// measured slower: see bench/README.md). A forked child finds the
// descriptor set back that a wait on a thread it does not have replaced
// (after_fork_in_child()), so that its signals never reach the parent's
// pipe.
#pragma once

#ifndef _WIN32

#include <pybind11/pybind11.h>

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

  // In a forked child, with the GIL: a wait that the forking thread does
  // not run (the parent's main thread was in it) has its descriptor set
  // back here, as nobody else will, and its pipe closed.
  static void after_fork_in_child();

 private:
  void pass_on_signals();

  int read_end_ = -1;
  int write_end_ = -1;
  int replaced_ = -1;       // the wake-up descriptor set before, or -1
  bool outermost_ = false;  // not nested in another wait
};

}  // namespace pictor_kiln::python

#endif
