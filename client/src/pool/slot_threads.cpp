// The slots' driver on Windows: a thread per slot, which waits on its own
// worker's pipes (Conversation::wait, over overlapped pipes) and on a
// WakeSignal of its own, with the slot's due time as the time-out, and ends
// its workers itself.
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "os_error.hpp"
#include "pool/pool_state.hpp"
#include "pool/slot_driver.hpp"
#include "pool/worker_slot.hpp"
#include "wake_signal.hpp"

namespace pictor_kiln::detail {
namespace {

// Each slot has its own thread and its own WakeSignal, so no slot's wait or worker's end holds up
// another.
class SlotThreads final : public SlotDriver {
 public:
  // threads_ is sized here so that join() can walk every entry, even for slots whose thread never
  // started (a default std::thread is not joinable).
  SlotThreads(PoolState& state, std::size_t slots) : state_(state), wakes_(slots) {
    for (auto& wake : wakes_) wake = std::make_unique<WakeSignal>();
    threads_.resize(slots);
  }
  // Joining here keeps any run() from using slots_ or wakes_ after they are gone.
  ~SlotThreads() override { join(); }

  void start(std::vector<std::unique_ptr<WorkerSlot>>& slots) override {
    slots_ = &slots;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const std::string slot = "worker slot " + std::to_string(i);
      if (const int error = wakes_[i]->error(); error != 0) {
        state_.slot_unusable(
            i, WorkerError{WorkerErrorKind::StartFailed,
                           "no wake-up signal for " + slot + ": " + os_error_text(error),
                           std::nullopt,
                           {}});
        // A slot without a signal gets no thread; the other slots still start.
        continue;
      }
      try {
        threads_[i] = std::thread([this, i] { run(i); });
      } catch (const std::system_error& e) {
        state_.slot_unusable(i, WorkerError{WorkerErrorKind::StartFailed,
                                            "cannot start the thread of " + slot + ": " + e.what(),
                                            std::nullopt,
                                            {}});
      }
    }
  }

  void join() override {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  // Only the slot's own thread waits on this signal, so a signal reaches it directly.
  void wake(std::size_t slot) override { wakes_[slot]->signal(); }
  void unwatch(std::size_t) override {}
  // The slot's own thread waits for no other slot's worker.
  void end_aside(std::size_t, std::function<void()> ending, std::function<void()> then) override {
    // Runs inline on the slot's own thread, so waiting for the worker to exit holds up only this
    // slot.
    ending();
    then();
  }

 private:
  void run(std::size_t index) {
    keep_pipe_signal_off_this_thread();
    WorkerSlot& slot = *(*slots_)[index];
    WakeSignal& wake = *wakes_[index];
    // The first turn with no news starts the worker, unless its start is not yet due.
    slot.turn({});
    while (!slot.finished()) {
      slot.announce();
      if (Conversation* talking = slot.talking()) {
        // Waits on the pipes and the wake signal together, with the slot's due time as the
        // time-out.
        auto waited = talking->wait(&wake, slot.due());
        if (!waited) {
          // The worker is ended on this thread (end_aside runs inline), so the next pass finds the
          // slot after its worker is gone.
          slot.wait_failed(std::move(waited).error());
          continue;
        }
        slot.turn(waited.value());
      } else {
        wake.wait_until(slot.due());
        slot.turn({});
      }
    }
    // Replies handed out by the last turn still reach their waiters.
    slot.announce();
  }

  PoolState& state_;
  std::vector<std::unique_ptr<WorkerSlot>>* slots_ = nullptr;
  std::vector<std::unique_ptr<WakeSignal>> wakes_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::unique_ptr<SlotDriver> make_slot_driver(PoolState& state, std::size_t slots) {
  return std::make_unique<SlotThreads>(state, slots);
}

}  // namespace pictor_kiln::detail
