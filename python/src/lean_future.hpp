// The Futures of Pool.submit(): instances of the Python layer's
// concurrent.futures.Future subclass, made without running Future.__init__
// and given their reply without their Condition while nobody waits on them.
//
// The subclass makes a Future's Condition, waiter list and callback list on
// first use. Every way to wait on a Future (result(), wait(), as_completed()),
// to add a callback to it (asyncio.wrap_future too) or to cancel it uses the
// Condition first, and each waiter looks at the state only once it holds it.
// So while a Future's own dict holds no Condition, no thread waits for it and
// no callback is due: its reply is set by writing its state, under the GIL,
// with no lock taken and nobody to notify. Once it holds one, the Future is
// settled the usual way, in Python. All of it is called with the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace pictor_kiln::python {

class LeanFutures {
 public:
  // `type`: the Future subclass. `lean`: whether it makes its Condition on
  // first use, as above; if not, it is made by calling it, and every reply
  // is set the usual way.
  LeanFutures(pybind11::object type, bool lean);

  // A pending Future whose cancel() cancels request `tag` of `requests`
  // (a PendingRequests).
  pybind11::object make(pybind11::handle requests, std::uint64_t tag) const;
  // Gives `future` its reply if nobody can be waiting for it; false when it
  // must be settled the usual way.
  bool try_set_result(pybind11::handle future, pybind11::handle reply) const;

 private:
  pybind11::object type_;
  bool lean_;
  // The attribute names and state values of concurrent.futures.Future.
  pybind11::str condition_;
  pybind11::str state_;
  pybind11::str result_;
  pybind11::str exception_;
  pybind11::str requests_;
  pybind11::str tag_;
  pybind11::object pending_;
  pybind11::object finished_;
};

}  // namespace pictor_kiln::python
