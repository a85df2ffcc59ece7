// The slots' driver: two loop threads for all of a pool's workers (see
// SlotLoops below), each a SlotLoop.
//
// A loop waits on all its workers' pipes at once (Poller: epoll on Linux, a
// completion port on Windows) and on one WakeSignal,
// with the earliest of the slots' due times (DueTimes) as its time-out, and
// turns each slot that has news, was woken or is due, in batches: all the
// news of one wait, then everything woken meanwhile. Other threads signal
// the loop only while it waits: until it has looked at what they handed
// over once more and gone to wait, it needs no signal, and a submit that
// comes while it is at work costs no write and no wake-up. The ends of
// workers, which may wait for a worker to exit, run on a second thread, so
// that a worker slow to end holds up no other; the slot is turned again
// once its worker is gone. Two threads per loop whatever the number of
// workers.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "os_error.hpp"
#include "pictor_kiln/protocol/thread_annotations.hpp"
#include "pictor_kiln/usable_cpus.hpp"
#include "poller.hpp"
#include "pool/due_times.hpp"
#include "pool/pool_state.hpp"
#include "pool/slot_driver.hpp"
#include "pool/worker_slot.hpp"
#include "wake_signal.hpp"

namespace pictor_kiln::detail {
namespace {

class SlotLoop final : public SlotDriver {
 public:
  // Drives the slots of `owned`, of a pool of `slots` slots.
  SlotLoop(PoolState& state, std::size_t slots, std::vector<std::size_t> owned)
      : state_(state),
        owned_(std::move(owned)),
        poller_(wake_),
        due_(slots),
        ready_(slots),
        touched_(slots, false),
        counted_(slots, false) {}
  ~SlotLoop() override { join(); }

  void start(std::vector<std::unique_ptr<WorkerSlot>>& slots) override;
  void join() override;

  void wake(std::size_t slot) override;
  void unwatch(std::size_t slot) override { poller_.forget(slot); }
  void end_aside(std::size_t slot, std::function<void()> ending,
                 std::function<void()> then) override;

 private:
  struct Ending {
    std::size_t slot;
    std::function<void()> ending;
    std::function<void()> then;
  };

  void run();
  void end_workers();
  // Turns the slot with `ready`, then brings its watch and due time up to date.
  void turn(std::size_t slot, StreamSet ready);
  void refresh(std::size_t slot);
  // Takes what other threads handed over (wake-ups, ended workers) and turns
  // those slots, until nothing more came.
  void take_handed_over();
  // Wakes the waiters of the replies the batch of turns handed out.
  void announce();
  // Before a wait: false when something was handed over since the last
  // look (the loop looks again rather than wait); true when nothing was,
  // from when on the loop must be signalled.
  bool may_wait();
  // After a wait: the loop looks at what is handed over without a signal.
  void awake();
  bool on_loop_thread() const { return running_loop == this; }

  // The SlotLoop whose loop runs on this thread, if any.
  static thread_local const SlotLoop* running_loop;

  PoolState& state_;
  const std::vector<std::size_t> owned_;
  std::vector<std::unique_ptr<WorkerSlot>>* slots_ = nullptr;
  WakeSignal wake_;
  // Loop thread only, from here to running_.
  Poller poller_;
  DueTimes due_;
  std::vector<StreamSet> ready_;
  std::vector<bool> touched_;
  std::vector<std::size_t> touched_list_;
  std::vector<Poller::Ready> news_;
  std::vector<std::size_t> due_now_;
  std::vector<std::size_t> woken_here_;  // woken by a slot's own turn
  std::vector<std::size_t> announcing_;  // slots with replies to announce
  std::size_t endings_out_ = 0;          // handed to the ending thread, not yet back
  std::vector<bool> counted_;            // by slot: counted in finished_
  std::size_t finished_ = 0;             // slots that have finished

  kiln::Mutex mutex_;
  std::vector<std::size_t> woken_ KILN_GUARDED_BY(mutex_);
  std::vector<Ending> ended_ KILN_GUARDED_BY(mutex_);
  // The loop will look at woken_ and ended_ without another signal: it was
  // signalled, or it is not waiting.
  bool signalled_ KILN_GUARDED_BY(mutex_) = true;

