/*
 * Starts a program through launch() with each standard stream set to a pipe, a file or nothing,
 * then passes the parent's pipe ends to the WorkerPipes base through attach() so its readers
 * collect the output. The process is reaped in one of two ways: finish() waits up to a deadline
 * and then kills, and the destructor kills at once. finish() sets pid_ to -1, so a later
 * destructor skips the kill. running() only peeks at an exit, leaving it for finish() to collect
 * together with its status and resource usage.
 */
#include "support/worker_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "launch/launch.hpp"
#include "support/leak_check_off.hpp"
#include "support/sanitized.hpp"

namespace kiln::testing {

namespace {

// errno is read when the message is built, inside this call.
void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

std::string default_worker_path() {
  return KILN_WORKER_PATH;
}

WorkerProcess::WorkerProcess(WorkerOptions options) {
  using pictor_kiln::detail::StreamSetup;
  using pictor_kiln::detail::UniqueFd;
  if (options.executable.empty()) options.executable = default_worker_path();
  // Files the worker uses instead of a pipe; it has its own copies once
  // started.
  const auto open_file = [](const std::string& path, int flags) {
    UniqueFd file(::open(path.c_str(), flags | O_CLOEXEC, 0600));
    if (!file.is_open()) fail(("open " + path).c_str());
    return file;
  };
  constexpr int kWriteFlags = O_WRONLY | O_CREAT | O_TRUNC;
  std::array<UniqueFd, 3> files;
  if (!options.stdin_file.empty()) files[0] = open_file(options.stdin_file, O_RDONLY);
  if (!options.stdout_file.empty()) files[1] = open_file(options.stdout_file, kWriteFlags);
  if (!options.stderr_file.empty()) files[2] = open_file(options.stderr_file, kWriteFlags);
  // Checked after stderr_file, so discard_stderr wins when both are set.
  if (options.discard_stderr) files[2] = open_file("/dev/null", O_WRONLY);
  // A closed stream takes precedence over a file, and a file over a pipe; only a pipe carries the
  // non-blocking flag, so nonblocking_* has no effect when a file is given.
  const auto stream = [](bool closed, bool nonblocking, const UniqueFd& file) {
    if (closed) return StreamSetup::none();
    if (file.is_open()) return StreamSetup::to(file.get());
    StreamSetup pipe = StreamSetup::pipe();
    pipe.child_end_non_blocking = nonblocking;
    return pipe;
  };
  pictor_kiln::detail::LaunchRequest request;
  request.program = options.executable;
  request.arguments = options.arguments;
  request.streams = {stream(options.close_stdin, options.nonblocking_stdin, files[0]),
                     stream(options.close_stdout, options.nonblocking_stdout, files[1]),
                     stream(options.close_stderr, options.nonblocking_stderr, files[2])};
  request.file_size_limit = options.file_size_limit;
  if (options.strictest_confinement) {
    pictor_kiln::Confinement& confinement = request.confinement;
    confinement.mode = pictor_kiln::Confinement::Mode::Strict;
    // A sanitized worker reserves terabytes for its shadow memory.
    if (!kSanitized) confinement.memory_limit = std::uint64_t{1} << 30;
    confinement.max_open_files = 64;
    // 16 << 20 bytes is 16 MiB.
    confinement.max_file_size = std::uint64_t{16} << 20;
    // The worker's threads count too; root's processes never do.
    if (::geteuid() != 0) confinement.max_processes = 64;
  }
  // LeakCheckOff is held only around launch(), and only for strictly confined runs.
  std::optional<LeakCheckOff> no_leak_check;
  if (options.strictest_confinement) no_leak_check.emplace();
  auto launched = pictor_kiln::detail::launch(request);
  no_leak_check.reset();
  if (!launched) {
    const auto& failure = launched.error();
    throw std::runtime_error(
        "cannot start " + options.executable + ": " + failure.step + ": " +
        (failure.reason.empty() ? std::strerror(failure.code) : failure.reason));
  }
  // Members are destroyed after the destructor body, so this folder outlives the kill and reap
  // there.
  private_tmp_ =
      std::make_unique<pictor_kiln::detail::PrivateFolder>(std::move(launched.value().private_tmp));
  auto& ends = launched.value().ends;
  pid_ = launched.value().pid;
  attach(ends[0].release(), ends[1].release(), ends[2].release(), options.hold_stdout,
         options.hold_stderr);
}

WorkerProcess::~WorkerProcess() {
  // No grace period: SIGKILL, then a blocking waitpid so no zombie is left.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  close_stdin();
}

std::optional<std::uint64_t> WorkerProcess::memory_kib(std::string_view field) const {
  if (pid_ <= 0) return std::nullopt;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmRSS:\t    1234 kB"
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      // stoull skips the tab and spaces and stops at " kB": "VmRSS:\t    1234 kB" gives 1234. The
      // colon check keeps a field like "Vm" from matching the "VmRSS" line.
      return std::stoull(line.substr(field.size() + 1));
    }
  }
  return std::nullopt;  // gone, or a zombie that no longer has memory
}

bool WorkerProcess::running() const {
  // With WNOHANG, si_pid stays 0 while the child has not exited; a failed waitid, as after
  // finish() sets pid_ to -1, reports not running.
  siginfo_t info{};
  // WNOWAIT: the exit stays to be collected by finish().
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

WorkerExit WorkerProcess::finish(std::chrono::milliseconds timeout) {
  close_stdin();
  WorkerExit exit;
  int status = 0;
  rusage usage{};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // wait4 has no timeout, so it is polled without blocking every 2 ms.
    const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::wait4(pid_, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pid_ = -1;
  exit.max_rss_kib = usage.ru_maxrss;
  // When neither macro matches, exit_status stays -1 and signal stays 0.
  if (WIFEXITED(status)) exit.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  // The pipes reach end of input once the worker (and anything it started)
  // is gone.
  exit.out = all_stdout();
  exit.err = all_stderr();
  return exit;
}

}  // namespace kiln::testing
