#include "pool_binding.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "message_dicts.hpp"

namespace py = pybind11;

namespace pictor_kiln::python {
namespace {

// How often render() looks for a signal while it waits.
constexpr std::chrono::milliseconds kSignalCheck{50};

// No time-out is no limit: the pool takes milliseconds::max() as none.
std::chrono::milliseconds timeout_of(std::optional<std::int64_t> timeout_ms) {
  return timeout_ms ? std::chrono::milliseconds(*timeout_ms) : std::chrono::milliseconds::max();
}

CompletionQueue make_queue() {
  auto created = CompletionQueue::create();
  if (!created) throw std::runtime_error("no completion queue: " + created.error());
  return created.value();
}

PoolOptions pool_options(std::vector<std::string> command, std::size_t workers, int retries,
                         std::size_t pipeline_depth, std::optional<std::int64_t> queue_timeout_ms) {
  PoolOptions options;
  options.command = std::move(command);
  options.workers = workers;
  options.retries = retries;
  options.pipeline_depth = pipeline_depth;
  options.queue_timeout = timeout_of(queue_timeout_ms);
  return options;
}

py::tuple closed_error() {
  return py::make_tuple("ShutDown", "the pool is closed", py::none(), py::list());
}

}  // namespace

PoolBinding::PoolBinding(std::vector<std::string> command, std::size_t workers, int retries,
                         std::optional<std::size_t> pipeline_depth,
                         std::optional<std::int64_t> queue_timeout_ms, py::object settle)
    : pipeline_depth_(pipeline_depth.value_or(PoolOptions{}.pipeline_depth)),
      pool_(pool_options(std::move(command), workers, retries, pipeline_depth_, queue_timeout_ms)),
      settler_(FutureSettler::start(make_queue(), std::move(settle))) {}

PoolBinding::~PoolBinding() {
  // Python drops a pool it no longer references with the GIL held, on
  // whichever thread dropped the last reference: the settler's own, when a
  // done-callback did; that thread cannot join itself, and goes on alone.
  settler_->let_go();
  // A pool closed before has ended. Not letting the GIL go for nothing
  // spares a daemon thread that drops one as the interpreter ends from
  // being stopped by Python in a destructor, which would abort.
  if (!closing_) shutdown();
}

std::optional<Ticket> PoolBinding::submit(const py::dict& plain,
                                          std::optional<std::int64_t> timeout_ms,
                                          py::object future) {
  if (closing_) return std::nullopt;
  const Request request = request_from_plain(plain);
  const auto timeout = timeout_of(timeout_ms);
  // Expected before the outcome can arrive.
  const std::uint64_t tag = settler_->expect(std::move(future));
  try {
    // With the GIL: submit() only queues, under a lock the pool's threads
    // hold briefly and never with the GIL; releasing it here would hand it
    // to the settler's thread once per request.
    return pool_.submit(request, timeout, settler_->queue(), tag);
  } catch (...) {
    settler_->forget(tag);  // no outcome will come for it
    throw;
  }
}

py::tuple PoolBinding::render(const py::dict& plain, std::optional<std::int64_t> timeout_ms) {
  if (closing_) return py::make_tuple(py::none(), closed_error());
  // No Future and no completion thread: the caller waits on the Ticket, one
  // thread hand-over fewer for a reply.
  const Ticket ticket = pool_.submit(request_from_plain(plain), timeout_of(timeout_ms));
  for (;;) {
    bool answered = false;
    {
      py::gil_scoped_release released;
      answered = ticket.wait_for(kSignalCheck);
    }
    if (answered) break;
    if (PyErr_CheckSignals() != 0) {
      py::error_already_set raised;  // takes the error while the GIL is held
      {
        py::gil_scoped_release released;
        ticket.cancel();
      }
      throw raised;
    }
  }
  const RequestResult outcome = ticket.get();
  if (!outcome) return py::make_tuple(py::none(), error_tuple(outcome.error()));
  return py::make_tuple(response_to_dict(outcome.value()), py::none());
}

void PoolBinding::drain() {
  end(true);
}

void PoolBinding::shutdown() {
  end(false);
}

void PoolBinding::end(bool finish_requests) {
  closing_ = true;
  {
    py::gil_scoped_release released;
    // Either may be called again and at once from other threads: each
    // returns once the workers have ended.
    if (finish_requests) {
      pool_.drain();
    } else {
      pool_.shutdown();
    }
  }
  settler_->finish();
}

}  // namespace pictor_kiln::python
