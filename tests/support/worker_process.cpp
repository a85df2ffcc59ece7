#include "support/worker_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/collected_output.hpp"

extern char** environ;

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
  Drain(int descriptor, bool hold) : fd(descriptor), held(hold) {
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
  if (options.executable.empty()) options.executable = default_worker_path();
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    fail("pipe2");
  }
  // Built before fork(): the child may only make async-signal-safe calls.
  std::vector<const char*> argv{options.executable.c_str()};
  for (const std::string& argument : options.arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  const int null_fd = options.discard_stderr ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  if (options.discard_stderr && null_fd < 0) fail("open /dev/null");
  const int file_fd =
      options.stdout_file.empty()
          ? -1
          : ::open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!options.stdout_file.empty() && file_fd < 0) fail("open stdout file");
  // The worker's ends are open files of their own, apart from ours.
  const bool nonblocking[3] = {options.nonblocking_stdin, options.nonblocking_stdout,
                               options.nonblocking_stderr};
  const int worker_ends[3] = {in[0], out[1], err[1]};
  for (int fd = 0; fd < 3; ++fd) {
    if (nonblocking[fd] && ::fcntl(worker_ends[fd], F_SETFL, O_NONBLOCK) != 0) fail("fcntl");
  }
  const rlimit file_size{options.file_size_limit, options.file_size_limit};
  pid_ = ::fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    // Child: only async-signal-safe calls from here on.
    const int ends[3] = {in[0], file_fd >= 0 ? file_fd : out[1], null_fd >= 0 ? null_fd : err[1]};
    if (options.file_size_limit != 0 && ::setrlimit(RLIMIT_FSIZE, &file_size) != 0) ::_exit(127);
    const bool closed[3] = {options.close_stdin, options.close_stdout, options.close_stderr};
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(ends[fd], fd) < 0) ::_exit(127);
    }
    for (int fd = 0; fd < 3; ++fd) {
      if (closed[fd]) ::close(fd);
    }
    ::execve(argv[0], const_cast<char* const*>(argv.data()), environ);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (null_fd >= 0) ::close(null_fd);
  if (file_fd >= 0) ::close(file_fd);
  stdin_fd_ = in[1];
  out_ = std::make_unique<Drain>(out[0], options.hold_stdout);
  err_ = std::make_unique<Drain>(err[0], options.hold_stderr);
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
