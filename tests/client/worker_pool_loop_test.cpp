// The pool's one loop for all its workers: its threads do not grow with the
// number of workers, and (POSIX) no worker holds up the others.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "fake_worker_logs.hpp"
#include "pictor_kiln/worker_pool.hpp"
#include "pool_fixtures.hpp"
#include "processes.hpp"

namespace {

using namespace client_test;
using pictor_kiln::WorkerPool;

TEST(WorkerPoolLoop, ThreadsDoNotGrowWithTheNumberOfWorkers) {
  std::vector<std::size_t> added;
  for (const std::size_t workers : {std::size_t{2}, std::size_t{64}}) {
    SCOPED_TRACE(workers);
    // Counted after the trace: on Windows googletest starts a thread of its
    // own, for good, the first time a thread uses its thread-local state.
    const std::size_t before = thread_count();
    Recorder log;
    PoolOptions options = fake_pool("echo", workers);
    options.on_log_line = log.sink();
    WorkerPool pool(options);
    // Every worker is up and waits for a request (its first line), and one
    // request goes through.
    ASSERT_TRUE(log.wait_for("[pictor-kiln] Waiting for a request", workers));
    ASSERT_TRUE(pool.submit(request_with_url("x"), 60s).get().ok());
    added.push_back(thread_count() - before);
  }
  EXPECT_EQ(added[0], added[1]);
  // Two loops, each with a thread that ends workers, and the timekeeper.
  EXPECT_LE(added[1], 5u);
}

#ifndef _WIN32

// One of two workers floods its standard error with a line that never ends
// (256 MiB, while it serves); the pool reads it as it comes, and the other
// worker's replies are not held up behind it: they all arrive while the
// flood is still on.
TEST(WorkerPoolLoop, AWorkerFloodingItsStandardErrorDoesNotHoldUpTheOthers) {
  const std::filesystem::path lock =
      std::filesystem::temp_directory_path() / ("kiln-flood-" + std::to_string(::getpid()));
  std::filesystem::remove(lock);
  Recorder log;
  PoolOptions options;
  // The first worker to start floods; the other echoes.
  options.command = {"/bin/sh",
                     "-c",
                     "if mkdir \"$1\" 2>/dev/null; then exec \"$2\" flood-no-newline; "
                     "else exec \"$2\" echo; fi",
                     "sh",
                     lock.string(),
                     fake_worker_program()};
  options.workers = 2;
  options.end_timeout = 500ms;
  options.on_log_line = log.sink();
  {
    WorkerPool pool(options);
    // The echoing worker is up (its first line); the flood has begun with it.
    ASSERT_TRUE(log.wait_for("[pictor-kiln] Waiting for a request", 1));
    std::vector<Ticket> tickets;
    for (int i = 0; i < 200; ++i)
      tickets.push_back(pool.submit(request_with_url(std::to_string(i)), 60s));
    for (const Ticket& ticket : tickets) ASSERT_TRUE(ticket.get().ok());
    // Every reply came while the flood went on. Which worker answered how
    // many is the scheduler's business: the flooding one answers at once
    // too, and on a loaded machine may take them all before the other
    // worker's loop runs.
    EXPECT_TRUE(log.with_prefix(kFloodDoneLine).empty()) << "the replies waited for the flood";
  }
  std::filesystem::remove(lock);
}
#endif

}  // namespace
