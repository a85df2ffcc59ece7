#!/usr/bin/env bash
# The pictor_kiln Python package: installed with pip from this checkout into a
# fresh virtual environment, then its pytest suite (python/tests/), with the
# fake worker and kiln-send of a C++ build tree.
#
#   scripts/test-python.sh [BUILD_DIR]   (default: build, the gcc preset's)
#
# The environment is made from Debian's /usr/bin/python3 with its packages
# (pybind11, setuptools, pytest, mypy, dask, distributed), not from a python3 that
# comes first on PATH; pip neither builds in isolation nor asks an index.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"

for program in "$build/tests/client/kiln-fake-worker" "$build/bin/kiln-send"; do
  [[ -x "$program" ]] || { echo "$program is missing: build the tree first"; exit 1; }
done

venv="$build/python-venv"
rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
# setup.py builds in build-python/ of the checkout, again only what changed.
(cd "$root" && "$venv/bin/pip" install --no-build-isolation --no-index --quiet .)

# From outside the checkout, so that the installed package is the one imported.
cd "$build"
# The annotations hold, and the hand-written stub matches the built module.
"$venv/bin/python" -m mypy --strict --no-incremental "$root/python/pictor_kiln"
"$venv/bin/python" -m mypy.stubtest --allowlist "$root/python/stubtest-allowlist.txt" pictor_kiln._core
# A test that hangs shows every thread's stack after 5 minutes, and the suite
# ends after 20, as ctest's time limit does for the C++ tests.
KILN_FAKE_WORKER="$build/tests/client/kiln-fake-worker" KILN_SEND="$build/bin/kiln-send" \
  timeout -k 10 1200 "$venv/bin/python" -m pytest -p no:cacheprovider -q -o log_level=WARNING \
  -o faulthandler_timeout=300 "$root/python/tests"
