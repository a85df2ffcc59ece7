// How a WorkerPool begins and ends: the options it refuses, shutdown() and
// drain() from any thread, moves, empty tickets, a log callback that throws,
// and a pool made when the process has no file descriptor to spare.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "pictor_kiln/worker_pool.hpp"
#include "pool_fixtures.hpp"
#include "processes.hpp"

namespace {

using namespace client_test;

TEST(WorkerPoolOptions, OptionsThatCannotWorkAreRefusedNamingTheFieldAndValue) {
  struct Case {
    std::function<void(PoolOptions&)> change;
    std::string named;
  };
  const Case cases[] = {
      {[](PoolOptions& o) { o.pipeline_depth = 0; }, "pipeline_depth = 0"},
      {[](PoolOptions& o) { o.retries = -3; }, "retries = -3"},
      {[](PoolOptions& o) { o.start_timeout = 0ms; }, "start_timeout = 0 ms"},
      {[](PoolOptions& o) { o.end_timeout = -5ms; }, "end_timeout = -5 ms"},
      {[](PoolOptions& o) { o.queue_timeout = 0ms; }, "queue_timeout = 0 ms"},
      {[](PoolOptions& o) { o.restart_delay = -1ms; }, "restart_delay = -1 ms"},
      {[](PoolOptions& o) { o.max_restart_delay = 50ms; }, "max_restart_delay = 50 ms"},
      {[](PoolOptions& o) { o.idle_timeout = -1ms; }, "idle_timeout = -1 ms"},
      {[](PoolOptions& o) {
         o.command = {"", "serve"};
       },
       "command[0] = \"\""},
  };
  const std::size_t threads_before = thread_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    PoolOptions options = fake_pool("serve");
    options.restart_delay = 100ms;
    c.change(options);
    try {
      WorkerPool pool(options);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("PoolOptions::" + c.named), std::string::npos)
          << e.what();
    }
  }
  // Nothing was started for a refused pool. (Wine starts a thread of its own
  // in the process at a time of its own, so threads are counted on Linux.)
#ifndef _WIN32
  EXPECT_EQ(thread_count(), threads_before);
#else
  (void)threads_before;
#endif
  EXPECT_TRUE(client_test::children().empty());
}

// An empty command is the installed worker, which PICTOR_KILN_WORKER names
// for an installation that has moved (here: the build's worker).
TEST(WorkerPoolOptions, EmptyCommandRunsTheWorkerTheEnvironmentNames) {
#ifdef _WIN32
  ASSERT_EQ(::_putenv_s("PICTOR_KILN_WORKER", client_test::worker_program().c_str()), 0);
#else
  ASSERT_EQ(::setenv("PICTOR_KILN_WORKER", client_test::worker_program().c_str(), 1), 0);
#endif
  PoolOptions options;
  options.workers = 1;
  WorkerPool pool(options);
  const pictor_kiln::RequestResult reply =
      pool.submit(request_with_url("file:///a.png"), 10s).get();
  EXPECT_TRUE(reply.ok()) << reply.error().text();
#ifdef _WIN32
  ::_putenv_s("PICTOR_KILN_WORKER", "");
#else
  ::unsetenv("PICTOR_KILN_WORKER");
#endif
}

TEST(WorkerPoolLifecycle, ShutdownFailsQueuedAndHeldRequestsAndEndsEveryWorker) {
  const std::size_t threads_before = thread_count();
  Recorder log;
  PoolOptions options = fake_pool("echo", 2);
  options.pipeline_depth = 1;
  options.on_log_line = log.sink();
  WorkerPool pool(options);
  std::vector<Ticket> tickets;
  for (int i = 0; i < 6; ++i) tickets.push_back(pool.submit(request_with_url("hang"), 30s));
  // Both workers hold one; the rest are queued.
  ASSERT_TRUE(log.wait_for(client_test::kHandlingLine, 2));
  EXPECT_EQ(pool.stats().held, 2u);
  EXPECT_EQ(pool.stats().queued, 4u);

  const auto started = Clock::now();
  // From several threads at once: one ends the pool, the others wait for it.
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 3; ++i) stoppers.emplace_back([&] { pool.shutdown(); });
  for (std::thread& stopper : stoppers) stopper.join();
  // Hung workers are killed once the end time-out has passed.
  EXPECT_LT(Clock::now() - started, options.end_timeout + kMargin);

  for (const Ticket& ticket : tickets) {
    ASSERT_TRUE(ticket.wait_for(0ms));
    EXPECT_EQ(ticket.get().error().kind, WorkerErrorKind::ShutDown);
  }
  EXPECT_TRUE(client_test::children().empty());
  EXPECT_EQ(thread_count(), threads_before);

  const Ticket late = pool.submit(request_with_url("late"), 5s);
  ASSERT_TRUE(late.wait_for(0ms));
  EXPECT_EQ(late.get().error().kind, WorkerErrorKind::ShutDown);
  pool.shutdown();
  pool.drain();
}

