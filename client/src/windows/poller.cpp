// Poller on Windows: one I/O completion port. Each watched pipe end reports
// to it under the caller's key and the stream, and the WakeSignal posts to
// it; a wait takes what has come in one batch (GetQueuedCompletionStatusEx).
//
// A port tells of finished operations, once each, where the loop wants to
// know which streams have news, as long as they have it. So a packet only
// says where to look: a stream has news while its pipe's operation is
// finished and not yet collected (take() and put() collect it and start the
// next), or nothing is in flight at all (a writer that can take bytes, a
// reader at its end). watch() looks at the streams it is given, which
// catches what finished while the stream was not watched, and an idle
// writer, which posts nothing; a packet of a stream no longer watched, or
// of an operation already collected, is dropped.
#include "poller.hpp"

#include <windows.h>

#include <array>

#include "poller_tag.hpp"
#include "wake_signal.hpp"
#include "windows/overlapped_pipe.hpp"
#include "windows/wake_signal_native.hpp"

namespace pictor_kiln::detail {
namespace {

// A completion key is the Poller's tag (ULONG_PTR is 64 bits on x64).
ULONG_PTR tag(std::size_t key, unsigned stream) {
  return static_cast<ULONG_PTR>(poller_tag::make(key, stream));
}

HANDLE port_of(void* port) {
  return static_cast<HANDLE>(port);
}

}  // namespace

Poller::Poller(WakeSignal& wake) : wake_(wake) {
  HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (port == nullptr) {
    error_ = static_cast<int>(::GetLastError());
    return;
  }
  port_ = port;
  WakeSignal::Native& native = wake_.native();
  native.port_key = tag(0, poller_tag::kWake);
  native.port = port;
}

Poller::~Poller() {
  if (port_ == nullptr) return;
  wake_.native().port = nullptr;
  ::CloseHandle(port_of(port_));
}

int Poller::watch(std::size_t key, const ChildProcess& child, StreamSet streams) {
  if (key >= registered_.size()) {
    registered_.resize(key + 1);
    listed_.resize(key + 1, false);
  }
  Registered& mine = registered_[key];
  const ChildProcess::PipeEnds ends = child.pipe_ends();
  mine.input = streams.input ? ends.input : nullptr;
  mine.output = streams.output ? ends.output : nullptr;
  mine.error = streams.error ? ends.error : nullptr;
  for (const auto& [pipe, stream] :
       {std::pair{mine.input, poller_tag::kInput}, std::pair{mine.output, poller_tag::kOutput},
        std::pair{mine.error, poller_tag::kError}}) {
    if (pipe == nullptr) continue;
    if (const DWORD error = pipe->report_to(port_of(port_), tag(key, stream));
        error != ERROR_SUCCESS) {
      return static_cast<int>(error);
    }
  }
  const StreamSet news = news_of(key);
  if ((news.input || news.output || news.error) && !listed_[key]) {
    listed_[key] = true;
    ready_at_watch_.push_back(key);
  }
  return 0;
}

void Poller::forget(std::size_t key) {
  if (key < registered_.size()) registered_[key] = {};
}

StreamSet Poller::news_of(std::size_t key) const {
  const Registered& mine = registered_[key];
  StreamSet news;
  news.input = mine.input != nullptr && mine.input->has_news();
  news.output = mine.output != nullptr && mine.output->has_news();
  news.error = mine.error != nullptr && mine.error->has_news();
  return news;
}

Poller::Waited Poller::wait(Clock::time_point until, std::vector<Ready>& ready) {
  Waited waited;
  std::array<OVERLAPPED_ENTRY, 256> entries;
  ULONG count = 0;
  const long long ms = ready_at_watch_.empty() ? wait_milliseconds(until) : 0;
  if (!::GetQueuedCompletionStatusEx(port_of(port_), entries.data(),
                                     static_cast<ULONG>(entries.size()), &count,
                                     ms < 0 ? INFINITE : static_cast<DWORD>(ms), FALSE)) {
    if (const DWORD error = ::GetLastError(); error != WAIT_TIMEOUT) {
      waited.error = static_cast<int>(error);
    }
    count = 0;
  }
  for (ULONG i = 0; i < count; ++i) {
    const ULONG_PTR data = entries[i].lpCompletionKey;
    const unsigned stream = poller_tag::stream_of(data);
    if (stream == poller_tag::kWake) {
      wake_.native().consume();
      waited.woken = true;
      continue;
    }
    const std::size_t key = poller_tag::key_of(data);
    if (key >= registered_.size()) continue;
    const StreamSet news = news_of(key);
    Ready found{key, {}};
    found.streams.input = stream == poller_tag::kInput && news.input;
    found.streams.output = stream == poller_tag::kOutput && news.output;
    found.streams.error = stream == poller_tag::kError && news.error;
    if (found.streams.input || found.streams.output || found.streams.error) {
      ready.push_back(found);
    }
  }
  for (const std::size_t key : ready_at_watch_) {
    listed_[key] = false;
    const StreamSet news = news_of(key);
    if (news.input || news.output || news.error) ready.push_back({key, news});
  }
  ready_at_watch_.clear();
  return waited;
}

}  // namespace pictor_kiln::detail
