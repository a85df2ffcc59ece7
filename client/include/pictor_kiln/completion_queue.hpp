// CompletionQueue: the outcomes of requests, in the order they finished, for
// whichever thread the caller chooses to handle them; with a handle an event
// loop can watch.
//
// A request submitted with a queue and a tag of the caller's
//   pool.submit(request, std::chrono::seconds(5), queue, tag)
// has its outcome pushed to the queue exactly once, whatever it is (reply,
// worker error, time-out, cancel, shut-down), after its Ticket's outcome is
// set. try_next() takes the oldest completion without waiting; next() waits
// for the first completion of any request, up to a time-out; wait_for_count()
// waits for several, for a taker that handles them in batches and would
// rather wake once per batch than once per request.
//
// native_handle() is what an event loop watches:
//   POSIX    a file descriptor (an eventfd) that is readable while at least
//            one completion waits, and only then;
//   Windows  a manual-reset event HANDLE, signalled while at least one
//            completion waits, and only then.
// The readiness is level-triggered and the queue alone resets it: when the
// handle is ready, call try_next() until it returns nothing; the handle then
// stays quiet until the next completion arrives. Never read, write, close or
// reset the handle yourself. It belongs to the queue and lives as long as
// the queue's last copy. The queue keeps the handle's readiness from the
// first native_handle() call on (ready at once if completions wait then); a
// queue nobody asks for it spends no system call on it. It fits every loop: asio's
// posix::stream_descriptor (async_wait on wait_read; release() it before the queue goes, since asio
// would close it), Qt's QSocketNotifier, GLib's g_unix_fd_add, libuv's
// uv_poll, a plain poll() or WaitForMultipleObjects().
//
// Why a queue and not a callback: the caller decides which thread handles
// outcomes, nothing of the caller's ever runs on a pool's thread (so a slow
// handler cannot stall a worker, and a handler needs no locking against the
// pool), and one descriptor fits every event loop. A Ticket still serves a
// caller that simply waits for one request.
//
//   auto created = pictor_kiln::CompletionQueue::create();
//   if (!created) return fail(created.error());  // e.g. out of file descriptors
//   pictor_kiln::CompletionQueue queue = created.value();
//   pool.submit(request, std::chrono::seconds(5), queue, /*tag=*/42);
//   // ... when queue.native_handle() is ready, or in a loop of its own:
//   while (std::optional<pictor_kiln::Completion> done = queue.try_next()) {
//     if (done->result) use(done->tag, done->result.value());
//     else report(done->tag, done->result.error().text());
//   }
//
// Copies share one queue. Its state lives as long as any copy, and as long as
// any pool holds a request that will push to it, so a queue may outlive its
// pools and a pool may outlive the caller's copies of its queue (completions
// nobody takes are dropped with the state). Thread safety: every member may
// be called from any number of threads at once, on any copy; each completion
// is taken by exactly one try_next() or next().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pictor_kiln/export.hpp"
#include "pictor_kiln/result.hpp"
#include "pictor_kiln/worker_pool.hpp"

namespace pictor_kiln {

namespace detail {
class CompletionState;
}  // namespace detail

// One finished request: the tag it was submitted with, and its outcome.
struct Completion {
  std::uint64_t tag;
  RequestResult result;
};

class PICTOR_KILN_API CompletionQueue {
 public:
#ifdef _WIN32
  using NativeHandle = void*;  // a HANDLE
#else
  using NativeHandle = int;  // a file descriptor
#endif

  // A new, empty queue. Fails when the system refuses the handle (out of
  // file descriptors or handles), with the system's reason. A factory rather
  // than a constructor, so that every queue that exists works: there is no
  // half-made queue to check before each use or to submit to.
  static Result<CompletionQueue, std::string> create();

  // Copies share the queue. A move copies too, so that no queue is ever left
  // empty-handed.
  CompletionQueue(const CompletionQueue&) = default;
  CompletionQueue& operator=(const CompletionQueue&) = default;
  ~CompletionQueue() = default;

  // The oldest completion, if one waits.
  std::optional<Completion> try_next();
  // The oldest completion, waiting up to `timeout` for one to arrive.
  std::optional<Completion> next(std::chrono::milliseconds timeout);
  // Waits up to `timeout` until at least `count` completions wait, and takes
  // none: try_next() then takes them. Returns how many wait (fewer than
  // `count` when the time ran out).
  std::size_t wait_for_count(std::size_t count, std::chrono::milliseconds timeout);
  // Completions waiting to be taken.
  std::size_t size() const;
  // Ready while size() > 0; see above.
  NativeHandle native_handle() const;

 private:
  friend class WorkerPool;
  explicit CompletionQueue(std::shared_ptr<detail::CompletionState> state);

  std::shared_ptr<detail::CompletionState> state_;
};

}  // namespace pictor_kiln
