// Whatever a worker writes on its standard error, its parent's memory stays
// bounded: over-long lines reach the callback cut and marked, an error
// carries a bounded tail of them, and a worker that floods its standard
// error without a line feed neither grows the pool, the Worker nor kiln-send,
// nor stops answering.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/log_lines.hpp"
#include "fake_worker_logs.hpp"
#include "pictor_kiln/protocol/packet.hpp"
#include "pictor_kiln/worker.hpp"
#include "pictor_kiln/worker_pool.hpp"
#include "pool_fixtures.hpp"
#include "programs.hpp"
#include "run_program.hpp"
#include "scoped_variable.hpp"

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "support/worker_process.hpp"
#endif

namespace {

using namespace std::chrono_literals;
using client_test::fake_pool;
using client_test::kLongLineBytes;
using client_test::kLongLinePrefix;
using client_test::kLongLineUnit;
using client_test::request_with_url;
using client_test::ScopedVariable;
using pictor_kiln::detail::LogLines;

constexpr std::size_t kCap = LogLines::kMaxLineBytes;

// The "long" line of the echo worker as it arrives: cut before the U+20AC
// that the cap would split (after its 20-byte prefix, one straddles it).
std::string cut_long_line() {
  std::string line(kLongLinePrefix);
  while (line.size() + kLongLineUnit.size() <= kCap) line += kLongLineUnit;
  const std::size_t kept = line.size();
  return line + " [... " + std::to_string(kLongLineBytes - kept) + " bytes cut]";
}

// The lines an error carries after a run of "long" requests: several cut
// lines, no more bytes than kept lines may hold, the newest line last.
void expect_bounded_tail(const std::vector<std::string>& lines) {
  std::size_t bytes = 0;
  std::size_t long_lines = 0;
  for (const std::string& line : lines) {
    bytes += line.size();
    if (line.starts_with(kLongLinePrefix)) {
      ++long_lines;
      EXPECT_EQ(line, cut_long_line());
    }
  }
  EXPECT_LE(bytes, LogLines::kMaxKeptBytes);
  // As many cut lines as fit; the short lines between them fit as well.
  EXPECT_EQ(long_lines, LogLines::kMaxKeptBytes / cut_long_line().size());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("[pictor-kiln] Handling request")) << lines.back();
}

