// WorkerPool against the real worker and against fake workers that die, hang,
// garble, leave a child behind or never start: every request is answered or
// fails with the right error within its deadline and a margin, and a pool
// leaves no process and no thread behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exit_statuses.hpp"
#include "pictor_kiln/completion_queue.hpp"
#include "pictor_kiln/worker_pool.hpp"
#include "pool_fixtures.hpp"
#include "processes.hpp"
#include "programs.hpp"

namespace {

using namespace client_test;
using pictor_kiln::ExitStatus;

#ifndef _WIN32
// A file without execute permission.
const std::string& not_executable_file() {
  static const std::string path = [] {
    const auto file = std::filesystem::temp_directory_path() / "kiln-client-test-not-executable";
    std::ofstream(file) << "#!/bin/sh\n";
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return file.string();
  }();
  return path;
}
#endif

TEST(WorkerPool, RealWorkersAnswerRequestsFromManyThreadsAndLeaveNothingBehind) {
  const std::size_t threads_before = thread_count();
  Recorder log;
  {
    PoolOptions options;
    options.command = {client_test::worker_program()};
    options.workers = 3;
    options.on_log_line = log.sink();
    WorkerPool pool(options);
    std::vector<std::thread> feeders;
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    for (int t = 0; t < 4; ++t) {
      feeders.emplace_back([&, t] {
        std::vector<Ticket> tickets;
        for (int i = 0; i < 50; ++i) {
          tickets.push_back(pool.submit(
              request_with_url("t" + std::to_string(t) + "-" + std::to_string(i)), 10s));
        }
        for (const Ticket& ticket : tickets) {
          if (const auto outcome = ticket.get(); !outcome.ok()) {
            std::lock_guard lock(failures_mutex);
            failures.push_back(outcome.error().text());
          }
        }
      });
    }
    for (std::thread& feeder : feeders) feeder.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
    // The workers are seen where the check below looks for what is left.
    EXPECT_EQ(children().size(), 3u);
  }
  EXPECT_EQ(log.with_prefix("[pictor-kiln] Handling request: ").size(), 200u);
  // Each worker saw its input end when the pool went.
  EXPECT_EQ(log.with_prefix("Error: IO(Kind(UnexpectedEof))").size(), 3u);
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_EQ(client_test::remaining_children(kMargin), std::vector<pid_t>{});
}

TEST(WorkerPool, MalformedRequestFailsAloneWithTheWorkersStatusAndLastLines) {
  PoolOptions options;
  options.command = {client_test::worker_program()};
  options.workers = 2;
  WorkerPool pool(options);
  std::vector<Ticket> good;
  for (int i = 0; i < 10; ++i) good.push_back(pool.submit(request_with_url("before"), 10s));
  // Field 1 announced as 100 bytes long, with none following.
  const Ticket poison = pool.submit_body(std::string("\x0A\x64", 2), 10s);
  for (int i = 0; i < 10; ++i) good.push_back(pool.submit(request_with_url("after"), 10s));

  const pictor_kiln::RequestResult outcome = poison.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind, WorkerErrorKind::Exited) << outcome.error().text();
  EXPECT_EQ(outcome.error().exit_status, ExitStatus::exited(101));
  ASSERT_FALSE(outcome.error().last_log_lines.empty());
  for (const Ticket& ticket : good) EXPECT_TRUE(ticket.get().ok()) << ticket.get().error().text();
}

