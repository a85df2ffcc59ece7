#include "pool_binding.hpp"

#include <utility>

#include "message_dicts.hpp"

namespace py = pybind11;

namespace pictor_kiln::python {
namespace {

// What "no timeout" becomes: a deadline no request reaches.
constexpr std::chrono::milliseconds kNoDeadline = std::chrono::hours(24 * 365);
// How often an idle completion thread looks whether the pool has ended.
constexpr std::chrono::milliseconds kIdleCheck{20};
// How often render() looks for a signal while it waits.
constexpr std::chrono::milliseconds kSignalCheck{50};

std::chrono::milliseconds timeout_of(std::optional<std::int64_t> timeout_ms) {
  return timeout_ms ? std::chrono::milliseconds(*timeout_ms) : kNoDeadline;
}

CompletionQueue make_queue() {
  auto created = CompletionQueue::create();
  if (!created) throw std::runtime_error("no completion queue: " + created.error());
  return created.value();
}

PoolOptions pool_options(std::vector<std::string> command, std::size_t workers, int retries,
                         std::size_t pipeline_depth) {
  PoolOptions options;
  options.command = std::move(command);
  options.workers = workers;
  options.retries = retries;
  options.pipeline_depth = pipeline_depth;
  return options;
}

py::object exit_status_value(const std::optional<ExitStatus>& status) {
  if (!status) return py::none();
  // As subprocess gives it: a signal as its negative.
  if (status->how == ExitStatus::How::KilledBySignal) return py::int_(-status->value);
  return py::int_(status->value);
}

py::tuple error_tuple(const WorkerError& error) {
  py::list lines;
  for (const auto& line : error.last_log_lines) lines.append(py::str(line));
  return py::make_tuple(to_string(error.kind), error.message, exit_status_value(error.exit_status),
                        lines);
}

py::tuple closed_error() {
  return py::make_tuple("ShutDown", "the pool is closed", py::none(), py::list());
}

}  // namespace

PoolBinding::PoolBinding(std::vector<std::string> command, std::size_t workers, int retries,
                         std::optional<std::size_t> pipeline_depth, py::object settle)
    : pipeline_depth_(pipeline_depth.value_or(PoolOptions{}.pipeline_depth)),
      queue_(make_queue()),
      pool_(pool_options(std::move(command), workers, retries, pipeline_depth_)),
      settle_(std::move(settle)) {
  completion_thread_ = std::thread([this] { deliver_completions(); });
}

PoolBinding::~PoolBinding() {
  // Python drops a pool it no longer references with the GIL held.
  shutdown();
}

std::optional<Ticket> PoolBinding::submit(const py::dict& plain,
                                          std::optional<std::int64_t> timeout_ms,
                                          py::object future) {
  if (closing_) return std::nullopt;
  const Request request = request_from_plain(plain);
  const auto timeout = timeout_of(timeout_ms);
  const std::uint64_t tag = next_tag_++;
  // In place before the outcome can arrive.
  futures_.emplace(tag, std::move(future));
  ++outstanding_;
  // With the GIL: submit() only queues, under a lock the pool's threads hold
  // briefly and never with the GIL; releasing it here would hand it to the
  // completion thread once per request.
  return pool_.submit(request, timeout, queue_, tag);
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
  py::gil_scoped_release released;
  std::lock_guard lock(ending_);
  if (finish_requests) {
    pool_.drain();
  } else {
    pool_.shutdown();
  }
  ended_ = true;
  // A done-callback on a Future may close the pool from the completion
  // thread itself, which then ends once it has returned.
  if (completion_thread_.joinable() && completion_thread_.get_id() != std::this_thread::get_id()) {
    completion_thread_.join();
  }
}

void PoolBinding::deliver_completions() {
  for (;;) {
    std::optional<Completion> completion = queue_.next(kIdleCheck);
    if (!completion) {
      if (ended_ && outstanding_ == 0) return;
      continue;
    }
    // Everything that is there, under one taking of the GIL.
    py::gil_scoped_acquire gil;
    for (; completion; completion = queue_.try_next()) settle(*completion);
  }
}

void PoolBinding::settle(Completion& completion) {
  const auto found = futures_.find(completion.tag);
  if (found == futures_.end()) return;
  py::object future = std::move(found->second);
  futures_.erase(found);
  try {
    if (completion.result) {
      settle_(future, response_to_dict(completion.result.value()), py::none());
    } else {
      settle_(future, py::none(), error_tuple(completion.result.error()));
    }
  } catch (py::error_already_set& error) {
    // Nobody to raise it to on this thread.
    error.discard_as_unraisable("pictor_kiln: handing a reply to its Future");
  }
  --outstanding_;
}

}  // namespace pictor_kiln::python