// Log lines from the pool's threads, and a wait for one of them.
class LineLog {
 public:
  auto sink() {
    return [this](std::size_t, std::string_view line) {
      {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
      }
      changed_.notify_all();
    };
  }
  bool wait_for(std::string_view line, std::chrono::seconds patience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] {
      for (const std::string& seen : lines_) {
        if (seen == line) return true;
      }
      return false;
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

TEST(LogBounds, PoolCutsLongLinesAndAnErrorCarriesABoundedTail) {
  LineLog log;
  pictor_kiln::PoolOptions options = fake_pool("echo");
  options.on_log_line = log.sink();
  options.kept_log_lines = 100;  // the bytes bound, not the count, applies
  options.retries = 0;
  pictor_kiln::WorkerPool pool(options);
  for (int i = 0; i < 6; ++i)
    client_test::expect_echo(pool.submit(request_with_url("long"), 20s), "long");
  const pictor_kiln::RequestResult died = pool.submit(request_with_url("die"), 20s).get();
  ASSERT_FALSE(died.ok());
  expect_bounded_tail(died.error().last_log_lines);

  std::size_t long_lines = 0;
  for (const std::string& line : log.lines()) {
    if (!line.starts_with(kLongLinePrefix)) continue;
    ++long_lines;
    EXPECT_EQ(line, cut_long_line());
  }
  EXPECT_EQ(long_lines, 6u);
}

TEST(LogBounds, WorkerCutsLongLinesAndAnErrorCarriesABoundedTail) {
  std::vector<std::string> seen;
  pictor_kiln::WorkerOptions options = client_test::fake_worker("echo", 20s);
  options.kept_log_lines = 100;
  options.on_log_line = [&seen](std::string_view line) { seen.emplace_back(line); };
  pictor_kiln::Worker worker(options);
  ASSERT_TRUE(worker.start().ok());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(worker.send(request_with_url("long")).ok());
  const auto died = worker.send(request_with_url("die"));
  ASSERT_FALSE(died.ok());
  expect_bounded_tail(died.error().last_log_lines);
  std::size_t long_lines = 0;
  for (const std::string& line : seen) {
    if (line.starts_with(kLongLinePrefix)) ++long_lines;
  }
  EXPECT_EQ(long_lines, 6u);
}

TEST(LogBounds, KilnSendForwardsLongLinesCutAndItsErrorObjectIsBounded) {
  const ScopedVariable mode("KILN_FAKE_MODE", "echo");
  std::vector<std::string> arguments = {
      "--worker", client_test::fake_worker_program(), "--workers", "1", "--retries", "0"};
  for (int i = 0; i < 6; ++i) arguments.push_back(R"({"url": "long"})");
  arguments.push_back(R"({"url": "die"})");
  const client_test::ProgramRun run =
      client_test::run_program(client_test::kiln_send_program(), arguments);
  EXPECT_EQ(run.status, pictor_kiln::ExitStatus::exited(1)) << run.err.substr(0, 1000);

  // The error object is the last line; it holds the kept lines as JSON
  // strings, which the cut lines' UTF-8 passes into unchanged.
  const std::size_t error_at = run.out.find(R"({"error":{"request":7)");
  ASSERT_NE(error_at, std::string::npos) << run.out.substr(0, 1000);
  const std::string error = run.out.substr(error_at);
  EXPECT_LT(error.size(), LogLines::kMaxKeptBytes + 4096);
  EXPECT_NE(error.find("\"" + cut_long_line() + "\""), std::string::npos);

  std::size_t forwarded = 0;
  for (std::size_t at = run.err.find(cut_long_line()); at != std::string::npos;
       at = run.err.find(cut_long_line(), at + 1)) {
    ++forwarded;
  }
  EXPECT_EQ(forwarded, 6u);
}

#ifdef __linux__

using client_test::kFloodBytes;
using client_test::kFloodDoneLine;

// The flood of flood-no-newline as it arrives.
std::string cut_flood_line() {
  return std::string(kCap, 'x') + " [... " + std::to_string(kFloodBytes - kCap) + " bytes cut]";
}

// What a flood may grow its parent by: far less than the flood itself.
constexpr std::uint64_t kGrowthBoundKib = 64 * 1024;
static_assert(kFloodBytes / 1024 > 3 * kGrowthBoundKib);

// A size field of /proc/self/status, in KiB ("VmRSS", "VmHWM").
std::uint64_t own_memory_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1));
    }
  }
  return 0;
}

// How far this process's resident size has risen, at its peak, since the
// object was made. Earlier tests' peaks do not count: the peak is reset.
class PeakGrowth {
 public:
  PeakGrowth() {
    // "5" resets the peak to the current size (Linux 4.0 and later).
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    reset_ = fd >= 0 && ::write(fd, "5", 1) == 1;
    if (fd >= 0) ::close(fd);
    start_kib_ = own_memory_kib("VmRSS");
  }
  bool measurable() const { return reset_; }
  std::uint64_t kib() const {
    const std::uint64_t peak = own_memory_kib("VmHWM");
    return peak > start_kib_ ? peak - start_kib_ : 0;
  }

 private:
  bool reset_ = false;
  std::uint64_t start_kib_ = 0;
};

