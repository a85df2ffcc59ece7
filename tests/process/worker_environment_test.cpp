// The worker in an environment that works against it: a system that refuses
// its threads, standard streams handed over in non-blocking mode, a limit on
// the size of the file its output goes to.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/worker_process.hpp"

namespace kiln::testing {
namespace {

const std::string kRefusedDiagnostic =
    "\nOS can't spawn worker thread: Resource temporarily unavailable\n";

std::size_t count_lines_starting(const WorkerExit& exit, std::string_view prefix) {
  const auto lines = exit.err_lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

// The worker's blocking threads, by the name they give themselves, from /proc.
std::size_t blocking_threads(pid_t pid) {
  const std::string tasks_path = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(tasks_path.c_str());
  if (tasks == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(tasks_path + "/" + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    count += name == "kiln-blocking";
  }
  ::closedir(tasks);
  return count;
}

// Waits until the worker has `n` blocking threads; false after a generous time.
bool await_blocking_threads(const WorkerProcess& worker, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (blocking_threads(worker.pid()) != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

WorkerOptions refusing(const char* start) {
  WorkerOptions options;
  options.executable = KILN_THREAD_REFUSAL_CHILD;
  options.arguments = {start};
  return options;
}

// A run-time worker refused while the run time is built: nothing has been
// logged and no renderer exists yet.
TEST(ThreadRefused, WhileBuildingTheRunTimeStopsBeforeTheFirstLogLine) {
  WorkerProcess worker(refusing("worker"));
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_status, 101);
  EXPECT_EQ(exit.out, "");
  EXPECT_TRUE(contains(exit.err, kRefusedDiagnostic)) << exit.err;
  EXPECT_EQ(count_lines_starting(exit, "[pictor-kiln]"), 0u) << exit.err;
}

// The blocking thread for the first read refused: the same stop, from inside
// the main task, which unwinds and releases the renderer.
TEST(ThreadRefused, ForTheFirstReadStopsAndReleasesTheRenderer) {
  WorkerProcess worker(refusing("first-blocking"));
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_status, 101);
  EXPECT_EQ(exit.out, std::string(kConstructorLine) + std::string(kDestructorLine));
  EXPECT_TRUE(contains(exit.err, std::string(kWaiting) + "\nthread 'main' stopped at "))
      << exit.err;
  EXPECT_TRUE(contains(exit.err, kRefusedDiagnostic)) << exit.err;
  EXPECT_FALSE(contains(exit.err, "Error: ")) << exit.err;
}

// While serving: the blocking thread ends after staying idle while the main
// thread is held up writing a long log line to a parent that does not read
// it; the reply then needs a new thread, which is refused.
TEST(ThreadRefused, WhileServingStopsAndReleasesTheRenderer) {
  WorkerOptions options = refusing("later-blocking");
  options.hold_stderr = true;
  WorkerProcess worker(options);
  const std::string url(256 * 1024, 'u');  // a log line far larger than the pipe
  ASSERT_TRUE(await_blocking_threads(worker, 1)) << "the first read never started";
  ASSERT_TRUE(worker.write_packet("\x0A\x80\x80\x10" + url));
  ASSERT_TRUE(await_blocking_threads(worker, 0)) << "the idle blocking thread never ended";
  worker.resume_readers();
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_status, 101);
  EXPECT_EQ(exit.out, std::string(kConstructorLine) + std::string(kDestructorLine));
  EXPECT_EQ(count_lines_starting(exit, "[pictor-kiln] Handling request"), 1u);
  EXPECT_TRUE(contains(exit.err, kRefusedDiagnostic)) << exit.err.substr(0, 300);
}

struct NonBlockingCase {
  const char* name;
  bool stdin_nonblocking;
  bool stdout_nonblocking;
  bool stderr_nonblocking;
};

void PrintTo(const NonBlockingCase& c, std::ostream* out) {
  *out << c.name;
}

class NonBlockingStreams : public ::testing::TestWithParam<NonBlockingCase> {};

// The parent hands over non-blocking descriptors, sends its requests 300 ms
// late and leaves its pipes unread until the replies (96 KB) or the log
// (about 900 KB) have filled them, and 300 ms more. The worker waits for the
// parent throughout and serves as it always does.
TEST_P(NonBlockingStreams, WorkerWaitsForTheParentAndServesEveryRequest) {
  std::signal(SIGPIPE, SIG_IGN);           // a worker that gave up must not end this test
  constexpr std::size_t kRequests = 8000;  // their 64,000 bytes fit in the input pipe
  const NonBlockingCase& c = GetParam();
  WorkerOptions options;
  options.nonblocking_stdin = c.stdin_nonblocking;
  options.nonblocking_stdout = options.hold_stdout = c.stdout_nonblocking;
  options.nonblocking_stderr = options.hold_stderr = c.stderr_nonblocking;
  WorkerProcess worker(options);

  std::string requests;
  for (std::size_t i = 0; i < kRequests; ++i) requests += packet("");
  std::thread parent([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    worker.write(requests);
    worker.close_stdin();
  });
  if (c.stdout_nonblocking || c.stderr_nonblocking) {
    // A pipe holds 64 KiB, less what the page-sized pieces leave unused.
    // With both held, the log fills its pipe first.
    constexpr std::size_t kFull = 60'000;
    const auto full = [&] {
      return (c.stdout_nonblocking && worker.unread_stdout() >= kFull) ||
             (c.stderr_nonblocking && worker.unread_stderr() >= kFull);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!full() && worker.running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(worker.running()) << "the worker gave up on a full pipe";
  }
  worker.resume_readers();
  parent.join();

  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_status, 1);
  EXPECT_TRUE(exit.out ==
              std::string(kConstructorLine) + replies(kRequests) + std::string(kDestructorLine))
      << exit.out.size() << " bytes on stdout";
  EXPECT_EQ(count_lines_starting(exit, "[pictor-kiln] Handling request"), kRequests);
  ASSERT_FALSE(exit.err_lines().empty());
  EXPECT_EQ(exit.err_lines().back(), kEndOfInput);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, NonBlockingStreams,
                         ::testing::Values(NonBlockingCase{"Stdin", true, false, false},
                                           NonBlockingCase{"Stdout", false, true, false},
                                           NonBlockingCase{"Stderr", false, false, true},
                                           NonBlockingCase{"AllThree", true, true, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// Standard output goes to a file that reaches the size limit in the middle of
// the third reply: the write fails like any other, and the worker ends
// through its ordinary path.
TEST(FileSizeLimit, ReachedOnStdoutEndsWithFileTooLarge) {
  const std::string path =
      ::testing::TempDir() + "/kiln-file-size-" + std::to_string(::getpid()) + ".out";
  const std::string fits = std::string(kConstructorLine) + replies(2) + kReplyPacket.substr(0, 5);
  WorkerOptions options;
  options.stdout_file = path;
  options.file_size_limit = fits.size();
  WorkerProcess worker(options);
  ASSERT_TRUE(worker.write(packet("") + packet("") + packet("")));
  const WorkerExit exit = worker.finish();
  std::ifstream file(path, std::ios::binary);
  const std::string out(std::istreambuf_iterator<char>(file), {});
  ::unlink(path.c_str());

  EXPECT_EQ(exit.signal, 0);
  EXPECT_EQ(exit.exit_status, 1);
  EXPECT_EQ(out, fits);
  EXPECT_EQ(count_lines_starting(exit, "[pictor-kiln] Handling request"), 3u);
  ASSERT_FALSE(exit.err_lines().empty());
  EXPECT_EQ(exit.err_lines().back(),
            "Error: IO(Os { code: 27, kind: FileTooLarge, message: \"File too large\" })");
}

}  // namespace
}  // namespace kiln::testing
