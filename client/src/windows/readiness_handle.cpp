/*
 * Owns one Windows manual-reset event. create() makes it unsignalled or returns the system's error
 * text. set() signals it, clear() resets it, and the destructor closes whatever handle the object
 * still holds.
 */
#include "readiness_handle.hpp"

#include <windows.h>

#include <utility>

#include "os_error.hpp"

namespace pictor_kiln::detail {

// A manual-reset event stays signalled until reset, however many waits see it.
Result<ReadinessHandle, std::string> ReadinessHandle::create() {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    return Err{"CreateEventW: " + os_error_text(static_cast<int>(::GetLastError()))};
  }
  return ReadinessHandle(event);
}

// The source is left null, so its destructor closes nothing.
ReadinessHandle::ReadinessHandle(ReadinessHandle&& other) noexcept
    : native_(std::exchange(other.native_, nullptr)) {}

ReadinessHandle::~ReadinessHandle() {
  if (native_ != nullptr) ::CloseHandle(native_);
}

void ReadinessHandle::set() {
  ::SetEvent(native_);
}

void ReadinessHandle::clear() {
  ::ResetEvent(native_);
}

}  // namespace pictor_kiln::detail
