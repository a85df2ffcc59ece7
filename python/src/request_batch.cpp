#include "request_batch.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "blocking_call.hpp"
#include "message_dicts.hpp"
#include "signal_wakeup.hpp"

namespace py = pybind11;

namespace pictor_kiln::python {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
// How often a wait on the main thread looks for a signal (Ctrl-C): on
// Windows Python's wake-up descriptor must be a socket, which the queue's
// event HANDLE cannot be waited on with, so the wait is cut into spans.
constexpr std::chrono::milliseconds kSignalCheck{50};
#endif

CompletionQueue make_queue() {
  auto created = CompletionQueue::create();
  if (!created) throw std::runtime_error("no completion queue: " + created.error());
  return created.value();
}

// No time-out is no limit, as is one past what the clock holds.
Clock::time_point deadline_of(std::optional<std::int64_t> timeout_ms) {
  if (!timeout_ms) return Clock::time_point::max();
  const auto now = Clock::now();
  const auto span = std::chrono::milliseconds(std::max<std::int64_t>(*timeout_ms, 0));
  if (span >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
    return Clock::time_point::max();
  return now + span;
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return std::chrono::milliseconds::max();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// What a wait without the GIL looks for: `count` more outcomes numbered
// from `begin` to `end` (excluded). It touches nothing of the batch's but
// its queue, which is thread-safe.
struct Awaited {
  std::uint64_t begin;
  std::uint64_t end;
  std::size_t count;
  std::vector<Completion> came;

  void take_from(CompletionQueue& queue) {
    while (std::optional<Completion> completion = queue.try_next()) {
      if (completion->tag >= begin && completion->tag < end && count > 0) --count;
      came.push_back(std::move(*completion));
    }
  }
};

// The reply dict or error tuple; the exception that making it raised
// otherwise, for the request's place rather than the whole take's.
py::object outcome_object(const RequestResult& result) {
  try {
    if (result) return response_to_dict(result.value());
    return error_tuple(result.error());
  } catch (py::error_already_set& raised) {
    return raised.value();
  } catch (const std::exception& thrown) {
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(thrown.what());
  }
}

}  // namespace

RequestBatch::RequestBatch() : queue_(make_queue()) {}

py::list RequestBatch::add(WorkerPool& pool, const py::list& request_objects,
                           std::chrono::milliseconds timeout) {
  std::vector<std::optional<Request>> requests;
  requests.reserve(request_objects.size());
  py::list refused;
  const auto refuse = [&](const py::object& error) {
    refused.append(py::make_tuple(next_number_ + requests.size(), error));
    requests.emplace_back();
  };
  for (const py::handle request_object : request_objects) {
    try {
      requests.emplace_back(request_from_mapping(request_object));
    } catch (const py::value_error& bad) {
      refuse(py::reinterpret_borrow<py::object>(PyExc_ValueError)(bad.what()));
    } catch (py::error_already_set& raised) {
      if (!raised.matches(PyExc_ValueError)) throw;
      refuse(raised.value());
    }
  }
  tickets_.reserve(tickets_.size() + requests.size());
  // With the GIL: a submit only queues, under a lock the pool's threads hold
  // briefly and never with the GIL; letting it go would cost more than the
  // submits.
  for (const std::optional<Request>& request : requests) {
    const std::uint64_t number = next_number_++;
    if (request) tickets_.emplace(number, pool.submit(*request, timeout, queue_, number));
  }
  return refused;
}

void RequestBatch::keep(Completion completion) {
  if (tickets_.erase(completion.tag) == 0) return;  // not this batch's, or taken
  arrival_order_.push_back(completion.tag);
  arrived_.emplace(completion.tag, std::move(completion.result));
}

void RequestBatch::collect() {
  while (std::optional<Completion> completion = queue_.try_next()) keep(std::move(*completion));
}

std::size_t RequestBatch::wait_all(std::size_t begin, std::size_t end,
                                   std::optional<std::int64_t> timeout_ms, bool on_main_thread) {
  end = std::min<std::size_t>(end, next_number_);
  static_cast<void>(wait_for(begin, end, on_main_thread, timeout_ms, [&] {
    std::size_t due = 0;
    for (std::size_t number = begin; number < end; ++number) due += has_come(number) ? 0 : 1;
    return due;
  }));
  std::size_t run_end = begin;
  while (run_end < next_number_ && has_come(run_end)) ++run_end;
  return run_end;
}

bool RequestBatch::wait_any(std::optional<std::int64_t> timeout_ms, bool on_main_thread) {
  return wait_for(0, next_number_, on_main_thread, timeout_ms,
                  [&]() -> std::size_t { return arrived_.empty() && !tickets_.empty() ? 1 : 0; });
}

template <typename Due>
bool RequestBatch::wait_for(std::uint64_t begin, std::uint64_t end, bool on_main_thread,
                            std::optional<std::int64_t> timeout_ms, Due due) {
  collect();
  const Clock::time_point deadline = deadline_of(timeout_ms);
  for (;;) {
    Awaited awaited{begin, end, due(), {}};
    if (awaited.count == 0) return true;
    if (Clock::now() >= deadline) return false;
    bool signalled = false;
#ifdef _WIN32
    if (on_main_thread) {
      {
        BlockingCall released;
        if (std::optional<Completion> completion =
                queue_.next(std::min(left_until(deadline), kSignalCheck))) {
          awaited.came.push_back(std::move(*completion));
          awaited.take_from(queue_);
        }
      }
      signalled = true;  // looked at below, as on POSIX
    } else
#endif
    {
#ifndef _WIN32
      // The queue's readiness and a signal each end the one wait.
      std::optional<SignalWakeup> wakeup;
      if (on_main_thread) wakeup.emplace();
#endif
      BlockingCall released;
      while (awaited.count > 0) {
        const std::chrono::milliseconds left = left_until(deadline);
#ifndef _WIN32
        if (wakeup) {
          const int poll_ms = left == std::chrono::milliseconds::max()
                                  ? -1
                                  : static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
          if (!wakeup->wait(queue_, poll_ms)) {
            signalled = Clock::now() < deadline;
            break;
          }
          awaited.take_from(queue_);
          continue;
        }
#endif
        std::optional<Completion> completion = queue_.next(left);
        if (!completion) break;  // the time ran out
        if (completion->tag >= begin && completion->tag < end) --awaited.count;
        awaited.came.push_back(std::move(*completion));
        awaited.take_from(queue_);
      }
    }
    for (Completion& completion : awaited.came) keep(std::move(completion));
    if (signalled && PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

py::list RequestBatch::take(std::size_t begin, std::size_t end) {
  collect();
  end = std::min<std::size_t>(end, next_number_);
  py::list outcomes;
  for (std::size_t number = begin; number < end; ++number) {
    const auto found = arrived_.find(number);
    if (found == arrived_.end()) {
      outcomes.append(py::none());
      continue;
    }
    // Converted before it is let go: a conversion that raises loses nothing.
    outcomes.append(outcome_object(found->second));
    arrived_.erase(found);
  }
  // Taken by number: their places in the order of arrival go, so that a
  // batch taken that way keeps no list growing.
  while (!arrival_order_.empty() && arrived_.count(arrival_order_.front()) == 0) {
    arrival_order_.pop_front();
  }
  return outcomes;
}

py::list RequestBatch::take_arrived() {
  collect();
  py::list outcomes;
  for (; !arrival_order_.empty(); arrival_order_.pop_front()) {
    const auto found = arrived_.find(arrival_order_.front());
    if (found == arrived_.end()) continue;  // taken by number
    outcomes.append(py::make_tuple(found->first, outcome_object(found->second)));
    arrived_.erase(found);
  }
  return outcomes;
}

std::size_t RequestBatch::cancel() {
  std::size_t cancelled = 0;
  // Copies: a cancel pushes its outcome to the queue, which collect() takes
  // later, not this loop.
  for (const auto& [number, ticket] : tickets_) cancelled += ticket.cancel() ? 1 : 0;
  return cancelled;
}

}  // namespace pictor_kiln::python
