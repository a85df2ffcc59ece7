// _core: the C++ pool for the pictor_kiln package. The Python layer
// (pictor_kiln/_pool.py) checks arguments and requests and gives the API its
// shape; see _core.pyi for what is here.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "blocking_call.hpp"
#include "pictor_kiln/version.hpp"
#include "pictor_kiln/worker_pool.hpp"
#include "pool_binding.hpp"
#include "request_batch.hpp"
#include "signal_wakeup.hpp"

namespace py = pybind11;
using pictor_kiln::python::BlockingCall;
using pictor_kiln::python::FutureSettler;
using pictor_kiln::python::PendingRequests;
using pictor_kiln::python::PoolBinding;
using pictor_kiln::python::PoolSettings;
using pictor_kiln::python::RequestBatch;
#ifndef _WIN32
using pictor_kiln::python::SignalWakeup;
#endif

namespace {

// The Python layer has checked the word already.
pictor_kiln::Confinement::Mode confinement_mode(const std::string& word) {
  if (word == "strict") return pictor_kiln::Confinement::Mode::Strict;
  if (word == "best-effort") return pictor_kiln::Confinement::Mode::BestEffort;
  // Any word other than "strict" or "best-effort", including the default "off", gives Off, since
  // nothing here refuses an unknown word; a new mode needs a branch here as well as in the Python
  // layer's check.
  return pictor_kiln::Confinement::Mode::Off;
}

}  // namespace

