// The worker under hostile or failing parents: a writer that stalls inside a
// packet, lengths the worker cannot or should not back with memory, a long
// pipelined run whose memory must stay flat, and a run under valgrind.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/sanitized.hpp"
#include "support/worker_process.hpp"

namespace kiln::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitized = true;
#else
constexpr bool kAddressSanitized = false;
#endif
#else
constexpr bool kAddressSanitized = false;
#endif

// Far below any body the worker could be accused of holding (16 GiB), far
// above what the worker needs, sanitizer shadow memory included.
constexpr std::uint64_t kSmallResidentKib = 256 * 1024;

std::string session_stdout(std::size_t n) {
  return std::string(kConstructorLine) + replies(n) + std::string(kDestructorLine);
}

// A request whose url is `url`: key 0x0A, varint length, bytes.
std::string request_with_url(const std::string& url) {
  std::string body = "\x0A";
  for (std::uint64_t n = url.size();; n >>= 7) {
    if (n < 0x80) {
      body += static_cast<char>(n);
      break;
    }
    body += static_cast<char>((n & 0x7F) | 0x80);
  }
  return body + url;
}

// Printable text that differs along its whole length, so a lost, doubled or
// misplaced chunk shows in the logged url.
std::string varied_url(std::size_t size) {
  std::string url(size, '\0');
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (std::size_t i = 0; i < size; ++i) url[i] = kAlphabet[(i * 7 + i / 4096) % 36];
  return url;
}

std::string handling_line(const std::string& url) {
  return "[pictor-kiln] Handling request: Request { url: \"" + url + "\", transformation: None }";
}

std::size_t count_lines_starting(const WorkerExit& exit, std::string_view prefix) {
  const auto lines = exit.err_lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

// The parent writes a 3 MiB request, far larger than the worker's 64 KiB
// input buffer (a body that large is read straight into place, as the bytes
// arrive), pausing inside the header, inside the first 64 KiB of the body,
// just past them and deep in the body. The worker must neither answer early
// nor lose its place.
TEST(FaultInjection, WriterStallingInsideAPacketGetsTheCorrectReply) {
  const std::string url = varied_url(3 * 1024 * 1024 + 5);
  const std::string stream = packet(request_with_url(url));
  const std::size_t stalls[] = {3, 8 + 100, 8 + 64 * 1024 + 1, 8 + 2 * 1024 * 1024 + 7};

  WorkerProcess worker;
  ASSERT_EQ(worker.wait_stdout(kConstructorLine.size()), kConstructorLine);
  std::size_t sent = 0;
  for (std::size_t stall : stalls) {
    ASSERT_TRUE(worker.write(std::string_view(stream).substr(sent, stall - sent)));
    sent = stall;
    // Nothing may come back while the packet is incomplete.
    EXPECT_EQ(worker.wait_stdout(kConstructorLine.size() + 1, std::chrono::milliseconds(100)),
              kConstructorLine)
        << "answered with " << sent << " of " << stream.size() << " bytes sent";
  }
  ASSERT_TRUE(worker.write(std::string_view(stream).substr(sent)));
  EXPECT_EQ(worker.wait_stdout(kConstructorLine.size() + kReplyPacket.size()),
            std::string(kConstructorLine) + kReplyPacket);

  // The stream is still in step: the next packet is read from its first byte.
  ASSERT_TRUE(worker.write_packet(request_with_url("after")));
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_status, 1);
  EXPECT_EQ(exit.out, session_stdout(2));
  const auto lines = exit.err_lines();
  ASSERT_EQ(lines.size(), 8u) << exit.err.substr(0, 2000);
  EXPECT_TRUE(lines[3] == handling_line(url)) << "the stalled request was logged differently";
  EXPECT_EQ(lines[5], handling_line("after"));
  EXPECT_EQ(lines[7], "Error: IO(Kind(UnexpectedEof))");
}

// A length that no address space can hold: the worker stops at once with a
// message naming the length, without touching memory for it.
TEST(FaultInjection, LengthBeyondTheAddressSpaceStopsWithoutTouchingMemory) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.write(header(std::uint64_t{1} << 62)));
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_status, 101);
  EXPECT_TRUE(contains(
      exit.err, "\nmemory allocation of 4611686018427387904 bytes for a request body failed\n"))
      << exit.err;
  EXPECT_EQ(exit.out, session_stdout(0));
  EXPECT_EQ(count_lines_starting(exit, "[pictor-kiln] Handling"), 0u);
  EXPECT_GT(exit.max_rss_kib, 0);
  EXPECT_LT(static_cast<std::uint64_t>(exit.max_rss_kib), kSmallResidentKib);
}

// 16 GiB announced, 1 MiB delivered, then the parent goes away. The body
// buffer is taken at its full length, but only the pages written cost
// memory; the end of input is reported as soon as it comes.
TEST(FaultInjection, HugeAnnouncedBodyCostsOnlyWhatArrives) {
  constexpr std::uint64_t kAnnounced = std::uint64_t{16} << 30;
  WorkerProcess worker;
  ASSERT_TRUE(worker.write(header(kAnnounced)));
  // The pipe holds 64 KiB, so once this write returns the worker has taken
  // most of it into the body buffer.
  ASSERT_TRUE(worker.write(std::string(1024 * 1024, 'x')));
  const auto peak = worker.memory_kib("VmHWM");
  ASSERT_TRUE(peak.has_value());
  EXPECT_LT(*peak, kSmallResidentKib);

  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_status, 1);
  EXPECT_EQ(exit.out, session_stdout(0));
  ASSERT_FALSE(exit.err_lines().empty());
  EXPECT_EQ(exit.err_lines().back(),
            "Error: IO(Custom { kind: UnexpectedEof, error: \"early eof\" })");
  EXPECT_LT(static_cast<std::uint64_t>(exit.max_rss_kib), kSmallResidentKib);
}

