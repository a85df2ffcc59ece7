/*
 * Runs a worker executable as a child with three pipes and drives it from the benchmark. spawn()
 * launches it and hands the pipe ends to the constructor, which at once starts a thread that reads
 * standard error into a bounded tail. Callers then write requests and read or expect replies over
 * blocking stdin and stdout. They end with either finish(), which closes stdin, collects the
 * remaining stdout, reaps the child with its resource usage and checks how it ended, or fail(),
 * which kills and reaps it and appends the stderr tail to a message. The reaped_ flag, shared by
 * finish(), fail() and the destructor, keeps the child from being signalled after it is waited
 * for.
 */
#include "worker_child.hpp"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

#include "launch/launch.hpp"
#include "request_packets.hpp"

namespace kiln::bench {
namespace {

// The stderr tail keeps at least this many of the latest bytes, and fail() reports at most this
// many.
constexpr std::size_t kStderrTailBytes = 4096;

std::string os_failure(std::string_view step, int code) {
  return std::string(step) + ": " + ::strerror(code);
}

// `bytes` as a quoted one-line text, with \xNN for anything not printable.
std::string quoted(std::string_view bytes) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Printable ASCII passes through except the quote and backslash, which are escaped so the
    // quoting stays unambiguous; a newline becomes \x0a.
    if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out + "\"";
}

// Resetting to -1 makes a second call, such as finish() followed by the destructor, do nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<std::unique_ptr<WorkerChild>, std::string> WorkerChild::spawn(const std::string& program) {
  // Started as the client starts its workers.
  pictor_kiln::detail::LaunchRequest request;
  request.program = program;
  auto launched = pictor_kiln::detail::launch(request);
  if (!launched) {
    const auto& failure = launched.error();
    return Err{os_failure("cannot start " + program + ": " + failure.step, failure.code)};
  }
  auto& ends = launched.value().ends;
  // release() takes each descriptor from its owner so that this object alone closes it; ends[0],
  // [1] and [2] become in, out and err.
  return std::unique_ptr<WorkerChild>(new WorkerChild(launched.value().pid, ends[0].release(),
                                                      ends[1].release(), ends[2].release()));
}

WorkerChild::WorkerChild(pid_t pid, int in, int out, int err)
    : pid_(pid), stdin_fd_(in), stdout_fd_(out), stderr_fd_(err) {
  // The drain starts before anything is written, so a worker that logs heavily never blocks on a
  // full stderr pipe.
  stderr_drain_ = std::thread([this] { drain_stderr(); });
}

WorkerChild::~WorkerChild() {
  // Closing stdin first lets a reading worker see end of input. The reap comes before the join, so
  // the drain's read reaches end of file once the worker is gone rather than waiting on a live
  // one.
  close_fd(stdin_fd_);
  kill_and_reap();
  join_drain();
  close_fd(stdout_fd_);
}

void WorkerChild::drain_stderr() {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(stderr_fd_, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    stderr_tail_.append(buffer.data(), static_cast<std::size_t>(got));
    // The tail is trimmed only past twice the limit and back down to the limit, so erase runs
    // rarely: at 8193 bytes it drops 4097 and keeps the last 4096.
    if (stderr_tail_.size() > 2 * kStderrTailBytes) {
      stderr_tail_.erase(0, stderr_tail_.size() - kStderrTailBytes);
    }
  }
}

void WorkerChild::join_drain() {
  if (stderr_drain_.joinable()) stderr_drain_.join();
  close_fd(stderr_fd_);
}

void WorkerChild::kill_and_reap() {
  // After finish() or an earlier call has reaped the child, nothing is signalled or waited for.
  if (reaped_) return;
  // Only a child not yet reaped is signalled: its pid cannot have been reused.
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

Result<void, std::string> WorkerChild::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // A pipe write can take fewer bytes than asked when the worker is slow to read, so the loop
    // continues from where it stopped.
    const ssize_t put = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return Err{os_failure("writing to the worker's stdin", errno)};
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return Ok{};
}

