// Reports a stack overflow with one line naming the thread, instead of a bare
// crash. The process then ends with the system's status for the fault.
#pragma once

namespace kiln {

// Installs the report for the calling thread (each thread needs its own
// alternate signal stack). Call once per thread, early.
void report_stack_overflow_on_this_thread();

}  // namespace kiln
