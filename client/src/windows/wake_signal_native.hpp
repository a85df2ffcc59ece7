// A WakeSignal on Windows: an auto-reset event, which a wait on it consumes.
#pragma once

#include <windows.h>

#include "wake_signal.hpp"

namespace pictor_kiln::detail {

struct WakeSignal::Native {
  HANDLE event = nullptr;
};

}  // namespace pictor_kiln::detail
