// A program that overflows its main thread's stack after installing the
// worker's report, as the worker's start routine does.
#include "platform/stack_overflow.hpp"
#include "platform/thread_name.hpp"

namespace {

// Each call keeps a live frame with a buffer the optimizer cannot drop; no
// stack is deep enough for the depth that would end it.
int descend(volatile char* previous, unsigned long long depth) {
  volatile char frame[128];
  frame[0] = previous != nullptr ? previous[0] : 1;
  if (depth == ~0ull) return frame[0];
  return descend(frame, depth + 1) + frame[1];
}

}  // namespace

int main() {
  kiln::set_current_thread_name("main");
  kiln::report_stack_overflow_on_this_thread();
  return descend(nullptr, 0);
}
