// WorkerPool: keeps several worker processes busy and answers each request
// on its own.
//
// Requests wait in one queue and go to the least loaded worker that has room;
// each worker may hold up to `pipeline_depth` of them at once (it reads ahead
// while it renders), and its replies come back in the order of its stream.
// Every request has its own time limit, the `timeout` given to submit(), on
// the time a worker spends working on it; the time it waits in the queue does
// not count, so a pool with far more work queued than its workers can do
// within one time-out still finishes every request. A worker works on the
// first request of its stream; one written behind others waits for their
// replies. So a request's clock starts when it becomes the first of its
// worker's stream: when an idle worker takes it, or when the reply before it
// arrives. A worker is killed for a time-out only when the request it was
// working on ran past its own limit; the requests behind it never started
// their clocks, so they go back to the queue and are not failed. An attempt
// on a fresh worker gets the whole limit again. The time a request may wait
// for a worker is bounded separately, and only when asked for, by
// `queue_timeout`: past it the request fails with QueueTimedOut and no worker
// is harmed. A time-out too large for the clock (such as milliseconds::max())
// means no limit.
//
// A worker that dies, answers garbage or keeps a request past its limit is
// killed together with everything it started, reaped, and replaced (at once
// after a worker that had served; after a growing pause while fresh workers
// keep failing). The request it was working on counts an attempt: held past
// its limit it fails with TimedOut, else after `retries` further attempts it
// fails with the last worker's error (its exit status and last log lines), so
// one poisonous request cannot take the pool down. The other requests it
// held go back to the front of the queue. A healthy worker may also be
// replaced routinely, after a number of replies, an idle spell or above a
// resident size: see the recycling options of PoolOptions.
//
// A worker that cannot be started (no such program, not executable, no
// pipes left) or ends before its constructor line fails the requests its
// slot would have taken next, up to `pipeline_depth`, at once with
// StartFailed and the cause (one whose first line is wrong, or that says
// nothing within `start_timeout`, fails them the same way with BadGreeting
// or TimedOut); the slot then pauses as above before trying again. A failed
// start says nothing about the requests, so it costs no more of them than
// that worker would have held, while a caller still hears of a broken
// command at once. Once the last start of every slot has failed so (a wrong
// command, a missing worker), no worker can serve what is queued: all of it
// fails with that error, as does each request submitted until a slot's next
// worker greets. A start that fails while other slots serve or start leaves
// the rest queued for them.
//
// A cancelled or expired request lets go of its bytes at once, even while it
// still sits in the queue. stats() tells what the pool holds and has done
// (see pool_stats.hpp).
//
//   pictor_kiln::PoolOptions options;
//   options.workers = 4;
//   pictor_kiln::WorkerPool pool(options);
//   pictor_kiln::Request request;
//   request.url = "file:///photos/cat.jpg";
//   pictor_kiln::Ticket ticket = pool.submit(request, std::chrono::seconds(5));
//   auto reply = ticket.get();  // Result<Response, WorkerError>
//
// A parent with an event loop, or many requests in flight, submits with a
// CompletionQueue instead and takes the outcomes as they come: see
// completion_queue.hpp.
//
// Ending: shutdown() stops taking requests, fails the queued and held ones
// with ShutDown and ends the workers; drain() stops taking requests, lets
// the workers finish what is queued and held, then ends them. Either way a
// worker's input is closed and it is given `end_timeout` to end by itself
// before it is killed with everything it started; both return once every
// worker has been reaped and the pool's threads have ended. A later submit()
// fails with ShutDown. The destructor calls shutdown().
//
// Thread safety: submit(), shutdown(), drain(), stats() and everything on a
// Ticket may be called from any number of threads at once; shutdown() and
// drain() may be called again (they wait for the first call's end), and
// shutdown() during a drain() fails what the drain was still waiting for.
// Neither may be called from `on_log_line` or `on_event`, which run on the
// pool's threads.
// The destructor must not run alongside another call on the same pool.
// Tickets stay usable after the pool has gone.
//
// A WorkerPool can be moved; a moved-from pool may only be destroyed or
// assigned to. On POSIX the process must not set SIGCHLD to be ignored.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pictor_kiln/confinement.hpp"
#include "pictor_kiln/export.hpp"
#include "pictor_kiln/messages.hpp"
#include "pictor_kiln/pool_event.hpp"
#include "pictor_kiln/pool_stats.hpp"
#include "pictor_kiln/result.hpp"
#include "pictor_kiln/worker_error.hpp"

