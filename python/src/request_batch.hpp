// RequestBatch: requests submitted together, their outcomes collected on a
// CompletionQueue of the batch's own and taken by index, without a Future
// each and without a completion thread: the thread that waits for them
// takes them, with one release of the GIL per wait rather than one per
// request.
//
// Requests are numbered from 0 in the order they were added; an entry added
// as None (a request the Python layer refused) takes a number and has no
// outcome. Every member is called with the GIL, which guards the batch's
// state; a wait releases it only when what it waits for has not come yet.
// On the main thread a wait also ends on a signal whose handler raises
// (Ctrl-C), and raises it.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pictor_kiln/completion_queue.hpp"
#include "pictor_kiln/worker_pool.hpp"

namespace pictor_kiln::python {

class RequestBatch {
 public:
  RequestBatch();

  // Numbers each of `requests` in turn and submits it to `pool`. One that
  // is not a request keeps its number and is not sent: the result lists
  // those as (number, ValueError) pairs. Every request is read before any
  // is submitted.
  pybind11::list add(WorkerPool& pool, const pybind11::list& requests,
                     std::chrono::milliseconds timeout);

  // Waits until every request numbered from `begin` to `end` (excluded) has
  // its outcome, at most `timeout_ms` (None: no limit). Returns where the
  // run of outcomes come from `begin` ends, which may be past `end`: below
  // `end` when the time ran out first.
  std::size_t wait_all(std::size_t begin, std::size_t end, std::optional<std::int64_t> timeout_ms,
                       bool on_main_thread);
  // Waits until an outcome not taken yet has come (true), at most
  // `timeout_ms`; true at once with none outstanding.
  bool wait_any(std::optional<std::int64_t> timeout_ms, bool on_main_thread);

  // The outcomes of `begin` to `end`, taken (each is let go): for each, the
  // reply dict, the error tuple of message_dicts.hpp, the exception that
  // making either raised, or None for a request added as None or taken
  // before. Outcomes not come yet are None too: wait first.
  pybind11::list take(std::size_t begin, std::size_t end);
  // Every outcome come and not taken: (number, reply dict or error tuple),
  // in the order they came.
  pybind11::list take_arrived();

  // Cancels every request whose outcome has not come; returns how many.
  std::size_t cancel();

  // Requests added, refused ones included.
  std::size_t size() const { return next_number_; }
  // Requests submitted whose outcome has not been taken.
  std::size_t outstanding() const { return tickets_.size() + arrived_.size(); }

 private:
  // Moves what the queue holds into arrived_.
  void collect();
  void keep(Completion completion);
  bool has_come(std::uint64_t number) const { return tickets_.count(number) == 0; }
  // Waits until `due()`, the count of outcomes numbered from `begin` to
  // `end` still awaited, is 0 (true), or the time runs out (false), or (on
  // the main thread) a signal's handler raises, which it rethrows. The GIL
  // is let go once per wake-up, not once per outcome.
  template <typename Due>
  bool wait_for(std::uint64_t begin, std::uint64_t end, bool on_main_thread,
                std::optional<std::int64_t> timeout_ms, Due due);

  CompletionQueue queue_;
  // The requests whose outcome has not come, by number: kept to cancel them.
  std::unordered_map<std::uint64_t, Ticket> tickets_;
  // Outcomes come and not taken, by number, and their numbers in order.
  std::unordered_map<std::uint64_t, RequestResult> arrived_;
  std::deque<std::uint64_t> arrival_order_;
  std::uint64_t next_number_ = 0;
};

}  // namespace pictor_kiln::python
