// Poller: one wait on the pipes of many children at once, and on a
// WakeSignal; the pool's one loop waits here for all its workers. POSIX only
// (epoll on Linux): on Windows each of the pool's slots waits on its own
// worker (ChildProcess::wait).
//
// A Poller is used from one thread: the one that waits.
#pragma once

#include <cstddef>
#include <vector>

#include "child_process.hpp"
#include "deadline.hpp"

namespace pictor_kiln::detail {

class WakeSignal;

class Poller {
 public:
  // Never throws; error() says when the system refused the means to wait.
  explicit Poller(WakeSignal& wake);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // 0 when usable, else the system's error code (os_error_text).
  int error() const { return error_; }

  // Watches `streams` of `child` for `key` from now on, and no other stream
  // of it. The error is the system's code.
  int watch(std::size_t key, const ChildProcess& child, StreamSet streams);
  // Watches nothing for `key` any more: called before its child's pipes close.
  void forget(std::size_t key);

  struct Ready {
    std::size_t key;
    StreamSet streams;
  };
  struct Waited {
    bool woken = false;  // the WakeSignal was given (and has been consumed)
    int error = 0;       // the wait itself failed: the system's code
  };
  // Waits until a watched stream has news, the WakeSignal is given or `until`
  // has come; `ready` gets the keys with news, one entry per stream.
  Waited wait(Clock::time_point until, std::vector<Ready>& ready);

 private:
  // What is registered for one key: a pipe end, or -1.
  struct Registered {
    int input = -1;
    int output = -1;
    int error = -1;
  };
  int set(std::size_t key, int& registered, int fd, unsigned stream);

  WakeSignal& wake_;
  int epoll_ = -1;
  int error_ = 0;
  std::vector<Registered> registered_;
};

}  // namespace pictor_kiln::detail
