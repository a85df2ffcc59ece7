// What NativeThread does the same way everywhere; starting and joining are
// the platform's.
#include "platform/native_thread.hpp"

#include <atomic>

namespace kiln {

namespace {
std::atomic<unsigned> g_starts_until_refusal = 0;  // 0: none armed
std::atomic<int> g_refusal_error = 0;
}  // namespace

void NativeThread::refuse_start_for_test(unsigned nth, int error) {
  g_refusal_error.store(error);
  g_starts_until_refusal.store(nth);
}

int NativeThread::injected_refusal() {
  unsigned left = g_starts_until_refusal.load(std::memory_order_relaxed);
  while (left != 0 && !g_starts_until_refusal.compare_exchange_weak(left, left - 1)) {
  }
  return left == 1 ? g_refusal_error.load() : 0;
}

NativeThread& NativeThread::operator=(NativeThread&& other) noexcept {
  if (this != &other) {
    if (joinable_) join();
    handle_ = other.handle_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
  }
  return *this;
}

NativeThread::~NativeThread() {
  if (joinable_) join();
}

}  // namespace kiln
