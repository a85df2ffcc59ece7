#!/usr/bin/env bash
# Checks the float text form of all 2^32 bit patterns against the standard
# library's shortest digits and exact arithmetic. Not part of the suite: it
# takes minutes. KILN_FLOAT_THREADS sets the threads (default: all processors).
#
#   scripts/check-every-float.sh [build folder, default build-release]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j3 --target messages_test
time "$build"/bin/messages_test --gtest_also_run_disabled_tests \
  --gtest_filter='FloatTextEveryPattern.*'
