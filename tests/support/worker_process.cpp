#include "support/worker_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "launch/launch.hpp"
#include "support/collected_output.hpp"
#include "support/leak_check_off.hpp"
#include "support/sanitized.hpp"

namespace kiln::testing {

namespace {

void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

std::string default_worker_path() {
  return KILN_WORKER_PATH;
}

// Reads one pipe into a string on a thread of its own until end of input or
// until told to stop.
struct WorkerProcess::Drain {
  // No descriptor (-1): a stream the worker was not given a pipe for, at
  // its end from the start.
  Drain(int descriptor, bool hold) : fd(descriptor), held(hold) {
    if (fd < 0) {
      output.end();
      return;
    }
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) fail("pipe2");
    thread = std::thread([this] { run(); });
  }
  ~Drain() { stop(); }

  void run() {
    char chunk[65536];
    {
      std::unique_lock lock(hold_mutex);
      released.wait(lock, [this] { return !held || stopping; });
    }
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(chunk, static_cast<std::size_t>(n));
    }
    output.end();
  }

  void resume() {
    std::lock_guard lock(hold_mutex);
    held = false;
    released.notify_all();
  }

  void stop() {
    {
      std::lock_guard lock(hold_mutex);
      stopping = true;
      released.notify_all();
    }
    if (thread.joinable()) {
      (void)!::write(stop_pipe[1], "x", 1);
      thread.join();
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
    for (int& end : stop_pipe) {
      if (end >= 0) ::close(end);
      end = -1;
    }
  }

  int fd;
  int stop_pipe[2] = {-1, -1};
  std::mutex hold_mutex;
  std::condition_variable released;
  bool held;
  bool stopping = false;
  CollectedOutput output;
  std::thread thread;
};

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
  if (options.discard_stderr) files[2] = open_file("/dev/null", O_WRONLY);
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
    confinement.max_file_size = std::uint64_t{16} << 20;
    // The worker's threads count too; root's processes never do.
    if (::geteuid() != 0) confinement.max_processes = 64;
  }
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
  private_tmp_ =
      std::make_unique<pictor_kiln::detail::PrivateFolder>(std::move(launched.value().private_tmp));
  auto& ends = launched.value().ends;
  pid_ = launched.value().pid;
  stdin_fd_ = ends[0].release();
  out_ = std::make_unique<Drain>(ends[1].release(), options.hold_stdout);
  err_ = std::make_unique<Drain>(ends[2].release(), options.hold_stderr);
}

WorkerProcess::~WorkerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  close_stdin();
}

bool WorkerProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void WorkerProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::string WorkerProcess::wait_stdout(std::size_t n, std::chrono::milliseconds timeout) {
  return out_->output.wait_for_size(n, timeout);
}

std::string WorkerProcess::wait_stderr_contains(std::string_view needle,
                                                std::chrono::milliseconds timeout) {
  return err_->output.wait_for_text(needle, timeout);
}

std::optional<std::uint64_t> WorkerProcess::memory_kib(std::string_view field) const {
  if (pid_ <= 0) return std::nullopt;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmRSS:\t    1234 kB"
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1));
    }
  }
  return std::nullopt;  // gone, or a zombie that no longer has memory
}

void WorkerProcess::resume_readers() {
  out_->resume();
  err_->resume();
}

namespace {
std::size_t unread_bytes(int fd) {
  int n = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
}
}  // namespace

std::size_t WorkerProcess::unread_stdout() const {
  return unread_bytes(out_->fd);
}
std::size_t WorkerProcess::unread_stderr() const {
  return unread_bytes(err_->fd);
}

bool WorkerProcess::running() const {
  siginfo_t info{};
  // WNOWAIT: the exit stays to be collected by finish().
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

void WorkerProcess::close_stdout_reader() {
  out_->stop();
}
void WorkerProcess::close_stderr_reader() {
  err_->stop();
}

WorkerExit WorkerProcess::finish(std::chrono::milliseconds timeout) {
  close_stdin();
  WorkerExit exit;
  int status = 0;
  rusage usage{};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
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
  if (WIFEXITED(status)) exit.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  // The pipes reach end of input once the worker (and anything it started)
  // is gone.
  exit.out = out_->output.wait_for_end(std::chrono::seconds(10));
  exit.err = err_->output.wait_for_end(std::chrono::seconds(10));
  return exit;
}

}  // namespace kiln::testing
