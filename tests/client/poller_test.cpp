// The Poller, the pool's one wait on many workers: level-triggered on every
// platform, although a completion port (Windows) tells of each finished read
// once only; and a WakeSignal it has taken over still counts several signals
// as one.
#include "poller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "programs.hpp"
#include "wake_signal.hpp"

namespace {

using namespace std::chrono_literals;
using pictor_kiln::detail::ChildProcess;
using pictor_kiln::detail::ChildStream;
using pictor_kiln::detail::Clock;
using pictor_kiln::detail::Deadline;
using pictor_kiln::detail::deadline_after;
using pictor_kiln::detail::IoOutcome;
using pictor_kiln::detail::Poller;
using pictor_kiln::detail::WakeSignal;

// A worker that logs two lines and exits has its standard error reported by
// each wait until all of it is read, its end included: news not read yet, and
// an end found by the read that collected the last bytes (no read is in
// flight after it), are reported as well as what arrives during a wait.
TEST(Poller, ReportsAStreamByEachWaitUntilItIsReadToItsEnd) {
  WakeSignal wake;
  Poller poller(wake);
  ASSERT_EQ(poller.error(), 0);
  auto spawned = ChildProcess::spawn(client_test::fake_worker_program(), {"no-greeting"});
  ASSERT_TRUE(spawned) << spawned.error();
  ChildProcess child = std::move(spawned).value();
  // All it writes is in the pipe, and its end has come, before the first wait.
  ASSERT_TRUE(child.reap_by(Deadline::after(60s)));

  std::vector<Poller::Ready> ready;
  // Whether a wait, which has no reason to last, says the standard error has news.
  const auto error_has_news = [&] {
    EXPECT_EQ(poller.watch(7, child, {.error = true}), 0);
    ready.clear();
    const Poller::Waited waited = poller.wait(deadline_after(Clock::now(), 60s), ready);
    EXPECT_EQ(waited.error, 0);
    return std::any_of(ready.begin(), ready.end(), [](const Poller::Ready& news) {
      return news.key == 7 && news.streams.error && !news.streams.output && !news.streams.input;
    });
  };
  ASSERT_TRUE(error_has_news());
  ASSERT_TRUE(error_has_news()) << "news not read yet was reported once only";
  std::string text;
  for (int reads = 0;; ++reads) {
    ASSERT_LT(reads, 100) << text;
    const IoOutcome got = child.read(ChildStream::Error, text);
    ASSERT_NE(got.state, IoOutcome::State::Failed) << got.error;
    if (got.at_end()) break;
    ASSERT_TRUE(error_has_news()) << "after reading: " << text;
  }
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
  poller.forget(7);
}

TEST(Poller, SignalsGivenBeforeAWaitWakeItOnce) {
  WakeSignal wake;
  Poller poller(wake);
  ASSERT_EQ(poller.error(), 0);
  std::vector<Poller::Ready> ready;
  wake.signal();
  wake.signal();
  EXPECT_TRUE(poller.wait(deadline_after(Clock::now(), 60s), ready).woken);
  EXPECT_FALSE(poller.wait(Clock::now(), ready).woken);
  // Used up, the signal can be given again.
  wake.signal();
  EXPECT_TRUE(poller.wait(deadline_after(Clock::now(), 60s), ready).woken);
  EXPECT_TRUE(ready.empty());
}

}  // namespace
