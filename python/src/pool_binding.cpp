#include "pool_binding.hpp"

#include <chrono>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "blocking_call.hpp"
#include "message_dicts.hpp"
#include "signal_wakeup.hpp"

namespace py = pybind11;

namespace pictor_kiln::python {
namespace {

#ifdef _WIN32
// How often render() on the main thread looks for a signal (Ctrl-C) while
// it waits: on Windows Python's wake-up descriptor must be a socket, which
// the queue's event HANDLE cannot be waited on with, so the wait is cut
// into spans instead.
constexpr std::chrono::milliseconds kSignalCheck{50};
#endif

// No time-out is no limit: the pool takes milliseconds::max() as none.
std::chrono::milliseconds timeout_of(std::optional<std::int64_t> timeout_ms) {
  return timeout_ms ? std::chrono::milliseconds(*timeout_ms) : std::chrono::milliseconds::max();
}

CompletionQueue make_queue() {
  auto created = CompletionQueue::create();
  if (!created) throw std::runtime_error("no completion queue: " + created.error());
  return created.value();
}

// A Python callable for the pool's threads. The pool's options, and so the
// callback, may be destroyed on any thread (a Ticket keeps them): the
// Python object is dropped with the GIL.
std::shared_ptr<py::object> held_callable(py::object callable) {
  return std::shared_ptr<py::object>(new py::object(std::move(callable)), [](py::object* object) {
    py::gil_scoped_acquire gil;
    delete object;
  });
}

std::function<void(std::size_t, std::int64_t, std::string_view)> log_line_callback(
    py::object log_line) {
  return [held = held_callable(std::move(log_line))](std::size_t slot, std::int64_t pid,
                                                     std::string_view line) {
    py::gil_scoped_acquire gil;
    try {
      (*held)(slot, pid, text_of(std::string(line)));
    } catch (py::error_already_set& raised) {
      raised.discard_as_unraisable("pictor_kiln: logging a worker's line");
    }
  };
}

std::function<void(const PoolEvent&)> event_callback(py::object event) {
  return [held = held_callable(std::move(event))](const PoolEvent& happened) {
    py::gil_scoped_acquire gil;
    try {
      (*held)(to_string(happened.kind), happened.slot, happened.worker_pid,
              text_of(happened.message));
    } catch (py::error_already_set& raised) {
      raised.discard_as_unraisable("pictor_kiln: logging a pool event");
    }
  };
}

PoolOptions pool_options(PoolSettings& settings, std::size_t pipeline_depth) {
  PoolOptions options;
  options.command = std::move(settings.command);
  options.workers = settings.workers;
  options.retries = settings.retries;
  options.pipeline_depth = pipeline_depth;
  using std::chrono::milliseconds;
  if (settings.start_timeout_ms) options.start_timeout = milliseconds(*settings.start_timeout_ms);
  if (settings.end_timeout_ms) options.end_timeout = milliseconds(*settings.end_timeout_ms);
  if (settings.restart_delay_ms) options.restart_delay = milliseconds(*settings.restart_delay_ms);
  if (settings.max_restart_delay_ms) {
    options.max_restart_delay = milliseconds(*settings.max_restart_delay_ms);
  }
  options.queue_timeout = timeout_of(settings.queue_timeout_ms);
  if (settings.kept_log_lines) options.kept_log_lines = *settings.kept_log_lines;
  if (settings.max_reply_size) options.max_reply_size = *settings.max_reply_size;
  if (settings.max_requests_per_worker) {
    options.max_requests_per_worker = *settings.max_requests_per_worker;
  }
  if (settings.idle_timeout_ms) options.idle_timeout = milliseconds(*settings.idle_timeout_ms);
  if (settings.max_worker_memory) options.max_worker_memory = *settings.max_worker_memory;
  options.confinement = std::move(settings.confinement);
  if (settings.log_line && !settings.log_line.is_none()) {
    options.on_worker_log_line = log_line_callback(std::move(settings.log_line));
  }
  if (settings.event && !settings.event.is_none()) {
    options.on_event = event_callback(std::move(settings.event));
  }
  return options;
}

py::dict latency_dict(const LatencyPercentiles& latency) {
  const auto seconds = [](std::chrono::microseconds span) {
    return std::chrono::duration<double>(span).count();
  };
  py::dict d;
  d["p50"] = seconds(latency.p50);
  d["p90"] = seconds(latency.p90);
  d["p99"] = seconds(latency.p99);
  d["samples"] = latency.samples;
  return d;
}

py::tuple closed_error() {
  return py::make_tuple("ShutDown", "the pool is closed", py::none(), py::list());
}

}  // namespace

PoolBinding::PoolBinding(PoolSettings settings, py::object settle, LeanFutures futures)
    : pipeline_depth_(settings.pipeline_depth.value_or(PoolOptions{}.pipeline_depth)),
      pool_(std::make_unique<WorkerPool>(pool_options(settings, pipeline_depth_))),
      size_(pool_->size()),
      settler_(FutureSettler::start(make_queue(), std::move(settle), std::move(futures))),
      pending_requests_(py::cast(PendingRequests(settler_))) {}

PoolBinding::~PoolBinding() {
  if (abandoned_) return;
  // Python drops a pool it no longer references with the GIL held, on
  // whichever thread dropped the last reference: the settler's own, when a
  // done-callback did; that thread cannot join itself, and goes on alone.
  settler_->let_go();
  // A pool closed before has ended. Not letting the GIL go for nothing
  // spares a daemon thread that drops one as the interpreter ends from
  // being stopped by Python in a destructor, which would abort.
  if (!closing_) shutdown();
}

void PoolBinding::refuse_if_abandoned() const {
  if (abandoned_) throw std::runtime_error("the pool belongs to the process that forked this one");
}

py::object PoolBinding::submit(py::handle request_object, std::optional<std::int64_t> timeout_ms) {
  refuse_if_abandoned();
  if (closing_) return py::none();
  const Request request = request_from_mapping(request_object);
  const auto timeout = timeout_of(timeout_ms);
  // Expected before the outcome can arrive.
  auto [future, tag] = settler_->expect(pending_requests_);
  try {
    // With the GIL: submit() only queues, under a lock the pool's threads
    // hold briefly and never with the GIL; releasing it here would hand it
    // to the settler's thread once per request.
    settler_->hold(tag, pool_->submit(request, timeout, settler_->queue(), tag));
  } catch (...) {
    settler_->forget(tag);  // no outcome will come for it
    throw;
  }
  // The outcome waits for the GIL, held until the Future is returned.
  return std::move(future);
}

py::list PoolBinding::submit_many(RequestBatch& batch, const py::list& requests,
                                  std::optional<std::int64_t> timeout_ms) {
  refuse_if_abandoned();
  // A closing pool fails each request with ShutDown, in its place.
  return batch.add(*pool_, requests, timeout_of(timeout_ms));
}

py::tuple PoolBinding::render(py::handle request_object, std::optional<std::int64_t> timeout_ms,
                              bool on_main_thread) {
  refuse_if_abandoned();
  if (closing_) return py::make_tuple(py::none(), closed_error());
  const Request request = request_from_mapping(request_object);
  const RequestResult outcome = on_main_thread
                                    ? wait_on_main_thread(request, timeout_of(timeout_ms))
                                    : wait_on_other_thread(request, timeout_of(timeout_ms));
  if (!outcome) return py::make_tuple(py::none(), error_tuple(outcome.error()));
  return py::make_tuple(response_to_dict(outcome.value()), py::none());
}

RequestResult PoolBinding::wait_on_other_thread(const Request& request,
                                                std::chrono::milliseconds timeout) {
  // No Future and no completion thread: the caller waits on the Ticket, one
  // thread hand-over fewer for a reply. Python runs signal handlers on the
  // main thread only: nothing to look for here.
  const Ticket ticket = pool_->submit(request, timeout);
  BlockingCall released;
  return ticket.get();
}

RequestResult PoolBinding::wait_on_main_thread(const Request& request,
                                               std::chrono::milliseconds timeout) {
  // A signal whose handler raises (Ctrl-C) cancels the request and raises.
  const auto cancel_and_raise = [](const Ticket& ticket) {
    py::error_already_set raised;  // takes the error while the GIL is held
    {
      BlockingCall released;
      ticket.cancel();
    }
    throw raised;
  };
#ifdef _WIN32
  const Ticket ticket = pool_->submit(request, timeout);
  for (;;) {
    bool answered = false;
    {
      BlockingCall released;
      answered = ticket.wait_for(kSignalCheck);
    }
    if (answered) break;
    if (PyErr_CheckSignals() != 0) cancel_and_raise(ticket);
  }
  BlockingCall released;
  return ticket.get();
#else
  // The reply's completion and a signal each wake the one wait.
  SignalWakeup wakeup;
  CompletionQueue queue = make_queue();
  const Ticket ticket = pool_->submit(request, timeout, queue, 0);
  // A signal that came before the wake-up pipe was set wrote to nothing.
  for (bool answered = false; !answered;) {
    if (PyErr_CheckSignals() != 0) cancel_and_raise(ticket);
    BlockingCall released;
    answered = wakeup.wait(queue);
  }
  BlockingCall released;
  return ticket.get();
#endif
}

py::dict PoolBinding::stats() const {
  refuse_if_abandoned();
  // With the GIL: a snapshot under the pool's lock, which its threads hold
  // briefly and never with the GIL.
  const PoolStats stats = pool_->stats();
  py::dict failed;
  for (std::size_t kind = 0; kind < kWorkerErrorKindCount; ++kind) {
    failed[to_string(static_cast<WorkerErrorKind>(kind))] = stats.failed[kind];
  }
  py::dict d;
  d["queued"] = stats.queued;
  d["held"] = stats.held;
  d["answered"] = stats.answered;
  d["failed"] = failed;
  d["retried"] = stats.retried;
  d["workers_started"] = stats.workers_started;
  d["workers_restarted"] = stats.workers_restarted;
  d["workers_alive"] = stats.workers_alive;
  d["workers_recycled"] = stats.workers_recycled;
  py::list skipped;
  for (const std::string& layer : stats.confinement_skipped) skipped.append(layer);
  d["confinement_skipped"] = skipped;
  d["queue_wait"] = latency_dict(stats.queue_wait);
  d["service_time"] = latency_dict(stats.service_time);
  return d;
}

void PoolBinding::drain() {
  end(true);
}

void PoolBinding::shutdown() {
  end(false);
}

py::list PoolBinding::abandon() {
  if (abandoned_) return py::list();
  abandoned_ = true;
  closing_ = true;
  // Destroying the pool here would join threads that run only in the parent.
  static_cast<void>(pool_.release());
  return settler_->abandon();
}

void PoolBinding::end(bool finish_requests) {
  refuse_if_abandoned();
  closing_ = true;
  if (ended_) return;
  {
    BlockingCall released;
    // Either may be called again and at once from other threads: each
    // returns once the workers have ended.
    if (finish_requests) {
      pool_->drain();
    } else {
      pool_->shutdown();
    }
  }
  // Ended by another thread's call meanwhile: waiting again without the GIL
  // could outlast the exit handler that waited for this call.
  if (ended_) return;
  settler_->finish(*pool_);
  ended_ = true;
}

}  // namespace pictor_kiln::python
