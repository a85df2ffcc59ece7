#!/usr/bin/env bash
# The Windows x64 build: install what is missing, cross-compile it with
# mingw-w64 into build-windows/, and run its tests under Wine.
#   scripts/test-windows.sh [extra ctest arguments...]
#
#   KILN_BUILD_ROOT  where the build tree goes (default: the repository)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KILN_BUILD_ROOT:-$root}/build-windows"
# libprotobuf for the client, built once by scripts/mingw-protobuf.sh.
protobuf="${KILN_BUILD_ROOT:-$root}/build-deps/protobuf-mingw"
jobs="$(nproc)"

source "$root/scripts/lib/packages.sh"

ensure_packages g++-mingw-w64-x86-64-posix googletest libasio-dev cmake ninja-build
# Wine's 64-bit packages exist for amd64 machines only. Where Wine cannot be
# installed the Windows tests are skipped, and say so.
mapfile -t missing < <(missing_packages wine wine64)
if ((${#missing[@]} > 0)) && ! install_packages "${missing[@]}"; then
  echo "SKIPPED: Windows tests: Wine could not be installed (${missing[*]})"
  exit 0
fi

"$root/scripts/mingw-protobuf.sh" "$protobuf"

echo "=== $(basename "$build")"
(cd "$root" && cmake --preset windows -B "$build" -DKILN_MINGW_DEPS="$protobuf")
cmake --build "$build"

export WINEDEBUG=-all
# No desktop: nothing here needs a display.
unset DISPLAY WAYLAND_DISPLAY

# Brings Wine up on the prefix (its Windows installation) "$1", writing what
# it says to "$2". Creates or updates the prefix and waits until it has
# settled, then keeps one wine server running for the whole test run:
# otherwise each test program starts its own and waits for it to quit when the
# program ends. The first Windows program started brings up Wine's system
# services, which stay for the server's life with that program's standard
# streams: start them here with /dev/null, not from a test whose pipes ctest
# reads to the end. Fails when that first program cannot run.
start_wine() {
  export WINEPREFIX="$1"
  local log="$2"
  {
    echo "--- wineboot -i (prefix $WINEPREFIX)"
    wineboot -i </dev/null || echo "wineboot exited with status $?"
    wineserver -w || echo "wineserver -w exited with status $?"
  } >"$log" 2>&1
  wineserver -p </dev/null >/dev/null 2>&1 &
  echo "--- wine cmd /c exit" >>"$log"
  wine cmd /c exit </dev/null >>"$log" 2>&1
}

stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
temporary_prefix=""
trap 'stop_wine; [[ -z "$temporary_prefix" ]] || rm -rf "$temporary_prefix"' EXIT

# The prefix lives inside the build folder. Should Wine fail to start there,
# what it said is shown and a fresh prefix under the system's temporary folder
# is tried before giving up.
wine_log="$build/wine-start.log"
echo "Starting Wine (what it says goes to $wine_log)"
if ! start_wine "$build/wine-prefix" "$wine_log"; then
  echo "Wine did not start with the prefix in the build folder:"
  cat "$wine_log"
  stop_wine
  temporary_prefix="$(mktemp -d)"
  if ! start_wine "$temporary_prefix" "$wine_log"; then
    echo "Wine did not start with a fresh prefix either:"
    cat "$wine_log"
    # Wine is installed but this machine cannot run it (a sandbox without
    # what Wine needs, say): the Windows build above still had to compile.
    echo "SKIPPED: Windows tests: Wine is installed but cannot run here: $(tail -n 1 "$wine_log")"
    exit 0
  fi
fi

# A time-out on every test: a Wine helper process that inherits a test's pipe
# can keep it open after the test is done. Wine's own failures (see
# cmake/run-under-wine.sh, the build's test runner) are retried there; a
# test's own failure fails the run.
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 120 "$@"
