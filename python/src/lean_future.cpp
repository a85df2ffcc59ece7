#include "lean_future.hpp"

#include <utility>

namespace py = pybind11;

namespace pictor_kiln::python {
namespace {

py::str interned(const char* name) {
  return py::reinterpret_steal<py::str>(PyUnicode_InternFromString(name));
}

// The object's own dict, made if it has none yet.
py::dict dict_of(py::handle object) {
  PyObject* dict = PyObject_GenericGetDict(object.ptr(), nullptr);
  if (dict == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(dict);
}

void set_item(const py::dict& dict, const py::str& name, py::handle value) {
  if (PyDict_SetItem(dict.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

}  // namespace

LeanFutures::LeanFutures(py::object type, bool lean, py::object settle, py::object exception_of)
    : type_(std::move(type)),
      lean_(lean),
      settle_(std::move(settle)),
      exception_of_(std::move(exception_of)),
      condition_(interned("_condition")),
      state_(interned("_state")),
      result_(interned("_result")),
      exception_(interned("_exception")),
      ticket_(interned("ticket")),
      outcome_(interned("_outcome")) {
  const py::module_ base = py::module_::import("concurrent.futures._base");
  pending_ = base.attr("PENDING");
  finished_ = base.attr("FINISHED");
}

py::object LeanFutures::make(py::handle outcome) const {
  py::object future;
  if (lean_) {
    // object.__new__: what Future.__init__ would set, but for what is made
    // on first use.
    auto* type = reinterpret_cast<PyTypeObject*>(type_.ptr());
    const py::tuple no_arguments;
    future = py::reinterpret_steal<py::object>(type->tp_new(type, no_arguments.ptr(), nullptr));
    if (!future) throw py::error_already_set();
    const py::dict dict = dict_of(future);
    set_item(dict, state_, pending_);
    set_item(dict, result_, Py_None);
    set_item(dict, exception_, Py_None);
    set_item(dict, outcome_, outcome);
  } else {
    future = type_();
    if (PyObject_SetAttr(future.ptr(), outcome_.ptr(), outcome.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  return future;
}

void LeanFutures::hold_ticket(py::handle future, py::object ticket) const {
  if (PyObject_SetAttr(future.ptr(), ticket_.ptr(), ticket.ptr()) != 0) {
    throw py::error_already_set();
  }
}

bool LeanFutures::watched(py::handle future) const {
  if (!lean_) return true;
  const py::dict dict = dict_of(future);
  if (PyDict_GetItemWithError(dict.ptr(), condition_.ptr()) != nullptr) return true;
  if (PyErr_Occurred() != nullptr) throw py::error_already_set();
  return false;
}

bool LeanFutures::pending(py::handle future) const {
  const py::object state = future.attr(state_);
  return state.is(pending_);
}

bool LeanFutures::try_finish(py::handle future, py::handle reply, py::handle exception) const {
  if (!lean_) return false;
  const py::dict dict = dict_of(future);
  // Nothing here runs Python code, so the GIL is held throughout: no thread
  // makes the Condition, or writes the state, between the looks and the
  // writes.
  if (PyDict_GetItemWithError(dict.ptr(), condition_.ptr()) != nullptr) return false;
  if (PyErr_Occurred() != nullptr) throw py::error_already_set();
  PyObject* const state = PyDict_GetItemWithError(dict.ptr(), state_.ptr());
  if (state == nullptr && PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (state != pending_.ptr()) return false;
  // The outcome before the state, as Future.set_result writes them.
  if (exception) {
    set_item(dict, exception_, exception);
  } else {
    set_item(dict, result_, reply);
  }
  set_item(dict, state_, finished_);
  return true;
}

void LeanFutures::settle(py::handle future, py::handle reply, py::handle error) const {
  settle_(future, reply, error);
}

py::object LeanFutures::exception_of(py::handle error) const {
  return exception_of_(error);
}

}  // namespace pictor_kiln::python
