/*
 * Gives each PoolEvent kind its enumerator's name as a string literal, which the caller never
 * frees.
 */
#include "pictor_kiln/pool_event.hpp"

namespace pictor_kiln {

const char* to_string(PoolEvent::Kind kind) {
  switch (kind) {
    case PoolEvent::Kind::WorkerStarted:
      return "WorkerStarted";
    case PoolEvent::Kind::WorkerRestarted:
      return "WorkerRestarted";
    case PoolEvent::Kind::WorkerLost:
      return "WorkerLost";
    case PoolEvent::Kind::WorkerKilled:
      return "WorkerKilled";
    case PoolEvent::Kind::RequestRetried:
      return "RequestRetried";
    case PoolEvent::Kind::WorkerEnded:
      return "WorkerEnded";
    case PoolEvent::Kind::WorkerRecycled:
      return "WorkerRecycled";
  }
  // Reached only for a value outside the listed kinds, such as one cast from an integer.
  return "Unknown";
}

}  // namespace pictor_kiln
