// SlotDriver: what runs a pool's slots. Two loop threads (see slot_loop.cpp)
// each wait on the pipes of every other worker at once (a Poller: epoll on
// Linux, a completion port on Windows) and turn the slots with news, each
// with a thread for the ends of workers, which may wait. The thread that
// starts a slot's workers lives as long as the pool, as the parent-death
// signal asks (on Linux it is sent when the thread that started a child
// ends).
//
// The slots see their driver as a SlotHost: the means to wake another slot
// and to end a worker where no other slot waits for it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace pictor_kiln::detail {

class PoolState;
class WorkerSlot;

class SlotHost {
 public:
  virtual ~SlotHost() = default;
  // Makes the slot look at the queue and at the pool's phase again; from any thread.
  virtual void wake(std::size_t slot) = 0;
  // The slot's worker's pipes are about to close: nothing waits on them any more.
  virtual void unwatch(std::size_t slot) = 0;
  // Runs `ending` (the end of the slot's worker, which may wait for it) where
  // it holds up no other slot, then `then` on the thread that drives the slot.
  virtual void end_aside(std::size_t slot, std::function<void()> ending,
                         std::function<void()> then) = 0;
};

class SlotDriver : public SlotHost {
 public:
  // Drives `slots` from now on; a failure to start the driver's threads
  // makes the pool unusable, with the reason (PoolState::pool_unusable).
  virtual void start(std::vector<std::unique_ptr<WorkerSlot>>& slots) = 0;
  // Waits for every slot to have stopped: the pool has begun to stop and
  // woken every slot.
  virtual void join() = 0;
};

// The platform's driver for a pool of `slots` slots.
std::unique_ptr<SlotDriver> make_slot_driver(PoolState& state, std::size_t slots);

}  // namespace pictor_kiln::detail