Result<void, std::string> WorkerChild::read(std::span<char> into) {
  while (!into.empty()) {
    const ssize_t got = ::read(stdout_fd_, into.data(), into.size());
    // Zero means the worker closed stdout before the span filled, which is an error for a caller
    // expecting a fixed count.
    if (got == 0) return Err{std::string("the worker's stdout ended early")};
    if (got < 0) {
      if (errno == EINTR) continue;
      return Err{os_failure("reading the worker's stdout", errno)};
    }
    into = into.subspan(static_cast<std::size_t>(got));
  }
  return Ok{};
}

Result<std::size_t, std::string> WorkerChild::read_some(std::span<char> into) {
  for (;;) {
    const ssize_t got = ::read(stdout_fd_, into.data(), into.size());
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) return Err{std::string("the worker's stdout ended early")};
    // The loop repeats only to retry after EINTR.
    if (errno != EINTR) return Err{os_failure("reading the worker's stdout", errno)};
  }
}

Result<void, std::string> WorkerChild::expect(std::string_view expected) {
  std::array<char, 256> small;
  std::vector<char> large;
  // Expectations up to 256 bytes use the stack array, and longer ones switch to a heap buffer of
  // exactly their size.
  std::span<char> buffer(small.data(), expected.size());
  if (expected.size() > small.size()) {
    large.resize(expected.size());
    buffer = large;
  }
  if (auto got = read(buffer); !got) return got;
  // read() filled the whole span, so comparing expected.size() bytes is exact.
  if (std::memcmp(buffer.data(), expected.data(), expected.size()) != 0) {
    return Err{"unexpected bytes on the worker's stdout: " +
               quoted({buffer.data(), buffer.size()}) + ", expected " + quoted(expected)};
  }
  return Ok{};
}

Result<void, std::string> WorkerChild::round_trip(std::string_view request_packet) {
  if (auto sent = write(request_packet); !sent) return sent;
  return expect(kReplyPacket);
}

Result<WorkerEnd, std::string> WorkerChild::finish() {
  // Closing stdin tells the worker its input has ended, and the loop below then takes everything
  // it writes until it closes stdout.
  close_fd(stdin_fd_);
  std::string rest;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t got = ::read(stdout_fd_, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Err{os_failure("reading the worker's stdout", errno)};
    if (got == 0) break;
    rest.append(buffer.data(), static_cast<std::size_t>(got));
  }
  WorkerEnd end;
  int status = 0;
  pid_t waited = -1;
  do {
    // wait4 both reaps the child and fills end.usage with its lifetime user and system time and
    // peak RSS.
    waited = ::wait4(pid_, &status, 0, &end.usage);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid_) return Err{os_failure("waiting for the worker", errno)};
  // The flag is set before the checks below, so a fail() after a failed check does not signal a
  // pid that was already reaped.
  reaped_ = true;
  join_drain();
  // The checks run in order (trailing output, then a signal, then the exit status), so the first
  // mismatch is the one reported.
  if (rest != kDestructorLine) {
    return Err{"the worker's stdout ended with " + quoted(rest) + ", not the destructor line"};
  }
  if (!WIFEXITED(status)) {
    return Err{"the worker was killed by signal " + std::to_string(WTERMSIG(status))};
  }
  end.exit_status = WEXITSTATUS(status);
  if (end.exit_status != 1) {
    return Err{"the worker exited with status " + std::to_string(end.exit_status) +
               " at the end of its input, not 1"};
  }
  return end;
}

std::string WorkerChild::fail(std::string_view what) {
  // Standard input stays open: a writer thread may still be using it. Once
  // the worker is gone, that thread's writes fail and it ends.
  kill_and_reap();
  join_drain();
  // The tail is read only after join_drain(), when the drain thread can no longer append to it.
  std::string report(what);
  if (!stderr_tail_.empty()) {
    std::string_view tail = stderr_tail_;
    // The tail can hold up to twice the limit, so it is cut to its last kStderrTailBytes.
    if (tail.size() > kStderrTailBytes) tail.remove_prefix(tail.size() - kStderrTailBytes);
    report += "\nthe worker's last stderr output:\n";
    report += tail;
  }
  return report;
}

}  // namespace kiln::bench
