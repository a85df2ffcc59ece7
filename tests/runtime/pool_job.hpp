// A plain function as a blocking pool job, for tests that drive the pool
// without a run time.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "runtime/blocking_pool.hpp"

namespace kiln::testing {

// Queues `work` on `pool`; a refused thread ends the test program.
template <class Work>
void submit_function(BlockingPool& pool, Work work) {
  struct Function final : BlockingPool::Job {
    explicit Function(Work w) : work(std::move(w)) {}
    void run() override { work(); }
    Work work;
  };
  if (!pool.submit(std::make_unique<Function>(std::move(work)))) {
    std::fputs("the system refused a blocking thread\n", stderr);
    std::abort();
  }
}

}  // namespace kiln::testing
