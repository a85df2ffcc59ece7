// The program's main operation: the service from the run time's construction
// to its teardown.
#pragma once

#include "main/start.hpp"

namespace kiln {

// Builds the run time, runs the main task to completion on this thread and
// takes the run time down again (joining all its threads) before returning
// the task's outcome.
ServiceOutcome run_service();

}  // namespace kiln
