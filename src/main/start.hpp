// The process frame: from the entry to the exit status.
#pragma once

#include "errors/service_error.hpp"
#include "pictor_kiln/protocol/aborting_result.hpp"

namespace kiln {

using ServiceOutcome = Result<void, ServiceError>;

// Sets up the process and the main thread, calls `main_operation` inside the
// catch of abnormal stops, reports its outcome and returns the exit status:
// 1 after "Error: <text>" for a ServiceError, 101 after an abnormal stop
// (0 for a success, which the service never has).
int start(ServiceOutcome (*main_operation)());

// Writes the outcome's last line (if any) to standard error and returns its
// exit status. A failure to write the line is ignored.
int report_outcome(const ServiceOutcome& outcome);

}  // namespace kiln
