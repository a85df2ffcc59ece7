// Overflows its stack on purpose, on the main thread or on a blocking
// thread, so the test can check the report.
#include <cstring>
#include <future>

#include "platform/stack_overflow.hpp"
#include "platform/thread_name.hpp"
#include "pool_job.hpp"
#include "runtime/blocking_pool.hpp"

namespace {

// Recursion the optimiser cannot turn into a loop, stopped only by a limit
// no stack reaches.
volatile long g_limit = 1L << 40;

[[gnu::noinline]] int recurse(long depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth >= g_limit) return frame[0];
  return recurse(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
  kiln::set_current_thread_name("main");
  kiln::report_stack_overflow_on_this_thread();
  if (argc > 1 && std::strcmp(argv[1], "blocking") == 0) {
    kiln::BlockingPool pool;
    std::promise<int> done;
    kiln::testing::submit_function(pool, [&done] { done.set_value(recurse(0)); });
    return done.get_future().get();
  }
  return recurse(0);
}
