// A WakeSignal on Windows: an auto-reset event, which a wait on it consumes;
// or, once a Poller has taken it over, a packet posted to the Poller's
// completion port, which the Poller's wait consumes.
#pragma once

#include <windows.h>

#include <atomic>

#include "wake_signal.hpp"

namespace pictor_kiln::detail {

struct WakeSignal::Native {
  HANDLE event = nullptr;
  // Set by the Poller before any thread may signal, and cleared after.
  HANDLE port = nullptr;
  ULONG_PTR port_key = 0;
  // A packet is on its way to the port: further signals add none, so that
  // several signals before a wait count as one.
  std::atomic<bool> posted{false};

  // The Poller took the packet: the next signal posts another.
  void consume() { posted.store(false); }
};

}  // namespace pictor_kiln::detail
