#include "blocking_call.hpp"

#include <condition_variable>
#include <cstddef>

#include "pictor_kiln/protocol/thread_annotations.hpp"

namespace pictor_kiln::python {
namespace {

struct Count {
  kiln::Mutex mutex;
  std::condition_variable none;
  std::size_t calls KILN_GUARDED_BY(mutex) = 0;
};

// Never destroyed (a thread may return after static destructors ran), and
// replaced in a forked child, where the parent's threads may have left the
// mutex locked.
Count* count = new Count;

void enter() {
  kiln::MutexLock lock(count->mutex);
  ++count->calls;
}

void leave() {
  kiln::MutexLock lock(count->mutex);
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
  kiln::MutexLock lock(count->mutex);
  while (count->calls != 0) count->none.wait(lock.native());
}

void BlockingCall::forget_all() {
  count = new Count;
}

}  // namespace pictor_kiln::python
