// pictor-kiln: a worker that serves thumbnail-rendering requests from its
// parent over the standard streams.
#include "main/main_task.hpp"
#include "main/start.hpp"
#include "runtime/runtime.hpp"

namespace {

// Builds the run time, runs the main task to completion on this thread and
// takes the run time down again (joining all its threads) before returning.
kiln::ServiceOutcome run_service() {
  std::unique_ptr<kiln::Runtime> runtime = kiln::Runtime::build();
  auto task = kiln::main_task();
  return runtime->block_on(std::move(task));
}

}  // namespace

int main() { return kiln::start(&run_service); }
