// The real worker confined as tightly as a client can confine it: the same
// standard output byte for byte, the same log lines and the same exit status
// as unconfined, over the ways a worker's input can go and end.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "support/sanitized.hpp"
#include "support/worker.hpp"

namespace kiln::testing {
namespace {

struct ConfinedCase {
  const char* name;
  std::string input;  // written, then standard input is closed
  // Where the memory limit, not the sandbox, changes the outcome: the
  // worker's last log line then, in place of the unconfined one.
  std::string under_memory_limit = {};
};

void PrintTo(const ConfinedCase& c, std::ostream* out) {
  *out << c.name;
}

const ConfinedCase kConfinedCases[] = {
    {"EmptyInput", ""},
    {"TwoRequests", packet(kRequestBody) + packet("")},
    {"EndInsideTheBody", header(10) + "abcd"},
    {"MalformedBodyAfterTwoGoodRequests", packet("") + packet("") + packet(std::string("\x00", 1))},
    // 16 GiB would be reserved for the body: more than the limit of 1 GiB.
    {"EndAfterAHugeAnnouncedLength", header(std::uint64_t{16} << 30) + "abc",
     "memory allocation of 17179869184 bytes for a request body failed"},
    // An allocation beyond any address space, under a memory limit too.
    {"LengthTwoToThe62", header(std::uint64_t{1} << 62)},
};

WorkerExit run(const std::string& input, bool confined) {
  WorkerOptions options;
  options.strictest_confinement = confined;
  Worker worker(options);
  if (!input.empty()) {
    EXPECT_TRUE(worker.write(input));
  }
  return worker.finish();
}

class WorkerConfined : public ::testing::TestWithParam<ConfinedCase> {};

TEST_P(WorkerConfined, BehavesExactlyAsUnconfined) {
  const ConfinedCase& c = GetParam();
  const WorkerExit free = run(c.input, false);
  const WorkerExit confined = run(c.input, true);
  EXPECT_EQ(confined.out, free.out);
  if (!c.under_memory_limit.empty() && !kSanitized) {
    // It stops as on any failed allocation: status 101, the allocation named.
    EXPECT_EQ(status_of(confined), 101);
    EXPECT_TRUE(contains(confined.err, c.under_memory_limit)) << confined.err;
    return;
  }
  EXPECT_EQ(confined.err_lines(), free.err_lines());
  EXPECT_EQ(status_of(confined), status_of(free));
  EXPECT_EQ(confined.signal, free.signal);
  // The worker did start and greet both times.
  EXPECT_EQ(confined.out.rfind(kConstructorLine, 0), 0u) << confined.err;
}

INSTANTIATE_TEST_SUITE_P(Table, WorkerConfined, ::testing::ValuesIn(kConfinedCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace kiln::testing
