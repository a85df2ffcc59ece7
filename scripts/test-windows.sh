#!/usr/bin/env bash
# The Windows x64 build: install what is missing, cross-compile it with
# mingw-w64 into build-windows/, and run its tests under Wine.
#   scripts/test-windows.sh [extra ctest arguments...]
#
#   KILN_BUILD_ROOT  where the build tree goes (default: the repository)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KILN_BUILD_ROOT:-$root}/build-windows"
jobs="$(nproc)"

# Lists the packages of "$@" that are not installed.
missing_packages() {
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      echo "$package"
    fi
  done
}

install_packages() {
  echo "Installing: $*"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@"
}

mapfile -t missing < <(missing_packages g++-mingw-w64-x86-64-posix googletest libasio-dev cmake ninja-build)
if ((${#missing[@]} > 0)); then
  install_packages "${missing[@]}"
fi
# Wine's 64-bit packages exist for amd64 machines only. Where Wine cannot be
# installed the Windows tests are skipped, and say so.
mapfile -t missing < <(missing_packages wine wine64)
if ((${#missing[@]} > 0)) && ! install_packages "${missing[@]}"; then
  echo "SKIPPED: Windows tests: Wine could not be installed (${missing[*]})"
  exit 0
fi

echo "=== $(basename "$build")"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
fi
cmake --build "$build"

# Wine keeps its Windows installation (the prefix) inside the build folder,
# and stays quiet.
export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all
# No desktop: nothing here needs a display.
unset DISPLAY WAYLAND_DISPLAY

# Create or update the prefix and wait until it has settled, then keep one
# wine server running for the whole test run: otherwise each test program
# starts its own and waits for it to quit when the program ends.
wineboot -i </dev/null >/dev/null 2>&1
wineserver -w
wineserver -p </dev/null >/dev/null 2>&1 &
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# The first Windows program started brings up Wine's system services, which
# stay for the server's life with that program's standard streams: start
# them here with /dev/null, not from a test whose pipes ctest reads to the
# end.
wine cmd /c exit </dev/null >/dev/null 2>&1

# A time-out on every test: a Wine helper process that inherits a test's pipe
# can keep it open after the test is done.
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 120 "$@"
