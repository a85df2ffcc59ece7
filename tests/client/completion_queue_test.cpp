// CompletionQueue with WorkerPool: every outcome of a request submitted with a
// queue arrives there once, with its tag, after its Ticket's; the native
// handle is ready exactly while completions wait; the queue's state lives as
// long as anyone may still push to it or take from it.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "pictor_kiln/completion_queue.hpp"
#include "pictor_kiln/worker_pool.hpp"
#include "pool_fixtures.hpp"
#include "programs.hpp"

namespace {

using namespace std::chrono_literals;
using pictor_kiln::Completion;
using pictor_kiln::CompletionQueue;
using pictor_kiln::PoolOptions;
using pictor_kiln::Request;
using pictor_kiln::Response;
using pictor_kiln::Ticket;
using pictor_kiln::WorkerErrorKind;
using pictor_kiln::WorkerPool;
using Clock = std::chrono::steady_clock;
using client_test::Recorder;

// The one place that builds a request and knows its wire form.
Request request_with_url(const std::string& url) {
  Request request;
  request.url = url;
  return request;
}
std::string body_of(const std::string& url) {
  return pictor_kiln::encode_request(request_with_url(url));
}
// An echo worker's reply carries the body of its request.
std::string echoed_body(const Response& response) {
  const auto* notice = std::get_if<pictor_kiln::Notice>(&response.content);
  return notice ? notice->payload : std::string();
}

PoolOptions fake_pool(std::string mode, std::size_t workers = 1) {
  PoolOptions options;
  options.command = {client_test::fake_worker_program(), std::move(mode)};
  options.workers = workers;
  options.restart_delay = 20ms;
  options.end_timeout = 500ms;
  return options;
}

CompletionQueue make_queue() {
  auto created = CompletionQueue::create();
  EXPECT_TRUE(created.ok());
  return created.value();  // throws, naming the reason, if it failed
}

// Whether the queue's native handle is ready right now, as an event loop
// would see it.
bool handle_ready(const CompletionQueue& queue) {
#ifdef _WIN32
  return ::WaitForSingleObject(queue.native_handle(), 0) == WAIT_OBJECT_0;
#else
  pollfd fd{queue.native_handle(), POLLIN, 0};
  return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0;
#endif
}

// A completion is pushed just after its Ticket's outcome is set: a test that
// waited on the Ticket gives the push a moment.
bool size_reaches(const CompletionQueue& queue, std::size_t size) {
  const auto until = Clock::now() + 5s;
  while (queue.size() < size && Clock::now() < until) std::this_thread::sleep_for(1ms);
  return queue.size() == size;
}

TEST(CompletionQueue, EveryKindOfOutcomeArrivesOnceWithItsTagAfterTheTickets) {
  constexpr std::uint64_t kTag = 0xC0FFEE'0000'0007;
  struct Case {
    const char* name;
    // Submits the request under test with the queue and kTag (and maybe
    // others without), then does what brings its outcome about.
    std::function<Ticket(std::optional<WorkerPool>&, CompletionQueue&, Recorder&)> run;
    std::optional<WorkerErrorKind> kind;  // none: a reply
    std::chrono::milliseconds queue_timeout = std::chrono::milliseconds::max();
  };
  // A run that only submits the request for `url` with the time limit `limit`.
  const auto submits = [](const char* url, std::chrono::milliseconds limit) {
    return [url, limit](std::optional<WorkerPool>& pool, CompletionQueue& queue, Recorder&) {
      return pool->submit(request_with_url(url), limit, queue, kTag);
    };
  };
  const Case cases[] = {
      {"reply", submits("fine", 5s), std::nullopt},
      {"worker died", submits("die", 5s), WorkerErrorKind::Exited},
      {"worker hung", submits("hang", 300ms), WorkerErrorKind::TimedOut},
      {"cancelled",
       [](auto& pool, auto& queue, auto&) {
         const Ticket ticket = pool->submit(request_with_url("hang"), 5s, queue, kTag);
         EXPECT_TRUE(ticket.cancel());
         return ticket;
       },
       WorkerErrorKind::Cancelled},
      {"waited past the queue time-out",
       [](auto& pool, auto& queue, auto&) {
         (void)pool->submit(request_with_url("hang"), 5s);  // holds the only worker
         return pool->submit_body(body_of("queued"), 5s, queue, kTag);
       },
       WorkerErrorKind::QueueTimedOut, 200ms},
      {"shut down",
       [](auto& pool, auto& queue, auto& log) {
         const Ticket ticket = pool->submit(request_with_url("hang"), 30s, queue, kTag);
         EXPECT_TRUE(log.wait_for(client_test::kHandlingLine, 1));  // held, not queued
         pool.reset();
         return ticket;
       },
       WorkerErrorKind::ShutDown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompletionQueue queue = make_queue();
    PoolOptions options = fake_pool("echo");
    options.pipeline_depth = 1;
    options.retries = 0;
    options.queue_timeout = c.queue_timeout;
    Recorder log;
    options.on_log_line = log.sink();
    std::optional<WorkerPool> pool(std::in_place, options);
    const Ticket ticket = c.run(pool, queue, log);

    std::optional<Completion> completion = queue.next(10s);
    ASSERT_TRUE(completion);
    EXPECT_TRUE(ticket.wait_for(0ms));
    EXPECT_EQ(completion->tag, kTag);
    if (c.kind) {
      ASSERT_FALSE(completion->result.ok());
      EXPECT_EQ(completion->result.error().kind, *c.kind) << completion->result.error().text();
      EXPECT_EQ(completion->result.error().text(), ticket.get().error().text());
    } else {
      ASSERT_TRUE(completion->result.ok()) << completion->result.error().text();
      EXPECT_EQ(echoed_body(completion->result.value()), body_of("fine"));
    }
    // Nothing more, not even once the pool is gone and a late cancel tried.
    EXPECT_FALSE(ticket.cancel());
    pool.reset();
    EXPECT_FALSE(queue.try_next());
    EXPECT_FALSE(handle_ready(queue));
  }
}

TEST(CompletionQueue, HandleIsReadyExactlyWhileCompletionsWait) {
  CompletionQueue queue = make_queue();
  EXPECT_FALSE(handle_ready(queue));
  WorkerPool pool(fake_pool("echo"));
  std::vector<Ticket> tickets;
  for (std::uint64_t tag = 0; tag < 3; ++tag) {
    tickets.push_back(pool.submit(request_with_url(std::to_string(tag)), 5s, queue, tag));
  }
  for (const Ticket& ticket : tickets) ASSERT_TRUE(ticket.get().ok());
  ASSERT_TRUE(size_reaches(queue, 3));

  // Ready, and it stays so however often it is looked at, until the last
  // completion is taken; in the order they finished.
  for (std::uint64_t tag = 0; tag < 3; ++tag) {
    EXPECT_TRUE(handle_ready(queue));
    EXPECT_TRUE(handle_ready(queue));
    const std::optional<Completion> completion = queue.try_next();
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->tag, tag);
    EXPECT_EQ(echoed_body(completion->result.value()), body_of(std::to_string(tag)));
  }
  EXPECT_FALSE(handle_ready(queue));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_FALSE(queue.try_next());

  // Ready again with the next one; taken by next(), it is quiet again.
  ASSERT_TRUE(pool.submit(request_with_url("again"), 5s, queue, 9).get().ok());
  ASSERT_TRUE(size_reaches(queue, 1));
  EXPECT_TRUE(handle_ready(queue));
  const std::optional<Completion> again = queue.next(0ms);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->tag, 9u);
  EXPECT_FALSE(handle_ready(queue));
}

