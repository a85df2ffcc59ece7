// What the pool's tests share: fake-worker pools, requests an echo worker
// answers with their own body, and a recorder of log lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pictor_kiln/pool_stats.hpp"
#include "pictor_kiln/worker.hpp"
#include "pictor_kiln/worker_pool.hpp"
#include "programs.hpp"

namespace client_test {

// The library's names every pool test uses: a test file says
// `using namespace client_test;` and has them with the helpers below.
using namespace std::chrono_literals;
using pictor_kiln::PoolOptions;
using pictor_kiln::PoolStats;
using pictor_kiln::Request;
using pictor_kiln::RequestResult;
using pictor_kiln::Ticket;
using pictor_kiln::WorkerErrorKind;
using pictor_kiln::WorkerPool;
using Clock = std::chrono::steady_clock;

// Time an outcome may take beyond its deadline: killing, reaping and reading
// the last log lines, on a loaded machine. Generous, yet well short of the
// waits a missed deadline would show (the 5 s of the next request's, the 30 s
// a left-behind child sleeps).
inline constexpr auto kMargin = 2s;

// Long enough for a loaded machine to have started and lost a worker: Wine
// takes some hundred milliseconds to start a process, and more under load.
#ifdef _WIN32
inline constexpr auto kStartRoom = 3s;
#else
inline constexpr auto kStartRoom = 1s;
#endif

inline Request request_with_url(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

inline PoolOptions fake_pool(std::string mode, std::size_t workers = 1) {
  PoolOptions options;
  options.command = {fake_worker_program(), std::move(mode)};
  options.workers = workers;
  options.restart_delay = 20ms;
  options.end_timeout = 500ms;
  return options;
}

// Options for one Worker on the fake worker in `mode`.
inline pictor_kiln::WorkerOptions fake_worker(std::string mode,
                                              std::chrono::milliseconds timeout = 10s) {
  pictor_kiln::WorkerOptions options;
  options.executable = fake_worker_program();
  options.arguments = {std::move(mode)};
  options.timeout = timeout;
  return options;
}

// Collects the log lines handed over from the pool's threads.
struct Recorder {
  std::mutex mutex;
  std::condition_variable added;
  std::vector<std::string> lines;
  auto sink() {
    return [this](std::size_t, std::string_view line) {
      {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
      }
      added.notify_all();
    };
  }
  std::vector<std::string> with_prefix(std::string_view prefix) {
    std::lock_guard lock(mutex);
    return with_prefix_locked(prefix);
  }
  // Waits until `count` lines start with `prefix` (e.g. the fake worker's
  // "[pictor-kiln] Handling request", once per request it holds); false
  // after `timeout`.
  bool wait_for(std::string_view prefix, std::size_t count,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    return added.wait_for(lock, timeout,
                          [&] { return with_prefix_locked(prefix).size() >= count; });
  }

 private:
  std::vector<std::string> with_prefix_locked(std::string_view prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
      if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
    }
    return found;
  }
};

// The fake worker's line for each request it takes in.
inline constexpr std::string_view kHandlingLine = "[pictor-kiln] Handling request";

// What an echo worker's reply to the request for `url` carries: the request's body.
inline std::string echo_of(const std::string& url) {
  return pictor_kiln::encode_request(request_with_url(url));
}

// What an echo worker's reply carries; "" for a reply that is no Notice.
inline std::string echoed(const pictor_kiln::Response& reply) {
  const auto* notice = std::get_if<pictor_kiln::Notice>(&reply.content);
  return notice ? notice->payload : std::string();
}

// Every reply from an echo worker carries the body of its own request.
inline void expect_echo(const Ticket& ticket, const std::string& url) {
  const pictor_kiln::RequestResult outcome = ticket.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error().text();
  EXPECT_EQ(echoed(outcome.value()), echo_of(url));
}

// Submits `count` requests for the URLs "<prefix>0", "<prefix>1"..., each
// with `time_limit`, in that order.
inline std::vector<Ticket> submit_numbered(WorkerPool& pool, const std::string& prefix, int count,
                                           std::chrono::milliseconds time_limit) {
  std::vector<Ticket> tickets;
  for (int i = 0; i < count; ++i) {
    tickets.push_back(pool.submit(request_with_url(prefix + std::to_string(i)), time_limit));
  }
  return tickets;
}

// Each ticket of submit_numbered() carries the echo of its own request.
inline void expect_numbered_echoes(const std::vector<Ticket>& tickets, const std::string& prefix) {
  for (std::size_t i = 0; i < tickets.size(); ++i) {
    expect_echo(tickets[i], prefix + std::to_string(i));
  }
}

}  // namespace client_test