TEST(WorkerPool, MisbehavingWorkerFailsItsRequestAndIsReplaced) {
  struct Case {
    std::string url;
    std::chrono::milliseconds timeout;  // room for the retry, where one is due
    WorkerErrorKind kind;
    ExitStatus status;
  };
  const Case cases[] = {
      {"die", 5s, WorkerErrorKind::Exited, client_test::sudden_death_status()},
      {"hang", 400ms, WorkerErrorKind::TimedOut, killed_status()},
      {"garble", 5s, WorkerErrorKind::Protocol, killed_status()},
  };
  // Without retries, the request behind the bad one still goes back to the
  // queue, and must still have its bytes when it is written again.
  for (const int retries : {0, 1})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.url + ", retries " + std::to_string(retries));
      PoolOptions options = fake_pool("echo");
      options.retries = retries;
      WorkerPool pool(options);
      // A worker that is up: the deadline is the misbehaving worker's, not a
      // slow start's (Wine on a loaded machine can take longer than the hang's).
      expect_echo(pool.submit(request_with_url("warm-up"), 5s), "warm-up");
      const auto started = Clock::now();
      const Ticket bad = pool.submit(request_with_url(c.url), c.timeout);
      const Ticket behind = pool.submit(request_with_url("fine"), 5s);
      const pictor_kiln::RequestResult outcome = bad.get();
      EXPECT_LT(Clock::now() - started, c.timeout + kMargin);
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().kind, c.kind) << outcome.error().text();
      EXPECT_EQ(outcome.error().exit_status, c.status);
      // The fake worker's first log line.
      ASSERT_FALSE(outcome.error().last_log_lines.empty());
      EXPECT_EQ(outcome.error().last_log_lines.front(), "[pictor-kiln] Waiting for a request....");
      expect_echo(behind, "fine");
      expect_echo(pool.submit(request_with_url("after"), 5s), "after");
    }
  EXPECT_EQ(client_test::remaining_children(kMargin), std::vector<pid_t>{});
}

TEST(WorkerPool, RequestIsRetriedOnAFreshWorkerUpToTheBound) {
  // A worker that dies on a request it had read ahead loses it with the
  // first one: only the first one counts the attempt.
  for (int retries : {0, 2}) {
    SCOPED_TRACE(retries);
    Recorder log;
    PoolOptions options = fake_pool("echo");
    options.retries = retries;
    options.on_log_line = log.sink();
    WorkerPool pool(options);
    const Ticket poison = pool.submit(request_with_url("die"), 10s);
    const pictor_kiln::RequestResult outcome = poison.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, WorkerErrorKind::Exited);
    EXPECT_EQ(log.with_prefix("[pictor-kiln] Handling request").size(),
              static_cast<std::size_t>(retries + 1));
  }
}

TEST(WorkerPool, KillingAWorkerKillsWhatItStarted) {
  Recorder log;
  PoolOptions options = fake_pool("spawn-child");
  options.on_log_line = log.sink();
  WorkerPool pool(options);
  expect_echo(pool.submit(request_with_url("first"), 5s), "first");
  const auto child = log.with_prefix("[pictor-kiln] child ");
  ASSERT_EQ(child.size(), 1u);
  const pid_t grandchild = static_cast<pid_t>(std::stoi(child[0]));
  ASSERT_TRUE(client_test::running(grandchild));

  const auto started = Clock::now();
  const pictor_kiln::RequestResult outcome = pool.submit(request_with_url("hang"), 300ms).get();
  // The child held the worker's standard error open: the outcome did not wait
  // for it to end on its own.
  EXPECT_LT(Clock::now() - started, 300ms + kMargin);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind, WorkerErrorKind::TimedOut);
  EXPECT_TRUE(client_test::gone_within(grandchild, 2s));
}

TEST(WorkerPool, WorkersThatCannotStartFailRequestsSoonWithTheReason) {
  struct Case {
    std::vector<std::string> command;
    std::string reason;
  };
  const Case cases[] = {
      {{client_test::fake_worker_program(), "exit-at-start"}, "exit status 3"},
      {{client_test::fake_worker_program(), "no-greeting"}, "Error: IO(Os"},
      {{"/nonexistent/pictor-kiln"}, "cannot start /nonexistent/pictor-kiln"},
#ifndef _WIN32
      // A file that exists but may not be run.
      {{not_executable_file()}, "cannot start " + not_executable_file()},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.front());
    PoolOptions options = fake_pool("serve", 2);
    options.command = c.command;
    WorkerPool pool(options);
    const auto started = Clock::now();
    // The deadline is far: the failure to start is reported, not waited out.
    std::vector<Ticket> tickets;
    for (int i = 0; i < 3; ++i) tickets.push_back(pool.submit(request_with_url("x"), 60s));
    for (const Ticket& ticket : tickets) {
      const pictor_kiln::RequestResult outcome = ticket.get();
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().kind, WorkerErrorKind::StartFailed) << outcome.error().text();
      EXPECT_NE(outcome.error().text().find(c.reason), std::string::npos) << outcome.error().text();
    }
    EXPECT_LT(Clock::now() - started, kStartRoom + kMargin);
  }
}

