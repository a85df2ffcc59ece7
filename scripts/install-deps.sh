#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/lib/packages.sh"

packages=(
  build-essential g++ clang libclang-rt-14-dev cmake ninja-build pkg-config python3
  # llvm-symbolizer, for sanitizer reports with function names and lines.
  llvm
  dpkg-dev file lintian help2man
  libasio-dev
  # Confined workers' system call filter.
  libseccomp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  protobuf-compiler libprotobuf-dev python3-protobuf
  # pip builds the Python package as a wheel (python3-wheel) against the
  # interpreter's headers (python3-dev: pybind11-dev does not bring them).
  python3-venv python3-setuptools python3-wheel python3-dev python3-pybind11 pybind11-dev
  python3-pytest python3-mypy
  python3-dask python3-distributed
  libicu-dev unicode-data
  valgrind
)

ensure_packages "${packages[@]}"