TEST(LogBounds, PoolStaysSmallWhileItsWorkerFloodsStandardErrorWithoutALineFeed) {
  LineLog log;
  pictor_kiln::PoolOptions options = fake_pool("flood-no-newline");
  options.on_log_line = log.sink();
  const PeakGrowth growth;
  if (!growth.measurable()) GTEST_SKIP() << "this system cannot reset a process's peak size";
  {
    pictor_kiln::WorkerPool pool(options);
    std::vector<pictor_kiln::Ticket> tickets;
    for (int i = 0; i < 3; ++i) tickets.push_back(pool.submit(request_with_url("during"), 30s));
    for (const pictor_kiln::Ticket& ticket : tickets) {
      const pictor_kiln::RequestResult outcome = ticket.get();
      EXPECT_TRUE(outcome.ok()) << outcome.error().text();
    }
    ASSERT_TRUE(log.wait_for(kFloodDoneLine, 30s));
    EXPECT_LT(growth.kib(), kGrowthBoundKib);
  }
  const std::vector<std::string> lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), cut_flood_line());
}

TEST(LogBounds, WorkerStaysSmallWhileItFloodsStandardErrorWithoutALineFeed) {
  std::vector<std::string> seen;
  pictor_kiln::WorkerOptions options = client_test::fake_worker("flood-no-newline", 30s);
  options.on_log_line = [&seen](std::string_view line) { seen.emplace_back(line); };
  const PeakGrowth growth;
  if (!growth.measurable()) GTEST_SKIP() << "this system cannot reset a process's peak size";
  pictor_kiln::Worker worker(options);
  ASSERT_TRUE(worker.start().ok());
  for (int i = 0; i < 3; ++i) {
    const auto reply = worker.send(request_with_url("during"));
    EXPECT_TRUE(reply.ok()) << reply.error().text();
  }
  // The worker ends its flood before it ends.
  const auto end = worker.finish();
  ASSERT_TRUE(end.ok()) << end.error().text();
  EXPECT_LT(growth.kib(), kGrowthBoundKib);
  EXPECT_EQ(seen, (std::vector<std::string>{cut_flood_line(), std::string(kFloodDoneLine),
                                            std::string(kiln::kEndOfInputLine)}));
}

// kiln-send's peak resident size in KiB, taken while it still runs: once it
// has answered three requests from the fake worker in `mode`, and for
// flood-no-newline once the flood is through. Its standard error goes to
// `err`.
std::uint64_t kiln_send_peak_kib(const char* mode, std::string& err) {
  const ScopedVariable mode_variable("KILN_FAKE_MODE", mode);
  kiln::testing::WorkerOptions options;
  options.executable = client_test::kiln_send_program();
  options.arguments = {"--worker", client_test::fake_worker_program(), "--workers", "1", "-"};
  kiln::testing::WorkerProcess kiln_send(options);
  EXPECT_TRUE(kiln_send.write("{}\n{}\n{}\n"));
  const std::string reply = R"({"report":{"item":{"payload":""},"payload":""}})"
                            "\n";
  EXPECT_EQ(kiln_send.wait_stdout(3 * reply.size(), 30s), reply + reply + reply);
  if (std::string_view(mode) == "flood-no-newline") {
    const std::string flood_end = std::string(kFloodDoneLine) + "\n";
    EXPECT_NE(kiln_send.wait_stderr_contains(flood_end, 30s).find(flood_end), std::string::npos);
  }
  const std::uint64_t peak_kib = kiln_send.memory_kib("VmHWM").value_or(0);
  const kiln::testing::WorkerExit exit = kiln_send.finish();
  EXPECT_EQ(exit.exit_status, 0) << mode;
  err = exit.err;
  return peak_kib;
}

TEST(LogBounds, KilnSendStaysSmallWhileItsWorkerFloodsStandardErrorWithoutALineFeed) {
  // The same run with a quiet worker is the reference: a sanitizer's
  // overhead is in both.
  std::string err;
  const std::uint64_t quiet_kib = kiln_send_peak_kib("serve", err);
  const std::uint64_t flooded_kib = kiln_send_peak_kib("flood-no-newline", err);
  ASSERT_GT(quiet_kib, 0u);
  EXPECT_LT(flooded_kib, quiet_kib + kGrowthBoundKib);
  const std::string expected = cut_flood_line() + "\n" + std::string(kFloodDoneLine) + "\n";
  EXPECT_NE(err.find(expected), std::string::npos) << err.substr(0, 200);
}

#endif  // __linux__

}  // namespace