TEST(WorkerPool, WhenNoSlotCanStartAWorkerEverythingQueuedFails) {
  // Far more requests than the slots would take, and a pause before each
  // slot's next try that outlasts the test: only a pool that gives up on
  // the whole queue once every slot has failed to start ends these.
  PoolOptions options = fake_pool("serve", 2);
  options.command = {"/nonexistent/pictor-kiln"};
  options.restart_delay = 600s;
  options.max_restart_delay = 600s;
  WorkerPool pool(options);
  std::vector<Ticket> tickets;
  for (int i = 0; i < 40; ++i) tickets.push_back(pool.submit(request_with_url("x"), 600s));
  for (const Ticket& ticket : tickets) {
    ASSERT_TRUE(ticket.wait_for(60s));
    const pictor_kiln::RequestResult outcome = ticket.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, WorkerErrorKind::StartFailed) << outcome.error().text();
  }
  // Every slot now pauses after its failed start: what comes meanwhile fails
  // at submit(), not after the pause.
  const Ticket later = pool.submit(request_with_url("later"), 600s);
  ASSERT_TRUE(later.wait_for(0ms));
  EXPECT_EQ(later.get().error().kind, WorkerErrorKind::StartFailed) << later.get().error().text();
  EXPECT_EQ(pool.stats().failed_with(WorkerErrorKind::StartFailed), 41u);
}

TEST(WorkerPool, CancelledRequestsFailAtOnceAndTheWorkerServesOn) {
  PoolOptions options = fake_pool("echo");
  options.pipeline_depth = 1;
  WorkerPool pool(options);
  const Ticket slow = pool.submit(request_with_url("slow"), 5s);
  const Ticket queued = pool.submit(request_with_url("queued"), 5s);
  EXPECT_TRUE(queued.cancel());
  EXPECT_TRUE(slow.cancel());
  EXPECT_FALSE(slow.cancel());
  EXPECT_EQ(slow.get().error().kind, WorkerErrorKind::Cancelled);
  EXPECT_EQ(queued.get().error().kind, WorkerErrorKind::Cancelled);
  // The cancelled request's reply is dropped; the next one gets its own.
  expect_echo(pool.submit(request_with_url("next"), 5s), "next");
  const Ticket done = pool.submit(request_with_url("done"), 5s);
  expect_echo(done, "done");
  EXPECT_FALSE(done.cancel());
}

TEST(WorkerPool, PipelinedRepliesGoToTheirOwnRequests) {
  PoolOptions options = fake_pool("echo", 2);
  options.pipeline_depth = 4;
  WorkerPool pool(options);
  std::vector<Ticket> tickets;
  for (int i = 0; i < 200; ++i) {
    tickets.push_back(
        pool.submit(request_with_url((i % 7 == 0 ? "slow " : "") + std::to_string(i)), 10s));
  }
  for (int i = 0; i < 200; ++i) {
    expect_echo(tickets[static_cast<std::size_t>(i)],
                (i % 7 == 0 ? "slow " : "") + std::to_string(i));
  }
}

TEST(WorkerPool, WorkerStartsThroughALaunchCommand) {
  // A stand-in for ssh or kubectl exec: a shell found in PATH that runs the
  // worker on the same standard streams.
  Recorder log;
  PoolOptions options;
#ifdef _WIN32
  options.command = {"cmd", "/c", client_test::worker_program()};
#else
  options.command = {"sh", "-c", "exec \"$0\" \"$@\"", client_test::worker_program()};
#endif
  options.workers = 1;
  options.on_log_line = log.sink();
  {
    WorkerPool pool(options);
    const pictor_kiln::RequestResult outcome =
        pool.submit(request_with_url("through a shell"), 10s).get();
    EXPECT_TRUE(outcome.ok()) << outcome.error().text();
  }
  EXPECT_EQ(log.with_prefix("[pictor-kiln] Handling request: ").size(), 1u);
}

