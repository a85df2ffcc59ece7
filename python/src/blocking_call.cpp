#include "blocking_call.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace pictor_kiln::python {
namespace {

struct Count {
  std::mutex mutex;
  std::condition_variable none;
  std::size_t calls = 0;
};

// Never destroyed (a thread may return after static destructors ran), and
// replaced in a forked child, where the parent's threads may have left the
// mutex locked.
Count* count = new Count;

void enter() {
  std::lock_guard lock(count->mutex);
  ++count->calls;
}

void leave() {
  std::lock_guard lock(count->mutex);
  if (--count->calls == 0) count->none.notify_all();
}

}  // namespace

BlockingCall::BlockingCall() {
  enter();
  released_.emplace();
}

BlockingCall::~BlockingCall() {
  released_.reset();
  leave();
}

void BlockingCall::wait_for_none() {
  pybind11::gil_scoped_release released;
  std::unique_lock lock(count->mutex);
  count->none.wait(lock, [] { return count->calls == 0; });
}

void BlockingCall::forget_all() {
  count = new Count;
}

}  // namespace pictor_kiln::python
