// A stack overflow is reported with one line naming the thread, and the
// system then ends the process as it ends any overflowing process.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/worker_process.hpp"

namespace kiln::testing {
namespace {

struct OverflowCase {
  const char* mode;
  const char* report;
};

class StackOverflow : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(StackOverflow, IsReportedWithTheThreadsName) {
  WorkerOptions options;
  options.executable = KILN_STACK_OVERFLOW_CHILD;
  options.arguments = {GetParam().mode};
  WorkerProcess child(options);
  const WorkerExit exit = child.finish();
  EXPECT_EQ(exit.signal, SIGSEGV);
  EXPECT_EQ(exit.err, GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    Threads, StackOverflow,
    ::testing::Values(OverflowCase{"main", "\nthread 'main' has overflowed its stack\n"},
                      OverflowCase{"blocking", "\nthread 'kiln-blocking' has overflowed its stack\n"}),
    [](const auto& test) { return std::string(test.param.mode); });

}  // namespace
}  // namespace kiln::testing
