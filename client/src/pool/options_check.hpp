// The checks a WorkerPool makes on its options before it starts anything.
#pragma once

#include "pictor_kiln/worker_pool.hpp"

namespace pictor_kiln::detail {

// The options as the pool uses them: `workers` 0 becomes one per processor
// and an empty `command` the default worker. Throws std::invalid_argument
// naming the field and its value when one cannot work.
PoolOptions checked_options(PoolOptions options);

}  // namespace pictor_kiln::detail
