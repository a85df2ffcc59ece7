// The Futures of Pool.submit(): instances of the Python layer's
// concurrent.futures.Future subclass, made without running Future.__init__
// and given their outcome without their Condition while nobody watches them.
//
// The subclass makes a Future's Condition, waiter list and callback list on
// first use. Every way to wait on a Future (result(), wait(), as_completed()),
// to add a callback to it (asyncio.wrap_future too) or to cancel it uses the
// Condition first, and each waiter looks at the state only once it holds it.
// So while a Future's own dict holds no Condition, no thread waits for it and
// no callback is due: its outcome is set by writing its state, under the
// GIL, with no lock taken and nobody to notify. Once it holds one, the
// Future is settled the usual way, in Python. All of it is called with the
// GIL.
#pragma once

#include <pybind11/pybind11.h>

namespace pictor_kiln::python {

class LeanFutures {
 public:
  // `type`: the Future subclass. `lean`: whether it makes its Condition on
  // first use, as above; if not, it is made by calling it, and every outcome
  // is set the usual way. `settle(future, reply, error)` sets an outcome the
  // usual way: reply is a dict, or error a tuple (kind, message, exit status,
  // last log lines) or the exception that turning the outcome into Python
  // raised; `exception_of(error)` is the exception such an error raises.
  LeanFutures(pybind11::object type, bool lean, pybind11::object settle,
              pybind11::object exception_of);

  bool lean() const { return lean_; }
  // A pending Future holding `outcome` (its RequestOutcome) and `ticket`,
  // the Ticket its cancel() cancels.
  pybind11::object make(pybind11::handle outcome) const;
  void hold_ticket(pybind11::handle future, pybind11::object ticket) const;

  // Whether `future` has its Condition, so that somebody may wait on it.
  bool watched(pybind11::handle future) const;
  bool pending(pybind11::handle future) const;
  // Gives a pending `future` its reply, or `exception` when that is not
  // null, if nobody can be waiting for it; false when it must be settled
  // the usual way, or has its outcome already.
  bool try_finish(pybind11::handle future, pybind11::handle reply,
                  pybind11::handle exception) const;

  void settle(pybind11::handle future, pybind11::handle reply, pybind11::handle error) const;
  pybind11::object exception_of(pybind11::handle error) const;

 private:
  pybind11::object type_;
  bool lean_;
  pybind11::object settle_;
  pybind11::object exception_of_;
  // The attribute names and state values of concurrent.futures.Future.
  pybind11::str condition_;
  pybind11::str state_;
  pybind11::str result_;
  pybind11::str exception_;
  pybind11::str ticket_;
  pybind11::str outcome_;
  pybind11::object pending_;
  pybind11::object finished_;
};

}  // namespace pictor_kiln::python