TEST(WorkerPoolLifecycle, DrainFinishesWhatIsQueuedAndHeldThenClosesTheWorkersInput) {
  const std::size_t threads_before = thread_count();
  Recorder log;
  PoolOptions options = fake_pool("echo", 2);
  options.on_log_line = log.sink();
  WorkerPool pool(options);
  const std::vector<Ticket> tickets = submit_numbered(pool, "slow ", 20, 30s);
  pool.drain();
  for (const Ticket& ticket : tickets) ASSERT_TRUE(ticket.wait_for(0ms));
  expect_numbered_echoes(tickets, "slow ");
  // Each worker saw the end of its input and ended the way a worker does.
  EXPECT_EQ(log.with_prefix("Error: IO(Kind(UnexpectedEof))").size(), 2u);
  EXPECT_TRUE(client_test::children().empty());
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_EQ(pool.submit(request_with_url("late"), 5s).get().error().kind,
            WorkerErrorKind::ShutDown);
  pool.drain();
}

TEST(WorkerPoolLifecycle, ShutdownDuringADrainFailsWhatTheDrainWaitedFor) {
  Recorder log;
  PoolOptions options = fake_pool("echo", 1);
  options.pipeline_depth = 1;
  options.on_log_line = log.sink();
  WorkerPool pool(options);
  const Ticket hung = pool.submit(request_with_url("hang"), 60s);
  const Ticket queued = pool.submit(request_with_url("queued"), 60s);
  ASSERT_TRUE(log.wait_for(client_test::kHandlingLine, 1));
  std::atomic<bool> drained{false};
  std::thread drainer([&] {
    pool.drain();
    drained = true;
  });
  // The drain waits for the hung request: it has not ended a while later.
  // (Showing that something does not happen takes a span of time.)
  EXPECT_FALSE(hung.wait_for(300ms));
  EXPECT_FALSE(drained);
  const auto started = Clock::now();
  pool.shutdown();
  drainer.join();
  EXPECT_LT(Clock::now() - started, options.end_timeout + kMargin);
  EXPECT_EQ(hung.get().error().kind, WorkerErrorKind::ShutDown);
  EXPECT_EQ(queued.get().error().kind, WorkerErrorKind::ShutDown);
}

TEST(WorkerPoolLifecycle, MovedPoolServesAndEmptyTicketsAreNotValid) {
  Ticket ticket;
  EXPECT_FALSE(ticket.valid());
  WorkerPool first(fake_pool("echo"));
  WorkerPool second(std::move(first));
  ticket = second.submit(request_with_url("moved"), 10s);
  EXPECT_TRUE(ticket.valid());
  expect_echo(ticket, "moved");
  // A moved-from pool may be assigned to.
  first = std::move(second);
  expect_echo(first.submit(request_with_url("assigned"), 10s), "assigned");
  EXPECT_EQ(first.size(), 1u);
}

TEST(WorkerPoolLifecycle, LogCallbackThatThrowsIsDroppedAndTheLinesAreStillKept) {
  std::atomic<int> calls{0};
  PoolOptions options = fake_pool("echo");
  options.retries = 0;
  options.on_log_line = [&](std::size_t, std::string_view) {
    ++calls;
    throw std::runtime_error("the parent's callback failed");
  };
  WorkerPool pool(options);
  expect_echo(pool.submit(request_with_url("first"), 10s), "first");
  const pictor_kiln::RequestResult died = pool.submit(request_with_url("die"), 10s).get();
  ASSERT_FALSE(died.ok());
  EXPECT_EQ(died.error().kind, WorkerErrorKind::Exited);
  EXPECT_EQ(died.error().last_log_lines.back(), "[pictor-kiln] Handling request of 5 bytes");
  // The fresh worker serves, and its lines still go to the callback.
  const int before = calls;
  expect_echo(pool.submit(request_with_url("after"), 10s), "after");
  EXPECT_GT(calls, before);
}

#ifndef _WIN32
// Sets the soft limit on file descriptors so that only `spare` more can be
// opened, and puts the old limit back when it goes.
class FewFileDescriptors {
 public:
  explicit FewFileDescriptors(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit limited = saved_;
    limited.rlim_cur = static_cast<rlim_t>(lowest_free + spare);
    ::setrlimit(RLIMIT_NOFILE, &limited);
  }
  ~FewFileDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  FewFileDescriptors(const FewFileDescriptors&) = delete;
  FewFileDescriptors& operator=(const FewFileDescriptors&) = delete;

 private:
  rlimit saved_{};
};

// Whether a sanitizer writes to a log file of its own, which it opens only
// when it first writes: a process with no descriptor to spare cannot, and
// the sanitizer then stops it.
bool sanitizer_logs_to_a_file() {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* options = std::getenv(name);
    if (options != nullptr && std::string(options).find("log_path") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(WorkerPoolLifecycle, WithoutFileDescriptorsRequestsFailSoonWithWhatRanOut) {
  if (sanitizer_logs_to_a_file()) GTEST_SKIP() << "a sanitizer needs a descriptor for its log";
  struct Case {
    int spare;
    std::string reason;
  };
  const Case cases[] = {
      // No means for the pool's loop to wait on the workers: no slot can serve.
      {0, "no means to wait on the workers"},
      // Each slot has its wake-up signal, but a worker's pipes do not fit.
      {4, "Too many open files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spare);
    pictor_kiln::RequestResult outcome = pictor_kiln::Err{pictor_kiln::WorkerError{}};
    {
      const auto started = Clock::now();
      FewFileDescriptors limit(c.spare);
      WorkerPool pool(fake_pool("echo", 2));
      outcome = pool.submit(request_with_url("x"), 60s).get();
      EXPECT_LT(Clock::now() - started, kMargin);
    }
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, WorkerErrorKind::StartFailed);
    EXPECT_NE(outcome.error().message.find(c.reason), std::string::npos) << outcome.error().text();
  }
}
#endif

}  // namespace
