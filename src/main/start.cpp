#include "main/start.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include "platform/memory.hpp"
#include "platform/stack_overflow.hpp"
#include "platform/stdio.hpp"
#include "platform/thread_name.hpp"
#include "platform/threads.hpp"
#include "runtime/abnormal_stop.hpp"

namespace kiln {

int report_outcome(const ServiceOutcome& outcome) {
  if (outcome.ok()) return 0;
  TextBuffer line;
  line << "Error: ";
  append_text(line, outcome.error());
  line << '\n';
  (void)write_all_stderr(line.view());
  return 1;
}

int start(ServiceOutcome (*main_operation)()) {
  prepare_standard_streams();
  share_one_heap_between_threads();
  set_current_thread_name("main");
  name_main_os_thread();
  report_stack_overflow_on_this_thread();

  int status;
  try {
    status = report_outcome(main_operation());
  } catch (const AbnormalStop&) {
    status = kAbnormalStopStatus;
  } catch (const std::exception& failure) {
    // A failure nobody anticipated (memory exhaustion, say): by now the main
    // task has been unwound; say what it was and stop like any other stop.
    std::string diagnostic = "thread '" + std::string(current_thread_name()) +
                             "' stopped by an unexpected failure:\n" + failure.what() + "\n";
    (void)write_all_stderr(diagnostic);
    status = kAbnormalStopStatus;
  }
  std::fflush(stdout);
  return status;
}

}  // namespace kiln
