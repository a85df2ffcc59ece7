/*
 * Runs the main task to completion on a freshly built run time and returns its outcome.
 */
#include "main/run_service.hpp"

#include <memory>

#include "main/main_task.hpp"
#include "runtime/runtime.hpp"

namespace kiln {

ServiceOutcome run_service() {
  std::unique_ptr<Runtime> runtime = Runtime::build();
  auto task = main_task();
  return runtime->block_on(std::move(task));
}

}  // namespace kiln
