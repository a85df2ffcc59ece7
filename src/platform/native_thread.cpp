// What NativeThread does the same way everywhere; starting and joining are
// the platform's.
#include "platform/native_thread.hpp"

namespace kiln {

NativeThread& NativeThread::operator=(NativeThread&& other) noexcept {
  if (this != &other) {
    if (joinable_) join();
    handle_ = other.handle_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
  }
  return *this;
}

NativeThread::~NativeThread() {
  if (joinable_) join();
}

}  // namespace kiln
