#!/usr/bin/env bash
# Every test: install what is missing, build with g++ and with clang, and run
# the whole suite in both builds.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

"$root/scripts/install-deps.sh"

run_suite() {
  local build="$1"
  shift
  echo "=== $(basename "$build")"
  "$root/scripts/build.sh" "$build" "$@"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
}

run_suite "$root/build"
run_suite "$root/build-clang" -DCMAKE_CXX_COMPILER=clang++ -DKILN_BENCH=OFF