// Binds three module functions and three classes; only Batch and Pool can be built from Python,
// and the Pool constructor turns its keyword arguments into PoolSettings plus a LeanFutures.
PYBIND11_MODULE(_core, m) {
  m.doc() = "The C++ worker pool under pictor_kiln.Pool.";
  m.attr("__version__") = pictor_kiln::version();

  // A pool dropped inside its own done-callback is destroyed on its settler's thread, which cannot
  // join itself and so goes on alone; this waits for such threads.
  m.def("wait_for_dropped_pools", &FutureSettler::wait_for_lone_threads,
        "Waits for the completion threads of pools dropped in their own done-callbacks to end.");
  m.def("wait_for_blocking_calls", &BlockingCall::wait_for_none,
        "Waits for every thread waiting in the binding without the GIL to have taken it back.");
  m.def(
      "after_fork_in_child",
      [] {
        // Only the parent's threads survive in its records after fork, so each step drops a record
        // that no thread in the child will ever clear, and waits such as wait_for_blocking_calls
        // would otherwise never return.
        BlockingCall::forget_all();
        FutureSettler::forget_lone_threads();
#ifndef _WIN32
        SignalWakeup::after_fork_in_child();
#endif
      },
      "Forgets the parent's threads, which do not run in a forked child, and sets back the "
      "signal wake-up descriptor that a wait of theirs replaced.");

  // No constructor is bound: the only instances are the one each Pool makes for its Futures, whose
  // cancel() calls this with their tag.
  py::class_<PendingRequests>(m, "PendingRequests")
      // With the GIL: cancelling only takes the pool's lock, which its threads
      // never hold while they wait for the GIL, and a call that keeps the GIL
      // is safe from a daemon thread while the interpreter exits.
      .def("cancel", &PendingRequests::cancel, py::arg("tag"),
           "Fails request `tag` with Cancelled unless it has its outcome; true when it did.");

  // Made empty from Python and filled by Pool.submit_many; wait_all and take work on the index
  // range from begin up to end of the requests added.
  py::class_<RequestBatch>(m, "Batch")
      .def(py::init<>())
      .def("wait_all", &RequestBatch::wait_all, py::arg("begin"), py::arg("end"),
           py::arg("timeout_ms"), py::arg("on_main_thread"))
      .def("wait_any", &RequestBatch::wait_any, py::arg("timeout_ms"), py::arg("on_main_thread"))
      .def("take", &RequestBatch::take, py::arg("begin"), py::arg("end"))
      .def("take_arrived", &RequestBatch::take_arrived)
      // With the GIL, as PendingRequests.cancel.
      .def("cancel", &RequestBatch::cancel)
      .def("__len__", &RequestBatch::size)
      .def_property_readonly("outstanding", &RequestBatch::outstanding);

  // Seven arguments may be positional; the rest are keyword-only. An optional left as None keeps
  // the pool's own default, except queue_timeout_ms, where None means no limit. The Python
  // callables are kept so that they are released with the GIL from whichever thread drops them.
  py::class_<PoolBinding>(m, "Pool")
      .def(py::init([](std::vector<std::string> command, std::size_t workers, int retries,
                       std::optional<std::size_t> pipeline_depth, py::object settle,
                       py::object future_type, bool lean_futures,
                       std::optional<std::int64_t> start_timeout_ms,
                       std::optional<std::int64_t> end_timeout_ms,
                       std::optional<std::int64_t> restart_delay_ms,
                       std::optional<std::int64_t> max_restart_delay_ms,
                       std::optional<std::int64_t> queue_timeout_ms,
                       std::optional<std::size_t> kept_log_lines,
                       std::optional<std::uint64_t> max_reply_size, py::object log_line,
                       py::object event, const std::string& confine,
                       std::vector<std::string> allow_read, std::uint64_t memory_limit,
                       std::uint64_t max_open_files, std::uint64_t max_file_size,
                       std::uint64_t max_processes,
                       std::optional<std::uint64_t> max_requests_per_worker,
                       std::optional<std::int64_t> idle_timeout_ms,
                       std::optional<std::uint64_t> max_worker_memory) {
             // Aggregate initialisation fills PoolSettings in member order. Several neighbours
             // share the type std::optional<std::int64_t>, so reordering the struct would silently
             // swap time-outs rather than fail to compile. The empty braces value-initialise the
             // member in that place.
             PoolSettings settings{std::move(command),
                                   workers,
                                   retries,
                                   pipeline_depth,
                                   start_timeout_ms,
                                   end_timeout_ms,
                                   restart_delay_ms,
                                   max_restart_delay_ms,
                                   queue_timeout_ms,
                                   kept_log_lines,
                                   max_reply_size,
                                   {},
                                   std::move(log_line),
                                   std::move(event),
                                   max_requests_per_worker,
                                   idle_timeout_ms,
                                   max_worker_memory};
             // The confinement settings are set after the aggregate, field by field, from their
             // own keyword arguments.
             settings.confinement.mode = confinement_mode(confine);
             settings.confinement.allow_read = std::move(allow_read);
             settings.confinement.memory_limit = memory_limit;
             settings.confinement.max_open_files = max_open_files;
             settings.confinement.max_file_size = max_file_size;
             settings.confinement.max_processes = max_processes;
             // Constructing PoolBinding starts the worker pool and the settler's completion
             // thread. pybind11 owns the result through its default unique_ptr holder. With
             // lean_futures false, future_type is simply called for each Future.
             return std::make_unique<PoolBinding>(
                 std::move(settings), std::move(settle),
                 pictor_kiln::python::LeanFutures(std::move(future_type), lean_futures));
           }),
           py::arg("command"), py::arg("workers"), py::arg("retries"), py::arg("pipeline_depth"),
           py::arg("settle"), py::arg("future_type"), py::arg("lean_futures"), py::kw_only(),
           py::arg("start_timeout_ms") = py::none(), py::arg("end_timeout_ms") = py::none(),
           py::arg("restart_delay_ms") = py::none(), py::arg("max_restart_delay_ms") = py::none(),
           py::arg("queue_timeout_ms") = py::none(), py::arg("kept_log_lines") = py::none(),
           py::arg("max_reply_size") = py::none(), py::arg("log_line") = py::none(),
           py::arg("event") = py::none(), py::arg("confine") = "off",
           py::arg("allow_read") = std::vector<std::string>{}, py::arg("memory_limit") = 0,
           py::arg("max_open_files") = 0, py::arg("max_file_size") = 0,
           py::arg("max_processes") = 0, py::arg("max_requests_per_worker") = py::none(),
           py::arg("idle_timeout_ms") = py::none(), py::arg("max_worker_memory") = py::none())
      .def("submit", &PoolBinding::submit, py::arg("request"), py::arg("timeout_ms"))
      .def("submit_many", &PoolBinding::submit_many, py::arg("batch"), py::arg("requests"),
           py::arg("timeout_ms"))
      .def("render", &PoolBinding::render, py::arg("request"), py::arg("timeout_ms"),
           py::arg("on_main_thread"))
      .def("drain", &PoolBinding::drain)
      .def("shutdown", &PoolBinding::shutdown)
      .def("abandon", &PoolBinding::abandon)
      .def("stats", &PoolBinding::stats)
      .def_property_readonly("size", &PoolBinding::size)
      .def_property_readonly("pipeline_depth", &PoolBinding::pipeline_depth);
}