std::size_t pipelined_request_count() {
  if (const char* configured = std::getenv("KILN_PIPELINED_REQUESTS")) {
    return static_cast<std::size_t>(std::strtoull(configured, nullptr, 10));
  }
  return kSanitized ? 100'000 : 1'000'000;
}

// A parent that writes far ahead of the replies for a long time: every reply
// arrives, in order, and the worker's resident memory stops growing once it
// has warmed up (per-request memory is all given back). The count can be
// set with KILN_PIPELINED_REQUESTS.
TEST(FaultInjection, LongPipelinedRunAnswersEveryRequestInFlatMemory) {
  const std::size_t requests = pipelined_request_count();
  // url "a" and a transformation with one effect and rotation 90.0.
  const std::string one =
      packet(std::string("\x0A\x01"
                         "a"
                         "\x12\x07\x0A\x00\x1D\x00\x00\xB4\x42",
                         12));
  constexpr std::size_t kBatch = 4096;
  std::string batch;
  for (std::size_t i = 0; i < kBatch; ++i) batch += one;

  WorkerOptions options;
  options.discard_stderr = true;  // two log lines per request
  WorkerProcess worker(options);

  std::atomic<std::size_t> written{0};
  std::thread writer([&] {
    for (std::size_t done = 0; done < requests;) {
      const std::size_t n = std::min(kBatch, requests - done);
      if (!worker.write(std::string_view(batch).substr(0, n * one.size()))) return;
      done += n;
      written.store(done, std::memory_order_relaxed);
    }
  });

  // Resident size against progress, sampled while the run goes on.
  struct Sample {
    std::size_t written;
    std::uint64_t rss_kib;
  };
  std::vector<Sample> samples;
  while (written.load(std::memory_order_relaxed) < requests) {
    if (auto rss = worker.memory_kib("VmRSS")) {
      samples.push_back({written.load(std::memory_order_relaxed), *rss});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  writer.join();

  const std::string expected = session_stdout(requests);
  worker.wait_stdout(expected.size() - kDestructorLine.size(), std::chrono::seconds(120));
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_status, 1);
  ASSERT_EQ(exit.out.size(), expected.size());
  EXPECT_TRUE(exit.out == expected) << "replies missing, garbled or out of place";

  if (kAddressSanitized) return;  // quarantine grows on purpose; LeakSanitizer checks leaks
  // Warm-up: the first tenth of the run.
  std::vector<std::uint64_t> warm;
  for (const Sample& s : samples) {
    if (s.written >= requests / 10) warm.push_back(s.rss_kib);
  }
  ASSERT_GE(warm.size(), 5u) << "too few samples to judge";
  const auto [low, high] = std::minmax_element(warm.begin(), warm.end());
  // A leak of 8 bytes per request would add 7 MiB over the rest of the run.
  EXPECT_LE(*high - *low, 2048u) << "resident memory went from " << *low << " KiB to " << *high
                                 << " KiB over " << warm.size() << " samples";
}

// The whole session under valgrind's memcheck: no leak, no invalid access,
// no use of uninitialized memory, at the normal end of input.
TEST(FaultInjection, TenThousandRequestsUnderValgrindLeakNothing) {
  if (kSanitized) GTEST_SKIP() << "valgrind cannot run a sanitized worker";
#if defined(__clang__)
  // valgrind 3.19 gives up on the DWARF 5 forms clang 14 writes; the g++
  // build runs this test.
  GTEST_SKIP() << "valgrind cannot read this worker's debug information";
#endif
  if (::access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";

  constexpr std::size_t kRequests = 10'000;
  const std::string dir = ::testing::TempDir();
  const std::string base = dir + "/kiln-valgrind-" + std::to_string(::getpid());
  const std::string in_path = base + ".in", out_path = base + ".out", err_path = base + ".err",
                    log_path = base + ".log";
  {
    std::ofstream in(in_path, std::ios::binary);
    const std::string one = packet(request_with_url("memcheck"));
    for (std::size_t i = 0; i < kRequests; ++i) in << one;
  }

  WorkerOptions options;
  options.executable = "/usr/bin/valgrind";
  options.arguments = {"--leak-check=full",
                       "--show-leak-kinds=all",
                       "--errors-for-leak-kinds=definite,indirect,possible",
                       "--error-exitcode=99",
                       "--log-file=" + log_path,
                       default_worker_path()};
  options.stdin_file = in_path;
  options.stdout_file = out_path;
  options.stderr_file = err_path;
  WorkerProcess worker(options);
  const WorkerExit exit = worker.finish(std::chrono::minutes(10));

  auto slurp = [](const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  const std::string out = slurp(out_path), err = slurp(err_path), log = slurp(log_path);
  for (const std::string* path : {&in_path, &out_path, &err_path, &log_path})
    ::unlink(path->c_str());

  EXPECT_EQ(exit.exit_status, 1) << log;  // 99 when valgrind found errors
  EXPECT_TRUE(contains(log, "ERROR SUMMARY: 0 errors")) << log;
  EXPECT_TRUE(out == session_stdout(kRequests)) << out.size() << " bytes on stdout";
  EXPECT_TRUE(err.ends_with("\nError: IO(Kind(UnexpectedEof))\n"))
      << err.substr(err.size() - std::min<std::size_t>(err.size(), 200));
}

}  // namespace
}  // namespace kiln::testing
