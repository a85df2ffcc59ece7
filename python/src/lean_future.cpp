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

LeanFutures::LeanFutures(py::object type, bool lean)
    : type_(std::move(type)),
      lean_(lean),
      condition_(interned("_condition")),
      state_(interned("_state")),
      result_(interned("_result")),
      exception_(interned("_exception")),
      requests_(interned("_requests")),
      tag_(interned("_tag")) {
  const py::module_ base = py::module_::import("concurrent.futures._base");
  pending_ = base.attr("PENDING");
  finished_ = base.attr("FINISHED");
}

py::object LeanFutures::make(py::handle requests, std::uint64_t tag) const {
  py::object future;
  if (lean_) {
    // object.__new__: what Future.__init__ would set, but for what is made
    // on first use, is set below.
    auto* type = reinterpret_cast<PyTypeObject*>(type_.ptr());
    const py::tuple no_arguments;
    future = py::reinterpret_steal<py::object>(type->tp_new(type, no_arguments.ptr(), nullptr));
    if (!future) throw py::error_already_set();
  } else {
    future = type_();
  }
  const py::dict dict = dict_of(future);
  if (lean_) {
    set_item(dict, state_, pending_);
    set_item(dict, result_, Py_None);
    set_item(dict, exception_, Py_None);
  }
  set_item(dict, requests_, requests);
  set_item(dict, tag_, py::int_(tag));
  return future;
}

bool LeanFutures::try_set_result(py::handle future, py::handle reply) const {
  if (!lean_) return false;
  const py::dict dict = dict_of(future);
  // Nothing here runs Python code, so the GIL is held throughout: no thread
  // makes the Condition between the look and the writes.
  if (PyDict_GetItemWithError(dict.ptr(), condition_.ptr()) != nullptr) return false;
  if (PyErr_Occurred() != nullptr) throw py::error_already_set();
  // The result before the state, as Future.set_result writes them.
  set_item(dict, result_, reply);
  set_item(dict, state_, finished_);
  return true;
}

}  // namespace pictor_kiln::python
