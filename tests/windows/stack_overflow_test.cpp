// A stack overflow is reported with one line naming the thread, and the
// system then ends the process with its stack-overflow status.
#include <gtest/gtest.h>

#include "windows_worker.hpp"

namespace kiln::wintest {
namespace {

bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(WindowsStackOverflow, IsReportedThenEndsTheProcess) {
  WorkerOptions options;
  options.executable =
      bin_directory() / KILN_HELPER_DIR_FROM_BIN / L"kiln-stack-overflow-child.exe";
  const WorkerExit exit = run_without_input(options);
  EXPECT_EQ(exit.err, "\nthread 'main' has overflowed its stack\n");
  // Wine leaves the fault's last steps (after the report) too little stack
  // and then ends the process its own way, with a status of its own (0).
  if (!running_under_wine()) {
    EXPECT_EQ(exit.exit_code, 0xC00000FDu);  // STATUS_STACK_OVERFLOW
  }
}

}  // namespace
}  // namespace kiln::wintest