namespace pictor_kiln {

using RequestResult = Result<Response, WorkerError>;

struct PoolOptions {
  // How to start one worker: the program, then its arguments. Empty (the
  // default) means the installed worker, default_worker_command() (see
  // installed_worker.hpp). The program is looked up in PATH unless it
  // contains a "/" (on Windows, where CreateProcessW looks for it: this
  // program's folder, the current one, the system's, then PATH, with ".exe"
  // added to a name without one). Anything that ends up running a worker on
  // its standard streams will do, such as
  //   {"ssh", "-T", "render1", "/usr/lib/pictor-kiln/pictor-kiln"}
  //   {"kubectl", "exec", "-i", "render-0", "--", "/usr/lib/pictor-kiln/pictor-kiln"}
  std::vector<std::string> command;
  // Number of workers; 0 means one per processor this process may use,
  // usable_cpu_count() (usable_cpus.hpp): its affinity mask and, on Linux, a
  // cgroup CPU quota count, so `taskset -c 0,1` or a 2-CPU container gives 2.
  std::size_t workers = 0;
  // Requests one worker holds at once (at least 1).
  std::size_t pipeline_depth = 2;
  // Further attempts, each on a fresh worker, for a request whose worker was
  // lost (not negative). A request's packet is kept while a worker holds it
  // only for these: on its last attempt (every attempt with 0) it is let go
  // once it is the one its worker works on, and written.
  int retries = 1;
  // Bound on a starting worker's constructor line (positive).
  std::chrono::milliseconds start_timeout{10'000};
  // Bound on a worker's end once the pool closes its input (positive).
  std::chrono::milliseconds end_timeout{2'000};
  // Pause before replacing a worker that failed without having answered,
  // doubled for each further such failure in a row, up to the maximum (not
  // below the delay). A worker that answers resets the count.
  std::chrono::milliseconds restart_delay{100};
  std::chrono::milliseconds max_restart_delay{5'000};
  // Receives each line of each worker's standard error, with the index of
  // the worker's slot (0 ... workers-1). Called on the pool's threads, from
  // several at once: it must be thread-safe and should be quick (one thread
  // serves many workers, and a slow callback holds them all up;
  // a callback with real work to do hands the line to a thread of its
  // own; it must never wait for a request's outcome). An exception
  // it throws is caught and dropped on the pool's thread: the line is still
  // kept for error reports, and later lines still go to the callback. A line
  // longer than 64 KiB is cut: its first 64 KiB (less up to 3 bytes, so as
  // not to split a UTF-8 sequence), then " [... N bytes cut]", N being how
  // many bytes were dropped; the rest is read and dropped, never stored.
  std::function<void(std::size_t slot, std::string_view line)> on_log_line;
  // The same lines, with the process id of the worker that wrote them, for
  // a caller that tells a slot's successive workers apart; called as and
  // alongside on_log_line (either, both or none may be set).
  std::function<void(std::size_t slot, std::int64_t worker_pid, std::string_view line)>
      on_worker_log_line;
  // Receives each PoolEvent (pool_event.hpp): a worker started, restarted,
  // lost, killed for a time limit or ended, a request retried. Called on the
  // pool's threads, as on_log_line is, never with the pool's lock held,
  // just after the matching PoolStats count changed: it must be
  // thread-safe and should be quick; it may call submit(), stats() and a
  // Ticket's members, but not shutdown() or drain() (they wait for the
  // thread it runs on). An exception it throws is caught and dropped.
  std::function<void(const PoolEvent& event)> on_event;
  // How many of the last log lines an error carries, cut as above. They hold
  // at most 256 KiB together: older lines go first, the newest stays.
  std::size_t kept_log_lines = 10;
  // A reply header announcing more than this is taken for garbage.
  std::uint64_t max_reply_size = std::uint64_t{64} << 20;
  // Bound on a request's wait for a worker, from submit() (and again from
  // its return to the queue after a lost worker) until a worker takes it;
  // past it the request fails with QueueTimedOut. milliseconds::max() (the
  // default), or anything too large for the clock, means no bound; it must
  // be positive.
  std::chrono::milliseconds queue_timeout = std::chrono::milliseconds::max();
  // Recycling: a worker that has served long enough is replaced routinely,
  // so that one that leaks or fragments memory, or that a hostile input may
  // have subverted, does not live for ever. A worker due for recycling takes
  // no more requests; once it has answered what it holds, its input is
  // closed and it is given `end_timeout` to end before it is killed, as at
  // the pool's end. No request is failed or retried for it, and its
  // replacement is no restart: no pause, nothing counted in
  // workers_restarted (PoolStats::workers_recycled counts recycles).
  //
  // Replies one worker gives before it is recycled; 0 (the default) means
  // no limit. A worker takes no more requests than it has left to answer.
  std::uint64_t max_requests_per_worker = 0;
  // How long a worker may hold nothing before it is ended; its slot starts
  // a new one only once there is work for it again. Zero or
  // milliseconds::max() (the default) means never; not negative.
  std::chrono::milliseconds idle_timeout = std::chrono::milliseconds::max();
  // Resident size, in bytes, above which a worker is recycled; 0 (the
  // default) means no limit. It is read after a reply that leaves the
  // worker holding nothing, and after others at most every 10 ms: from
  // /proc/<pid>/statm on Linux, the working set on Windows; elsewhere it is
  // not read. It is the size of the process the command started: a worker
  // run through ssh or a container tool is not seen through them.
  std::uint64_t max_worker_memory = 0;
  // What each worker may reach, and its resource limits (confinement.hpp).
  // A layer that cannot be applied fails the starts with StartFailed naming
  // it, as a missing program does.
  Confinement confinement;
};

class CompletionQueue;

namespace detail {
class PoolState;
class PoolCore;
class Job;
}  // namespace detail

// One submitted request: its reply to come, and the means to cancel it.
// Copies refer to the same request. Thread-safe. A default-constructed
// Ticket refers to no request: only valid() and assignment may be used on it.
class PICTOR_KILN_API Ticket {
 public:
  Ticket() = default;

  // Whether the Ticket refers to a request.
  bool valid() const { return job_ != nullptr; }
  // Waits for the outcome and returns a copy of it; every call, on every
  // copy of the Ticket, returns the same outcome.
  RequestResult get() const;
  // Waits at most `span`; true once the outcome is there.
  bool wait_for(std::chrono::milliseconds span) const;
  // Fails the request with Cancelled unless it has its outcome already; true
  // when it did. A request a worker holds is dropped from its reply stream:
  // its reply, when it comes, is discarded.
  bool cancel() const;

 private:
  friend class WorkerPool;
  Ticket(std::shared_ptr<detail::PoolState> state, std::shared_ptr<detail::Job> job)
      : state_(std::move(state)), job_(std::move(job)) {}

  std::shared_ptr<detail::PoolState> state_;
  std::shared_ptr<detail::Job> job_;
};

class PICTOR_KILN_API WorkerPool {
 public:
  // Checks the options, then starts the workers' threads; the workers
  // themselves start in the background, so that a failure to start shows in
  // the requests' errors (StartFailed, with the cause). Throws
  // std::invalid_argument naming the field and its value for options that
  // cannot work. A pool whose every thread could not be set up (no file
  // descriptor or thread left) fails each request at once with StartFailed.
  explicit WorkerPool(PoolOptions options);
  ~WorkerPool();
  WorkerPool(WorkerPool&&) noexcept;
  // Shuts the pool assigned to down first.
  WorkerPool& operator=(WorkerPool&&) noexcept;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues one request; a worker may work on it for `timeout` (see above:
  // the time in the queue does not count). milliseconds::max() means no
  // limit; a limit not above zero times the request out as soon as a worker
  // takes it.
  Ticket submit(const Request& request, std::chrono::milliseconds timeout);
  // Queues an already encoded (or deliberately malformed) request body.
  Ticket submit_body(std::string body, std::chrono::milliseconds timeout);
  // The same, and the outcome, whatever it is, is also pushed to `queue`
  // with `tag`, once, after the Ticket's (see completion_queue.hpp).
  Ticket submit(const Request& request, std::chrono::milliseconds timeout, CompletionQueue& queue,
                std::uint64_t tag);
  Ticket submit_body(std::string body, std::chrono::milliseconds timeout, CompletionQueue& queue,
                     std::uint64_t tag);

  // Fails what is queued and held with ShutDown and ends the workers.
  void shutdown();
  // Finishes what is queued and held, then ends the workers.
  void drain();

  std::size_t size() const;

  // What the pool holds now and has done so far. Thread-safe, cheap (one
  // short hold of the pool's lock), and usable after shutdown().
  PoolStats stats() const;

 private:
  std::unique_ptr<detail::PoolCore> core_;
};

}  // namespace pictor_kiln
