// DueTimes: when each of the pool's slots is next due to be looked at (a
// time limit, a start time-out, the end of a pause before a restart), in a
// binary heap that knows where each slot sits, so that a slot's time moves
// in O(log n) and the earliest is read in O(1). Used by the one thread that
// drives the slots; no lock.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "deadline.hpp"

namespace pictor_kiln::detail {

class DueTimes {
 public:
  explicit DueTimes(std::size_t slots) : due_(slots, Clock::time_point::max()), at_(slots, kNone) {}

  // Sets when `slot` is due; Clock::time_point::max() for never.
  void set(std::size_t slot, Clock::time_point due) {
    if (due_[slot] == due && (at_[slot] != kNone) == (due != Clock::time_point::max())) return;
    due_[slot] = due;
    if (due == Clock::time_point::max()) {
      if (at_[slot] != kNone) remove(at_[slot]);
      return;
    }
    if (at_[slot] == kNone) {
      at_[slot] = heap_.size();
      heap_.push_back(slot);
    }
    sift_up(at_[slot]);
    sift_down(at_[slot]);
  }

  // The earliest time a slot is due; max() when none is.
  Clock::time_point earliest() const {
    return heap_.empty() ? Clock::time_point::max() : due_[heap_.front()];
  }
  // The slot due earliest, if it is due by `now`; it stays in until set() again.
  std::optional<std::size_t> due_by(Clock::time_point now) const {
    if (heap_.empty() || due_[heap_.front()] > now) return std::nullopt;
    return heap_.front();
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  void swap_at(std::size_t a, std::size_t b) {
    std::swap(heap_[a], heap_[b]);
    at_[heap_[a]] = a;
    at_[heap_[b]] = b;
  }
  void sift_up(std::size_t i) {
    while (i > 0 && due_[heap_[i]] < due_[heap_[(i - 1) / 2]]) {
      swap_at(i, (i - 1) / 2);
      i = (i - 1) / 2;
    }
  }
  void sift_down(std::size_t i) {
    for (;;) {
      std::size_t least = i;
      for (const std::size_t child : {2 * i + 1, 2 * i + 2}) {
        if (child < heap_.size() && due_[heap_[child]] < due_[heap_[least]]) least = child;
      }
      if (least == i) return;
      swap_at(i, least);
      i = least;
    }
  }
  void remove(std::size_t i) {
    const std::size_t slot = heap_[i];
    swap_at(i, heap_.size() - 1);
    heap_.pop_back();
    at_[slot] = kNone;
    if (i < heap_.size()) {
      sift_up(i);
      sift_down(i);
    }
  }

  std::vector<Clock::time_point> due_;  // by slot
  std::vector<std::size_t> at_;         // by slot: its place in heap_, or kNone
  std::vector<std::size_t> heap_;       // slots, the earliest due first
};

}  // namespace pictor_kiln::detail
