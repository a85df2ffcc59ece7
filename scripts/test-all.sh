#!/usr/bin/env bash
# Every test: install what is missing, then, in stages:
#   gcc            the g++ build and the whole suite, then the Python
#                  package's tests against it;
#   clang          the clang build and the whole suite;
#   release        Release builds (-O3, NDEBUG) with g++ and clang, warnings
#                  as errors, and the whole suite in the g++ one, for the
#                  warnings only the optimiser gives and the faults only
#                  NDEBUG shows;
#   windows        the Windows x64 build (mingw-w64) and its tests under
#                  Wine, then its Release build;
#   asan-ubsan     the whole suite again with AddressSanitizer +
#                  UndefinedBehaviorSanitizer (clang), whose worker binary
#                  is the sanitized one the tests spawn; the same build
#                  carries the fuzz targets, each run for a bounded time
#                  from the seed corpora;
#   tsan           the threaded tests (run time, packet streams, the worker
#                  process, and the client's pool against the real worker
#                  and the fake one) with ThreadSanitizer.
# Any sanitizer report, in a test or in a worker a test started, fails the
# run, whether or not the test noticed it.
#
# The stages are independent of each other; on a machine with the cores for
# it several run at once (one per 4 processors), each writing to a log of
# its own. A stage's end is reported as it comes, with its time, and the
# whole log of a stage that failed is printed; a summary closes the run.
#
#   KILN_BUILD_ROOT    where the build trees go (default: the repository)
#   KILN_FUZZ_SECONDS  time per fuzz target (default 60; 0 skips fuzzing)
#   KILN_STAGES        how many stages run at once (default: processors / 4,
#                      at least 1)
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

# Fuzzing, from the seed corpora (read only) into a corpus of the build's own.
# A crash, a leak, a time-out or a sanitizer report stops a fuzzer with a
# non-zero status and leaves the input beside its corpus.
run_fuzzers() {
  local asan="$1"
  ((fuzz_seconds > 0)) || return 0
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
}

# --- The stages. Each runs in a subshell of its own, failing at its first
# failed command.

stage_gcc() {
  run_suite gcc "$builds/build"
  # The Python package, pip-installed into a fresh virtual environment, with
  # the fake worker and kiln-send of the g++ build.
  step "python package"
  "$root/scripts/test-python.sh" "$builds/build"
}

stage_clang() {
  run_suite clang "$builds/build-clang"
}

# Release: the g++ build runs the suite; the clang build only has to build,
# which keeps the run's time in bounds.
stage_release() {
  run_suite release "$builds/build-release"
  step "build-release-clang"
  "$root/scripts/build.sh" release-clang "$builds/build-release-clang"
}

# The Windows x64 build, its tests under Wine (skipped, saying so, only where
# Wine cannot be installed or cannot run), then its Release build, which only
# has to build. That comes after test-windows.sh, which installs the cross
# compiler and builds libprotobuf for it, unless Wine was missing and it
# stopped early.
stage_windows() {
  step "build-windows"
  mkdir -p "$builds/build-windows"
  "$root/scripts/test-windows.sh"
  step "build-release-windows"
  local protobuf="$builds/build-deps/protobuf-mingw"
  "$root/scripts/mingw-protobuf.sh" "$protobuf"
  "$root/scripts/build.sh" release-windows "$builds/build-release-windows" -DKILN_MINGW_DEPS="$protobuf"
}

# AddressSanitizer + UndefinedBehaviorSanitizer: the whole suite, then the
# fuzz targets of the same build.
stage_asan_ubsan() {
  local asan="$builds/build-asan-ubsan"
  step "$(basename "$asan")"
  "$root/scripts/build.sh" asan-ubsan "$asan"
  local logs
  logs="$(sanitizer_logs "$asan")"
  # A failed test is often a sanitizer's abort: its report is printed either way.
  local asan_status=0
  (
    export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:log_path=$logs/asan"
    export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
    ctest --test-dir "$asan" --output-on-failure -j "$jobs" --timeout 600
  ) || asan_status=$?
  fail_on_reports "$logs" || asan_status=1
  ((asan_status == 0))
  run_fuzzers "$asan"
}

