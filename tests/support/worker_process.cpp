#include "support/worker_process.hpp"