TEST(WorkerPool, DestroyingThePoolFailsWhatIsPendingAndEndsEveryWorker) {
  const std::size_t threads_before = thread_count();
  std::vector<Ticket> tickets;
  {
    Recorder log;
    PoolOptions options = fake_pool("echo", 2);
    options.pipeline_depth = 1;
    options.on_log_line = log.sink();
    WorkerPool pool(options);
    for (int i = 0; i < 6; ++i) tickets.push_back(pool.submit(request_with_url("hang"), 30s));
    // Both workers hold one; the rest are queued.
    ASSERT_TRUE(log.wait_for(client_test::kHandlingLine, 2));
  }
  for (const Ticket& ticket : tickets) {
    ASSERT_TRUE(ticket.wait_for(0ms));
    EXPECT_EQ(ticket.get().error().kind, WorkerErrorKind::ShutDown);
    EXPECT_FALSE(ticket.cancel());
  }
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_EQ(client_test::remaining_children(kMargin), std::vector<pid_t>{});
}

TEST(WorkerPoolResult, ValueOfAnErrorThrowsWithTheError) {
  const pictor_kiln::RequestResult failed = pictor_kiln::Err{pictor_kiln::WorkerError{
      WorkerErrorKind::Cancelled, "the request was cancelled", std::nullopt, {}}};
  try {
    (void)failed.value();
    FAIL() << "no exception";
  } catch (const pictor_kiln::BadResultAccess& e) {
    EXPECT_STREQ(e.what(), "value() of a Result that holds an error: the request was cancelled");
  }
}

TEST(WorkerPool, EachSubmittingThreadIsServedInTheOrderItSubmitted) {
  // One worker taking one request at a time serves the queue in its order;
  // its completions come in that order. Two threads submit while the worker
  // is busy and while it runs dry, so that requests reach the queue both
  // while a slot waits to be woken and while every slot is at work.
  PoolOptions options = fake_pool("echo");
  options.pipeline_depth = 1;
  WorkerPool pool(options);
  auto created = pictor_kiln::CompletionQueue::create();
  ASSERT_TRUE(created.ok()) << created.error();
  pictor_kiln::CompletionQueue queue = std::move(created).value();
  constexpr std::uint64_t kEach = 400;
  const auto submit_all = [&](std::uint64_t first_tag) {
    for (std::uint64_t i = 0; i < kEach; ++i) {
      pool.submit(request_with_url("r"), 30s, queue, first_tag + i);
      if (i % 50 == 0) std::this_thread::yield();
    }
  };
  std::thread other(submit_all, kEach);
  submit_all(0);
  other.join();

  std::uint64_t next[2] = {0, kEach};
  for (std::uint64_t i = 0; i < 2 * kEach; ++i) {
    const std::optional<pictor_kiln::Completion> done = queue.next(30s);
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->result.ok()) << done->result.error().text();
    std::uint64_t& expected = next[done->tag / kEach];
    ASSERT_EQ(done->tag, expected) << "served out of its thread's order";
    ++expected;
  }
  EXPECT_EQ(pool.stats().answered, 2 * kEach);
}

TEST(WorkerPool, RequestsQueuedBehindABusyWorkerAreCountedCancelledAndFailedAtShutdown) {
  Recorder log;
  PoolOptions options = fake_pool("echo");
  options.pipeline_depth = 1;
  options.on_log_line = log.sink();
  WorkerPool pool(options);
  expect_echo(pool.submit(request_with_url("warm-up"), 5s), "warm-up");
  const Ticket hung = pool.submit(request_with_url("hang"), 60s);
  // The only worker holds it: what comes next stays queued.
  ASSERT_TRUE(log.wait_for(kHandlingLine, 2));
  std::vector<Ticket> queued = submit_numbered(pool, "q", 3, 60s);
  EXPECT_EQ(pool.stats().queued, 3u);
  EXPECT_TRUE(queued[1].cancel());
  EXPECT_EQ(pool.stats().queued, 2u);

  pool.shutdown();
  for (const Ticket& ticket : {queued[0], queued[2], hung}) {
    const RequestResult outcome = ticket.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, WorkerErrorKind::ShutDown) << outcome.error().text();
  }
  EXPECT_EQ(queued[1].get().error().kind, WorkerErrorKind::Cancelled);
  EXPECT_EQ(pool.stats().queued, 0u);
}

}  // namespace
