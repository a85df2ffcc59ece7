#!/usr/bin/env bash
# Every test: install what is missing, build with g++ and with clang and run
# the whole suite in both builds, and the Python package's tests; then
#   - Release builds (-O3, NDEBUG) with g++, clang and mingw-w64, warnings as
#     errors, and the whole suite in the g++ one, for the warnings only the
#     optimiser gives and the faults only NDEBUG shows;
#   - the whole suite again with AddressSanitizer + UndefinedBehaviorSanitizer
#     (clang), whose worker binary is the sanitized one the tests spawn; the
#     same build carries the fuzz targets;
#   - the threaded tests (run time, packet streams, the worker process, and
#     the client's pool against the real worker and the fake one) with
#     ThreadSanitizer;
#   - each libFuzzer target for a bounded time from the seed corpora.
# Any sanitizer report, in a test or in a worker a test started, fails the
# run, whether or not the test noticed it.
#
#   KILN_BUILD_ROOT    where the build trees go (default: the repository)
#   KILN_FUZZ_SECONDS  time per fuzz target (default 60; 0 skips fuzzing)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
builds="${KILN_BUILD_ROOT:-$root}"
jobs="$(nproc)"
fuzz_seconds="${KILN_FUZZ_SECONDS:-60}"

"$root/scripts/install-deps.sh"

started=$SECONDS
step() { echo "=== $1 ($(((SECONDS - started) / 60))m$(((SECONDS - started) % 60))s)"; }

# run_suite <preset> <build-dir>: build from the preset, run every test.
run_suite() {
  local preset="$1" build="$2"
  step "$(basename "$build")"
  "$root/scripts/build.sh" "$preset" "$build"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
}

# Sanitizer reports go to files in a fresh folder, one per process, so that
# a report from a worker whose exit a test never looks at still counts.
# abort_on_error makes a reporting process end by SIGABRT: a worker's normal
# exit status is 1, the sanitizers' default error status.
sanitizer_logs() {
  local logs="$1/sanitizer-logs"
  rm -rf "$logs"
  mkdir -p "$logs"
  echo "$logs"
}

fail_on_reports() {
  local logs="$1"
  if compgen -G "$logs/*" >/dev/null; then
    echo "Sanitizer reports:"
    for report in "$logs"/*; do
      echo "--- $report"
      cat "$report"
    done
    return 1
  fi
}

run_suite gcc "$builds/build"
# The Python package, pip-installed into a fresh virtual environment, with
# the fake worker and kiln-send of the g++ build.
step "python package"
"$root/scripts/test-python.sh" "$builds/build"
run_suite clang "$builds/build-clang"

# Release: the g++ build runs the suite; the clang and mingw-w64 builds only
# have to build, which keeps the run's time in bounds.
run_suite release "$builds/build-release"
step "build-release-clang"
"$root/scripts/build.sh" release-clang "$builds/build-release-clang"

# The Windows x64 build, its tests under Wine (skipped, saying so, only where
# Wine cannot be installed or cannot run).
step "build-windows"
mkdir -p "$builds/build-windows"
windows_log="$builds/build-windows/test-windows.log"
"$root/scripts/test-windows.sh" 2>&1 | tee "$windows_log"
# Built after test-windows.sh, which installs the cross compiler; that has
# built libprotobuf for it too, unless Wine was missing and it stopped early.
step "build-release-windows"
protobuf="$builds/build-deps/protobuf-mingw"
"$root/scripts/mingw-protobuf.sh" "$protobuf"
"$root/scripts/build.sh" release-windows "$builds/build-release-windows" -DKILN_MINGW_DEPS="$protobuf"

# AddressSanitizer + UndefinedBehaviorSanitizer: the whole suite.
asan="$builds/build-asan-ubsan"
step "$(basename "$asan")"
"$root/scripts/build.sh" asan-ubsan "$asan"
logs="$(sanitizer_logs "$asan")"
# A failed test is often a sanitizer's abort: its report is printed either way.
asan_status=0
(
  export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:log_path=$logs/asan"
  export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
  ctest --test-dir "$asan" --output-on-failure -j "$jobs" --timeout 600
) || asan_status=$?
fail_on_reports "$logs" || asan_status=1
((asan_status == 0))

# ThreadSanitizer: the tests with threads of their own or a worker to spawn.
tsan="$builds/build-tsan"
tsan_tests=(runtime_test pipes_test worker_process_test worker_fault_test client_test)
step "$(basename "$tsan")"
(cd "$root" && cmake --preset tsan -B "$tsan")
cmake --build "$tsan" --target "${tsan_tests[@]}"
logs="$(sanitizer_logs "$tsan")"
run_tsan_test() {
  local tsan="$1" test="$2"
  if ! "$tsan/bin/$test" --gtest_brief=1 >"$tsan/$test.log" 2>&1; then
    cat "$tsan/$test.log"
    echo "$test failed under ThreadSanitizer"
    return 1
  fi
  echo "$test passed"
}
export -f run_tsan_test
tsan_status=0
(
  export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:log_path=$logs/tsan"
  printf '%s\n' "${tsan_tests[@]}" | xargs -P "$jobs" -I{} bash -c 'run_tsan_test "$@"' _ "$tsan" {}
) || tsan_status=$?
fail_on_reports "$logs" || tsan_status=1
((tsan_status == 0))

# Fuzzing, from the seed corpora (read only) into a corpus of the build's own.
# A crash, a leak, a time-out or a sanitizer report stops a fuzzer with a
# non-zero status and leaves the input beside its corpus.
if ((fuzz_seconds > 0)); then
  step "fuzzing, ${fuzz_seconds}s per target"
  fuzz_targets=(
    "kiln_request_fuzzer request"
    "kiln_packet_reader_fuzzer packet"
    "kiln_response_roundtrip_fuzzer response"
    "kiln_request_differential_fuzzer request_differential request"
  )
  run_fuzzer() {
    local root="$1" bin="$2" work="$3" seconds="$4" target="$5"
    shift 5
    local seeds=()
    for corpus in "$@"; do seeds+=("$root/fuzz/corpus/$corpus"); done
    mkdir -p "$work/$target"
    if ! "$bin/$target" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
      -artifact_prefix="$work/$target-" "$work/$target" "${seeds[@]}" >"$work/$target.log" 2>&1; then
      tail -n 60 "$work/$target.log"
      echo "$target failed; the input is in $work/$target-*"
      return 1
    fi
    echo "$target: $(grep -h -o 'number_of_executed_units: *[0-9]*' "$work/$target.log")"
  }
  export -f run_fuzzer
  work="$asan/fuzzing"
  mkdir -p "$work"
  # One line per target: its name and its seed folders.
  printf '%s\n' "${fuzz_targets[@]}" |
    xargs -P "$jobs" -L1 bash -c 'run_fuzzer "$@"' _ "$root" "$asan/bin" "$work" "$fuzz_seconds"
fi

step "all passed"
# A skipped part is repeated at the end, where it cannot be missed.
grep -h '^SKIPPED' "$windows_log" || true
