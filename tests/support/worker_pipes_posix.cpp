// WorkerPipes on POSIX: descriptors, read by threads that wait in poll() on
// the pipe and on a stop pipe of their own.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/worker_pipes.hpp"

namespace kiln::testing {

// Reads one pipe into `output` on a thread of its own until end of input or
// until told to stop.
class WorkerPipes::Reader {
 public:
  // No descriptor (-1): a stream the worker was not given a pipe for, at
  // its end from the start.
  Reader(int descriptor, bool hold, CollectedOutput& output)
      : fd_(descriptor), held_(hold), output_(output) {
    if (fd_ < 0) {
      output_.end();
      return;
    }
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Reader() { stop(); }

  void resume() {
    std::lock_guard lock(hold_mutex_);
    held_ = false;
    released_.notify_all();
  }

  void stop() {
    {
      std::lock_guard lock(hold_mutex_);
      stopping_ = true;
      released_.notify_all();
    }
    if (thread_.joinable()) {
      (void)!::write(stop_pipe_[1], "x", 1);
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    for (int& end : stop_pipe_) {
      if (end >= 0) ::close(end);
      end = -1;
    }
  }

  std::size_t unread() const {
    int n = 0;
    return fd_ >= 0 && ::ioctl(fd_, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
  }

 private:
  void run() {
    char chunk[65536];
    {
      std::unique_lock lock(hold_mutex_);
      released_.wait(lock, [this] { return !held_ || stopping_; });
    }
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output_.append(chunk, static_cast<std::size_t>(n));
    }
    output_.end();
  }

  int fd_;
  int stop_pipe_[2] = {-1, -1};
  std::mutex hold_mutex_;
  std::condition_variable released_;
  bool held_;
  bool stopping_ = false;
  CollectedOutput& output_;
  std::thread thread_;
};

void WorkerPipes::ReaderDeleter::operator()(Reader* reader) const {
  delete reader;
}

WorkerPipes::ReaderPtr WorkerPipes::start_reader(PipeEnd end, bool hold, CollectedOutput& output) {
  return ReaderPtr(new Reader(end, hold, output));
}

bool WorkerPipes::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void WorkerPipes::close_stdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

void WorkerPipes::resume_readers() {
  for (Reader* reader : {out_reader_.get(), err_reader_.get()}) {
    if (reader) reader->resume();
  }
}

std::size_t WorkerPipes::unread_stdout() const {
  return out_reader_ ? out_reader_->unread() : 0;
}
std::size_t WorkerPipes::unread_stderr() const {
  return err_reader_ ? err_reader_->unread() : 0;
}

}  // namespace kiln::testing