TEST(CompletionQueue, HandleFirstAskedForWhileCompletionsWaitIsReadyAtOnce) {
  // The queue keeps its handle only once someone has asked for it: what
  // arrived before must show all the same.
  CompletionQueue queue = make_queue();
  WorkerPool pool(fake_pool("echo"));
  ASSERT_TRUE(pool.submit(request_with_url("early"), 5s, queue, 1).get().ok());
  ASSERT_TRUE(size_reaches(queue, 1));
  EXPECT_TRUE(handle_ready(queue));
  ASSERT_TRUE(queue.try_next());
  EXPECT_FALSE(handle_ready(queue));
  ASSERT_TRUE(pool.submit(request_with_url("later"), 5s, queue, 2).get().ok());
  ASSERT_TRUE(size_reaches(queue, 1));
  EXPECT_TRUE(handle_ready(queue));
}

TEST(CompletionQueue, NextWaitsForTheFirstCompletionOrItsTimeOut) {
  CompletionQueue queue = make_queue();
  EXPECT_FALSE(queue.next(0ms));
  EXPECT_FALSE(queue.next(-5ms));
  const auto started = Clock::now();
  EXPECT_FALSE(queue.next(50ms));
  EXPECT_GE(Clock::now() - started, 50ms);

  // One waiter, completions from requests it never looked at: the first to
  // finish comes first, whatever the order they were submitted in.
  PoolOptions options = fake_pool("echo", 2);
  options.pipeline_depth = 1;  // nothing waits behind the hung request
  WorkerPool pool(options);
  const Ticket hung = pool.submit(request_with_url("hang"), 10s, queue, 1);
  (void)pool.submit(request_with_url("quick"), 10s, queue, 2);
  const std::optional<Completion> first = queue.next(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tag, 2u);
  EXPECT_TRUE(hung.cancel());
  const std::optional<Completion> second = queue.next(10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->tag, 1u);
  EXPECT_EQ(second->result.error().kind, WorkerErrorKind::Cancelled);
}

