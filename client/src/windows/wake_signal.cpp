/*
 * Wakes a waiting thread through an auto-reset event, or, once a port is set in the native part,
 * through one completion packet posted to that port; wait_until always waits on the event.
 */
#include "wake_signal.hpp"

#include "windows/wake_signal_native.hpp"

namespace pictor_kiln::detail {

WakeSignal::WakeSignal() : native_(std::make_unique<Native>()) {
  native_->event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // A failed creation is kept in error_, and the event stays null.
  if (native_->event == nullptr) error_ = static_cast<int>(::GetLastError());
}

WakeSignal::~WakeSignal() {
  if (native_->event != nullptr) ::CloseHandle(native_->event);
}

void WakeSignal::signal() {
  Native& native = *native_;
  if (native.port == nullptr) {
    ::SetEvent(native.event);
    return;
  }
  if (native.posted.exchange(true)) return;
  // Should the system refuse the packet, the next signal tries again.
  if (!::PostQueuedCompletionStatus(native.port, 0, native.port_key, nullptr)) native.consume();
}

void WakeSignal::wait_until(Clock::time_point until) {
  // A negative count means no bound, so the wait is INFINITE.
  const long long ms = wait_milliseconds(until);
  ::WaitForSingleObject(native_->event, ms < 0 ? INFINITE : static_cast<DWORD>(ms));
}

}  // namespace pictor_kiln::detail
