// Poller on Linux: level-triggered epoll, one registration per pipe end
// watched, keyed by the caller's key and the stream.
#include "poller.hpp"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>

#include "poller_tag.hpp"
#include "posix/wake_signal_native.hpp"
#include "wake_signal.hpp"

namespace pictor_kiln::detail {

// On failure the constructor sets error_ and returns, leaving the Poller unusable. The wake pipe's
// read end is registered under key 0 with the kWake tag, so wait() can tell a wake-up from a pipe
// event.
Poller::Poller(WakeSignal& wake) : wake_(wake) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    error_ = errno;
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = poller_tag::make(0, poller_tag::kWake);
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_.native().read_end.get(), &event) != 0)
    error_ = errno;
}

Poller::~Poller() {
  // epoll_ is negative only when epoll_create1 failed, and then there is nothing to close.
  if (epoll_ >= 0) ::close(epoll_);
}

// `registered` is the caller's slot for one stream and holds the fd currently in epoll, or -1. An
// unchanged fd returns at once, so repeated watch() calls cost no system calls. A failed
// EPOLL_CTL_ADD leaves the slot at -1.
int Poller::set(std::size_t key, int& registered, int fd, unsigned stream) {
  if (registered == fd) return 0;
  if (registered >= 0) {
    epoll_event unused{};
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, registered, &unused);
    registered = -1;
  }
  if (fd < 0) return 0;
  epoll_event event{};
  // The input stream is the child's stdin, which this side writes, so it waits for writability.
  event.events = stream == poller_tag::kInput ? EPOLLOUT : EPOLLIN;
  event.data.u64 = poller_tag::make(key, stream);
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return errno;
  registered = fd;
  return 0;
}

// Grows registered_ so `key` indexes it. Stops at the first failing stream, keeping the changes
// already made. An unwatched stream gets fd -1, which drops its old registration.
int Poller::watch(std::size_t key, const ChildProcess& child, StreamSet streams) {
  if (key >= registered_.size()) registered_.resize(key + 1);
  Registered& mine = registered_[key];
  const ChildProcess::PipeEnds ends = child.pipe_ends();
  int error = set(key, mine.error, streams.error ? ends.error : -1, poller_tag::kError);
  if (error == 0)
    error = set(key, mine.output, streams.output ? ends.output : -1, poller_tag::kOutput);
  if (error == 0) error = set(key, mine.input, streams.input ? ends.input : -1, poller_tag::kInput);
  return error;
}

void Poller::forget(std::size_t key) {
  // An unknown key has nothing registered, so it is a no-op.
  if (key >= registered_.size()) return;
  Registered& mine = registered_[key];
  set(key, mine.error, -1, poller_tag::kError);
  set(key, mine.output, -1, poller_tag::kOutput);
  set(key, mine.input, -1, poller_tag::kInput);
}

// Each event becomes its own Ready naming one stream, so one key may appear up to three times.
// Events beyond 256 stay pending because epoll is level-triggered, and the next wait returns them.
Poller::Waited Poller::wait(Clock::time_point until, std::vector<Ready>& ready) {
  std::array<epoll_event, 256> events;
  Waited waited;
  const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(wait_milliseconds(until)));
  if (count < 0) {
    // EINTR counts as a wait that found nothing, not as an error.
    if (errno != EINTR) waited.error = errno;
    return waited;
  }
  for (int i = 0; i < count; ++i) {
    const std::uint64_t data = events[static_cast<std::size_t>(i)].data.u64;
    const unsigned stream = poller_tag::stream_of(data);
    if (stream == poller_tag::kWake) {
      // The pipe is drained so that level-triggered epoll stops reporting it.
      wake_.native().consume();
      waited.woken = true;
      continue;
    }
    Ready news{poller_tag::key_of(data), {}};
    news.streams.input = stream == poller_tag::kInput;
    news.streams.output = stream == poller_tag::kOutput;
    news.streams.error = stream == poller_tag::kError;
    ready.push_back(news);
  }
  return waited;
}

}  // namespace pictor_kiln::detail