TEST(CompletionQueue, OneQueueTakesTheCompletionsOfTwoPools) {
  CompletionQueue queue = make_queue();
  WorkerPool first(fake_pool("echo"));
  WorkerPool second(fake_pool("echo", 2));
  constexpr std::uint64_t kRequests = 40;
  for (std::uint64_t tag = 0; tag < kRequests; ++tag) {
    WorkerPool& pool = tag % 2 == 0 ? first : second;
    (void)pool.submit(request_with_url(std::to_string(tag)), 10s, queue, tag);
  }
  std::vector<std::uint64_t> tags;
  while (tags.size() < kRequests) {
    const std::optional<Completion> completion = queue.next(10s);
    ASSERT_TRUE(completion);
    ASSERT_TRUE(completion->result.ok()) << completion->result.error().text();
    EXPECT_EQ(echoed_body(completion->result.value()), body_of(std::to_string(completion->tag)));
    tags.push_back(completion->tag);
  }
  std::sort(tags.begin(), tags.end());
  for (std::uint64_t tag = 0; tag < kRequests; ++tag) EXPECT_EQ(tags[tag], tag);
  EXPECT_FALSE(queue.next(50ms));
}

// wait_for_count() returns once that many wait, takes none, and says how
// many wait when its time runs out first; a waiter for more returns with
// the one that makes its count.
TEST(CompletionQueue, WaitForCountReturnsOnceThatManyWaitAndTakesNone) {
  CompletionQueue queue = make_queue();
  PoolOptions options = fake_pool("echo", 2);
  options.pipeline_depth = 1;  // nothing waits behind the hung request
  WorkerPool pool(options);
  const Ticket hung = pool.submit(request_with_url("hang"), 10s, queue, 0);
  for (std::uint64_t tag = 1; tag <= 5; ++tag) {
    (void)pool.submit(request_with_url(std::to_string(tag)), 10s, queue, tag);
  }
  EXPECT_EQ(queue.wait_for_count(5, 10s), 5u);
  EXPECT_EQ(queue.size(), 5u);
  EXPECT_EQ(queue.wait_for_count(6, 0ms), 5u);

  std::size_t seen_by_waiter = 0;
  std::thread waiter([&] { seen_by_waiter = queue.wait_for_count(6, 10s); });
  EXPECT_TRUE(hung.cancel());
  waiter.join();
  EXPECT_EQ(seen_by_waiter, 6u);
  std::size_t taken = 0;
  while (queue.try_next()) ++taken;
  EXPECT_EQ(taken, 6u);
}

