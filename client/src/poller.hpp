// Poller: one wait on the pipes of many children at once, and on a
// WakeSignal; the pool's one loop waits here for all its workers. epoll on
// Linux; on Windows one I/O completion port, to which the watched children's
// overlapped pipes report and the WakeSignal posts, and whose packets are
// taken in batches.
//
// Readiness is level-triggered on both: a watched stream that still has news
// after a wait is reported by the next one too. On Windows a child is watched
// under one key for its life (a pipe reports to one port, under one key, for
// good), and the WakeSignal is the Poller's to wait on from its making to its
// end.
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
  // What is registered for one key: the watched pipe ends.
  using Registered = ChildProcess::PipeEnds;

  WakeSignal& wake_;
  int error_ = 0;
  std::vector<Registered> registered_;
#ifndef _WIN32
  int set(std::size_t key, int& registered, int fd, unsigned stream);

  int epoll_ = -1;
#else
  // Whether a stream of `key` it watches has news, as wait() reports it.
  StreamSet news_of(std::size_t key) const;

  void* port_ = nullptr;  // the completion port's HANDLE
  // Keys watched since the last wait with a stream that had news then: the
  // next wait returns at once with them.
  std::vector<std::size_t> ready_at_watch_;
  std::vector<bool> listed_;  // by key: in ready_at_watch_
#endif
};

}  // namespace pictor_kiln::detail
