// Spinning that stops paying stops: a place whose partner keeps missing the
// spin goes to sleep at once for longer and longer, and one answer within
// the spin brings the spin back.
#include "runtime/spin_wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/threads.hpp"

namespace kiln {
namespace {

// Whether a wait at `place` spun: a wait that gives up at once looks once.
bool spun(SpinWaiter& place, bool answer_at_once = false) {
  int looks = 0;
  place.spin_until([&] {
    ++looks;
    return answer_at_once;
  });
  return looks > 1;
}

TEST(SpinWaiter, MissesInARowMakeTheNextWaitsSleepAtOnceForLonger) {
  if (usable_processor_count() < 2) GTEST_SKIP() << "one processor: nothing ever spins";
  SpinWaiter place(std::chrono::microseconds(1));
  std::vector<bool> pattern;
  for (int wait = 0; wait < 10; ++wait) pattern.push_back(spun(place));
  // Miss, miss (skip 1), miss (skip 2), miss (skip 4)...
  const std::vector<bool> expected{true,  true, false, true,  false,
                                   false, true, false, false, false};
  EXPECT_EQ(pattern, expected);
}

TEST(SpinWaiter, AnAnswerWithinTheSpinKeepsTheSpin) {
  if (usable_processor_count() < 2) GTEST_SKIP() << "one processor: nothing ever spins";
  SpinWaiter place(std::chrono::microseconds(1));
  int answered_after = 0;
  // One miss alone costs nothing: the next wait spins and is answered.
  EXPECT_TRUE(spun(place));
  EXPECT_TRUE(place.spin_until([&] { return ++answered_after == 3; }));
  EXPECT_TRUE(spun(place));
  EXPECT_TRUE(spun(place));  // two misses in a row since the answer
  EXPECT_FALSE(spun(place));
}

}  // namespace
}  // namespace kiln
