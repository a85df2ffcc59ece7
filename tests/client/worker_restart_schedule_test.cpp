// The pause before a slot starts a fresh worker: doubling while fresh
// workers keep failing, capped, and back to nothing once a worker answered.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "pool/restart_schedule.hpp"

namespace {

using namespace std::chrono_literals;
using pictor_kiln::detail::RestartSchedule;

std::vector<std::chrono::milliseconds> failures(RestartSchedule& schedule, int count) {
  std::vector<std::chrono::milliseconds> pauses;
  for (int i = 0; i < count; ++i) pauses.push_back(schedule.pause_after_loss(false));
  return pauses;
}

TEST(WorkerRestartSchedule, DoublesUpToTheCapAndStartsOverAfterAnAnswer) {
  RestartSchedule schedule(100ms, 1000ms);
  using V = std::vector<std::chrono::milliseconds>;
  EXPECT_EQ(failures(schedule, 6), (V{100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms}));
  // A worker that answered and was then lost is replaced at once...
  EXPECT_EQ(schedule.pause_after_loss(true), 0ms);
  // ...and the next failing one starts the doubling over.
  EXPECT_EQ(failures(schedule, 2), (V{100ms, 200ms}));
  // So does an answer from a worker that is still running.
  schedule.answered();
  EXPECT_EQ(failures(schedule, 1), (V{100ms}));
}

TEST(WorkerRestartSchedule, NoDelayAndHugeCapsStayInRange) {
  RestartSchedule none(0ms, 0ms);
  for (auto pause : failures(none, 100)) EXPECT_EQ(pause, 0ms);
  RestartSchedule huge(1ms, std::chrono::milliseconds::max());
  for (auto pause : failures(huge, 200)) EXPECT_GT(pause, 0ms);
}

}  // namespace
