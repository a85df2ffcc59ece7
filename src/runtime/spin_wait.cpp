#include "runtime/spin_wait.hpp"

#include <algorithm>
#include <atomic>

#include "platform/threads.hpp"

namespace kiln {

bool spinning_can_help() {
  // A system call per look: too dear for every wait, cheap once in a while.
  constexpr std::uint32_t kLookEvery = 1024;
  static std::atomic<std::uint32_t> calls = 0;
  static std::atomic<bool> several_processors = usable_processor_count() > 1;
  if (calls.fetch_add(1, std::memory_order_relaxed) % kLookEvery == kLookEvery - 1) {
    several_processors.store(usable_processor_count() > 1, std::memory_order_relaxed);
  }
  return several_processors.load(std::memory_order_relaxed);
}

bool SpinWaiter::should_spin() {
  if (waits_to_skip_ > 0) {
    --waits_to_skip_;
    return false;
  }
  return spinning_can_help();
}

void SpinWaiter::record(bool answered) {
  if (answered) {
    failures_in_a_row_ = 0;
    return;
  }
  // A single miss costs nothing more: a fast partner that was late once
  // keeps its spin. Then 1, 2, 4, ... up to 256 waits without spinning.
  failures_in_a_row_ = std::min<std::uint32_t>(failures_in_a_row_ + 1, 10);
  if (failures_in_a_row_ >= 2) waits_to_skip_ = 1u << (failures_in_a_row_ - 2);
}

}  // namespace kiln
