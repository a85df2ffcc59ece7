// A stretch of the binding that waits without the GIL, counted, so that the
// interpreter's exit can wait for every such stretch to have taken the GIL
// back. A Python thread that takes the GIL once the interpreter is
// finalizing is ended by an unwind that cannot cross a C++ destructor
// (the process aborts); counting lets the exit handler wait for those
// threads while that is still safe.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace pictor_kiln::python {

class BlockingCall {
 public:
  // Called with the GIL: counts the call, then releases the GIL.
  BlockingCall();
  // Takes the GIL back, then uncounts the call.
  ~BlockingCall();
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

  // Waits, without the GIL, until no thread is inside a BlockingCall.
  // Called with the GIL, at exit, once every pool has ended (so that every
  // such call is about to return).
  static void wait_for_none();
  // In a forked child: the parent's threads that were counted do not exist.
  static void forget_all();

 private:
  std::optional<pybind11::gil_scoped_release> released_;
};

}  // namespace pictor_kiln::python