TEST(CompletionQueue, QueueOutlivesItsPoolAndAPoolOutlivesTheCallersQueue) {
  // What a pool pushed stays for the queue's copies after the pool is gone.
  CompletionQueue queue = make_queue();
  {
    WorkerPool pool(fake_pool("silent"));
    CompletionQueue copy = queue;
    for (std::uint64_t tag = 0; tag < 3; ++tag) {
      (void)pool.submit(request_with_url("x"), 30s, copy, tag);
    }
  }
  EXPECT_TRUE(handle_ready(queue));
  std::vector<std::uint64_t> tags;
  while (const std::optional<Completion> completion = queue.try_next()) {
    ASSERT_FALSE(completion->result.ok());
    EXPECT_EQ(completion->result.error().kind, WorkerErrorKind::ShutDown);
    tags.push_back(completion->tag);
  }
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::uint64_t>{0, 1, 2}));

  // A caller that kept only the Ticket: the request still pushes, to a queue
  // nobody takes from, which goes once it is pushed to.
  std::optional<Ticket> ticket;
  [[maybe_unused]] CompletionQueue::NativeHandle dropped_handle{};
  {
    WorkerPool pool(fake_pool("echo"));
    {
      CompletionQueue dropped = make_queue();
      dropped_handle = dropped.native_handle();
      ticket = pool.submit(request_with_url("nobody waits"), 5s, dropped, 1);
    }
    const pictor_kiln::RequestResult outcome = ticket->get();
    ASSERT_TRUE(outcome.ok()) << outcome.error().text();
    EXPECT_EQ(echoed_body(outcome.value()), body_of("nobody waits"));
  }
#ifndef _WIN32
  // Closed, though the Ticket lives on; no descriptor was opened since.
  errno = 0;
  EXPECT_EQ(::fcntl(dropped_handle, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
#endif
}

TEST(CompletionQueue, ManyThreadsSubmitAndTwoTakeFromOneQueue) {
  CompletionQueue queue = make_queue();
  PoolOptions options = fake_pool("echo", 3);
  options.pipeline_depth = 3;
  WorkerPool pool(options);
  constexpr std::uint64_t kThreads = 4;
  constexpr std::uint64_t kPerThread = 200;
  constexpr std::uint64_t kRequests = kThreads * kPerThread;

  std::atomic<std::uint64_t> taken{0};
  std::mutex seen_mutex;
  std::vector<int> seen(kRequests, 0);
  std::vector<std::string> failures;
  auto take = [&](const Completion& completion) {
    std::lock_guard lock(seen_mutex);
    if (completion.tag >= kRequests) {
      failures.push_back("unknown tag " + std::to_string(completion.tag));
    } else if (!completion.result.ok()) {
      failures.push_back(completion.result.error().text());
    } else if (echoed_body(completion.result.value()) != body_of(std::to_string(completion.tag))) {
      failures.push_back("the wrong reply for tag " + std::to_string(completion.tag));
    } else {
      ++seen[completion.tag];
    }
    ++taken;
  };
  const auto until = Clock::now() + 60s;
  // One taker waits in next(), the other as an event loop does: on the
  // handle, then try_next() until it returns nothing.
  std::thread waiter([&] {
    while (taken < kRequests && Clock::now() < until) {
      if (const auto completion = queue.next(20ms)) take(*completion);
    }
  });
  std::thread watcher([&] {
    while (taken < kRequests && Clock::now() < until) {
#ifdef _WIN32
      ::WaitForSingleObject(queue.native_handle(), 20);
#else
      pollfd fd{queue.native_handle(), POLLIN, 0};
      ::poll(&fd, 1, 20);
#endif
      while (const auto completion = queue.try_next()) take(*completion);
    }
  });
  std::vector<std::thread> submitters;
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < kPerThread; ++i) {
        const std::uint64_t tag = t * kPerThread + i;
        (void)pool.submit(request_with_url(std::to_string(tag)), 30s, queue, tag);
      }
    });
  }
  for (std::thread& submitter : submitters) submitter.join();
  waiter.join();
  watcher.join();

  EXPECT_EQ(taken, kRequests);
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(kRequests));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_FALSE(handle_ready(queue));
}

#ifndef _WIN32
TEST(CompletionQueue, CreateFailsWithTheSystemsReasonWhenOutOfDescriptors) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto created = CompletionQueue::create();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), "eventfd: Too many open files");
}
#endif

}  // namespace