# ThreadSanitizer: the tests with threads of their own or a worker to spawn.
stage_tsan() {
  local tsan="$builds/build-tsan"
  local tsan_tests=(runtime_test pipes_test worker_process_test worker_fault_test client_test)
  step "$(basename "$tsan")"
  (cd "$root" && cmake --preset tsan -B "$tsan")
  cmake --build "$tsan" --target "${tsan_tests[@]}"
  local logs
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
  local tsan_status=0
  (
    export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:log_path=$logs/tsan"
    printf '%s\n' "${tsan_tests[@]}" | xargs -P "$jobs" -I{} bash -c 'run_tsan_test "$@"' _ "$tsan" {}
    # The run time's hand-offs once more on one processor, where the threads
    # take turns in other orders than on many.
    taskset -c 0 "$tsan/bin/runtime_test" --gtest_repeat=50 --gtest_brief=1 >"$tsan/runtime_test-one-cpu.log" 2>&1 ||
      { cat "$tsan/runtime_test-one-cpu.log"; echo "runtime_test failed under ThreadSanitizer on one processor"; exit 1; }
    echo "runtime_test passed on one processor"
  ) || tsan_status=$?
  fail_on_reports "$logs" || tsan_status=1
  ((tsan_status == 0))
}

# --- Running them.

# Longest first, so that the run ends soon after its longest stage.
stages=(asan_ubsan windows gcc tsan release clang)
stage_slots="${KILN_STAGES:-$((jobs / 4))}"
((stage_slots >= 1)) || stage_slots=1
stage_logs="$builds/stage-logs"
rm -rf "$stage_logs"
mkdir -p "$stage_logs"

declare -A stage_pid=() stage_started=() stage_status=() stage_seconds=()
pid_stage=()
minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

start_stage() {
  local stage="$1"
  echo "=== ${stage//_/-}: started ($(minutes $((SECONDS - started)))), log: $stage_logs/$stage.log"
  ("stage_$stage") >"$stage_logs/$stage.log" 2>&1 </dev/null &
  stage_pid[$stage]=$!
  pid_stage[$!]="$stage"
  stage_started[$stage]=$SECONDS
}

# Waits for any running stage to end and reports it.
finish_a_stage() {
  local pid status=0
  wait -n -p pid "${stage_pid[@]}" || status=$?
  local stage="${pid_stage[$pid]}"
  unset "stage_pid[$stage]"
  stage_status[$stage]=$status
  stage_seconds[$stage]=$((SECONDS - stage_started[$stage]))
  if ((status == 0)); then
    echo "=== ${stage//_/-}: passed in $(minutes "${stage_seconds[$stage]}")"
    # What ran: ctest's and pytest's counts, the fuzzers' runs, what was skipped.
    grep -h -E '% tests passed|^[0-9]+ passed|number_of_executed_units|^SKIPPED' \
      "$stage_logs/$stage.log" | sed 's/^/    /' || true
  else
    echo "=== ${stage//_/-}: FAILED (status $status) in $(minutes "${stage_seconds[$stage]}"); its log:"
    cat "$stage_logs/$stage.log"
    echo "=== end of ${stage//_/-}'s log"
  fi
}

echo "=== ${#stages[@]} stages, up to $stage_slots at once, $jobs processors"
for stage in "${stages[@]}"; do
  while ((${#stage_pid[@]} >= stage_slots)); do finish_a_stage; done
  start_stage "$stage"
done
while ((${#stage_pid[@]} > 0)); do finish_a_stage; done

echo "=== summary ($(minutes $((SECONDS - started))) in all)"
failed=0
for stage in "${stages[@]}"; do
  if ((stage_status[$stage] == 0)); then verdict=passed; else verdict=FAILED failed=1; fi
  printf '  %-12s %-7s %s\n' "${stage//_/-}" "$verdict" "$(minutes "${stage_seconds[$stage]}")"
done
# A skipped part is repeated at the end, where it cannot be missed.
grep -h '^SKIPPED' "$stage_logs"/*.log || true
if ((failed)); then
  echo "=== some stages FAILED"
  exit 1
fi
echo "=== all passed"