  kiln::Mutex ending_mutex_;
  std::condition_variable ending_added_;
  std::deque<Ending> endings_ KILN_GUARDED_BY(ending_mutex_);
  bool loop_done_ KILN_GUARDED_BY(ending_mutex_) = false;

  std::thread loop_;
  std::thread ender_;
};

thread_local const SlotLoop* SlotLoop::running_loop = nullptr;

void SlotLoop::start(std::vector<std::unique_ptr<WorkerSlot>>& slots) {
  slots_ = &slots;
  const auto unusable = [&](std::string why) {
    state_.pool_unusable(
        WorkerError{WorkerErrorKind::StartFailed, std::move(why), std::nullopt, {}});
  };
  if (const int error = wake_.error() ? wake_.error() : poller_.error(); error != 0) {
    unusable("no means to wait on the workers: " + os_error_text(error));
    return;
  }
  try {
    ender_ = std::thread([this] { end_workers(); });
    loop_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    unusable(std::string("cannot start the pool's threads: ") + e.what());
    if (ender_.joinable()) {
      {
        kiln::MutexLock lock(ending_mutex_);
        loop_done_ = true;
      }
      ending_added_.notify_one();
      ender_.join();
    }
  }
}

void SlotLoop::join() {
  if (loop_.joinable()) loop_.join();
  if (ender_.joinable()) ender_.join();
}

void SlotLoop::wake(std::size_t slot) {
  if (on_loop_thread()) {
    woken_here_.push_back(slot);
    return;
  }
  bool signal = false;
  {
    kiln::MutexLock lock(mutex_);
    woken_.push_back(slot);
    signal = !std::exchange(signalled_, true);
  }
  if (signal) wake_.signal();
}

void SlotLoop::end_aside(std::size_t slot, std::function<void()> ending,
                         std::function<void()> then) {
  ++endings_out_;
  {
    kiln::MutexLock lock(ending_mutex_);
    endings_.push_back({slot, std::move(ending), std::move(then)});
  }
  ending_added_.notify_one();
}

void SlotLoop::end_workers() {
  // Named so that a profile or `top -H` tells the pool's threads apart.
  ::pthread_setname_np(::pthread_self(), "kiln-pool-end");
  for (;;) {
    Ending next;
    {
      kiln::MutexLock lock(ending_mutex_);
      while (endings_.empty() && !loop_done_) ending_added_.wait(lock.native());
      if (endings_.empty()) return;
      next = std::move(endings_.front());
      endings_.pop_front();
    }
    next.ending();
    bool signal = false;
    {
      kiln::MutexLock lock(mutex_);
      ended_.push_back({next.slot, nullptr, std::move(next.then)});
      signal = !std::exchange(signalled_, true);
    }
    if (signal) wake_.signal();
  }
}

void SlotLoop::refresh(std::size_t slot) {
  WorkerSlot& me = *(*slots_)[slot];
  if (const Conversation* talking = me.talking()) {
    if (const int error = poller_.watch(slot, *talking->child(), talking->wanted()); error != 0) {
      me.wait_failed("waiting on the worker's pipes: " + os_error_text(error));
    }
  }
  due_.set(slot, me.due());
  if (me.finished() && !counted_[slot]) {
    counted_[slot] = true;
    ++finished_;
  }
}

void SlotLoop::turn(std::size_t slot, StreamSet ready) {
  WorkerSlot& me = *(*slots_)[slot];
  const bool listed = me.has_announcements();
  me.turn(ready);
  if (!listed && me.has_announcements()) announcing_.push_back(slot);
  refresh(slot);
}

void SlotLoop::announce() {
  for (const std::size_t slot : announcing_) (*slots_)[slot]->announce();
  announcing_.clear();
}

void SlotLoop::take_handed_over() {
  std::vector<std::size_t> woken;
  std::vector<Ending> ended;
  for (;;) {
    {
      kiln::MutexLock lock(mutex_);
      woken.swap(woken_);
      ended.swap(ended_);
    }
    for (Ending& done : ended) {
      --endings_out_;
      done.then();
      turn(done.slot, {});
    }
    woken.insert(woken.end(), woken_here_.begin(), woken_here_.end());
    woken_here_.clear();
    for (const std::size_t slot : woken) turn(slot, {});
    const bool more = !woken_here_.empty();
    woken.clear();
    ended.clear();
    if (!more) return;
  }
}

bool SlotLoop::may_wait() {
  kiln::MutexLock lock(mutex_);
  if (!woken_.empty() || !ended_.empty()) return false;
  signalled_ = false;
  return true;
}

void SlotLoop::awake() {
  kiln::MutexLock lock(mutex_);
  signalled_ = true;
}

void SlotLoop::run() {
  running_loop = this;
  ::pthread_setname_np(::pthread_self(), "kiln-pool-loop");
  keep_pipe_signal_off_this_thread();
  for (const std::size_t slot : owned_) turn(slot, {});
  take_handed_over();
  while (endings_out_ > 0 || finished_ < owned_.size()) {
    announce();
    news_.clear();
    // What was handed over meanwhile is taken after a look at the pipes
    // that does not wait.
    const Clock::time_point until = may_wait() ? due_.earliest() : Clock::now();
    const Poller::Waited waited = poller_.wait(until, news_);
    awake();
    if (waited.error != 0) {
      // Not expected of a valid epoll set; the workers cannot be served.
      const std::string message = "waiting on the workers' pipes: " + os_error_text(waited.error);
      for (const std::size_t slot : owned_) {
        (*slots_)[slot]->wait_failed(message);
        refresh(slot);
      }
    }
    for (const Poller::Ready& news : news_) {
      StreamSet& ready = ready_[news.key];
      ready.input |= news.streams.input;
      ready.output |= news.streams.output;
      ready.error |= news.streams.error;
      if (!touched_[news.key]) {
        touched_[news.key] = true;
        touched_list_.push_back(news.key);
      }
    }
    for (const std::size_t slot : touched_list_) {
      const StreamSet ready = std::exchange(ready_[slot], StreamSet{});
      touched_[slot] = false;
      turn(slot, ready);
    }
    touched_list_.clear();
    take_handed_over();
    // Each slot due by now is turned once; its turn sets its next due time.
    const auto now = Clock::now();
    while (const std::optional<std::size_t> slot = due_.due_by(now)) {
      due_.set(*slot, Clock::time_point::max());
      due_now_.push_back(*slot);
    }
    for (const std::size_t slot : due_now_) turn(slot, {});
    due_now_.clear();
    take_handed_over();
  }
  announce();
  {
    kiln::MutexLock lock(ending_mutex_);
    loop_done_ = true;
  }
  ending_added_.notify_one();
}

// Two loops, each with every other slot: one thread waiting on every worker
// gets too few turns on a processor when busy workers outnumber the
// processors (measured: some 0.7 of the throughput of a thread per worker
// at twice as many workers as processors). One where the process may use
// one processor only, or has one worker.
class SlotLoops final : public SlotDriver {
 public:
  SlotLoops(PoolState& state, std::size_t slots) {
    const std::size_t count = std::min({slots, kLoops, usable_cpu_count()});
    for (std::size_t loop = 0; loop < count; ++loop) {
      std::vector<std::size_t> owned;
      for (std::size_t slot = loop; slot < slots; slot += count) owned.push_back(slot);
      loops_.push_back(std::make_unique<SlotLoop>(state, slots, std::move(owned)));
    }
  }

  void start(std::vector<std::unique_ptr<WorkerSlot>>& slots) override {
    for (const auto& loop : loops_) loop->start(slots);
  }
  void join() override {
    for (const auto& loop : loops_) loop->join();
  }
  void wake(std::size_t slot) override { owner(slot).wake(slot); }
  void unwatch(std::size_t slot) override { owner(slot).unwatch(slot); }
  void end_aside(std::size_t slot, std::function<void()> ending,
                 std::function<void()> then) override {
    owner(slot).end_aside(slot, std::move(ending), std::move(then));
  }

 private:
  static constexpr std::size_t kLoops = 2;
  SlotLoop& owner(std::size_t slot) { return *loops_[slot % loops_.size()]; }

  std::vector<std::unique_ptr<SlotLoop>> loops_;
};

}  // namespace

std::unique_ptr<SlotDriver> make_slot_driver(PoolState& state, std::size_t slots) {
  return std::make_unique<SlotLoops>(state, slots);
}

}  // namespace pictor_kiln::detail
