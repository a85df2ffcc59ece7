// _core: the C++ pool for the pictor_kiln package. The Python layer
// (pictor_kiln/_pool.py) checks arguments and requests and gives the API its
// shape; see _core.pyi for what is here.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pictor_kiln/version.hpp"
#include "pictor_kiln/worker_pool.hpp"
#include "pool_binding.hpp"

namespace py = pybind11;
using pictor_kiln::Ticket;
using pictor_kiln::python::PoolBinding;

PYBIND11_MODULE(_core, m) {
  m.doc() = "The C++ worker pool under pictor_kiln.Pool.";
  m.attr("__version__") = pictor_kiln::version();

  m.def("wait_for_dropped_pools", &pictor_kiln::python::FutureSettler::wait_for_lone_threads,
        "Waits for the completion threads of pools dropped in their own done-callbacks to end.");

  py::class_<Ticket>(m, "Ticket")
      .def("cancel", &Ticket::cancel, py::call_guard<py::gil_scoped_release>(),
           "Fails the request with Cancelled unless it has its outcome; true when it did.");

  py::class_<PoolBinding>(m, "Pool")
      .def(py::init<std::vector<std::string>, std::size_t, int, std::optional<std::size_t>,
                    std::optional<std::int64_t>, py::object>(),
           py::arg("command"), py::arg("workers"), py::arg("retries"), py::arg("pipeline_depth"),
           py::arg("queue_timeout_ms"), py::arg("settle"))
      .def("submit", &PoolBinding::submit, py::arg("request"), py::arg("timeout_ms"),
           py::arg("future"))
      .def("render", &PoolBinding::render, py::arg("request"), py::arg("timeout_ms"))
      .def("drain", &PoolBinding::drain)
      .def("shutdown", &PoolBinding::shutdown)
      .def_property_readonly("size", &PoolBinding::size)
      .def_property_readonly("pipeline_depth", &PoolBinding::pipeline_depth);
}
