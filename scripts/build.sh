#!/usr/bin/env bash
# Configures and builds one build tree from a preset of CMakePresets.json.
#   scripts/build.sh <preset> <build-dir> [extra cmake arguments...]
# Configuring runs every time, so an option changed since the last run takes
# effect; on an unchanged tree it is quick.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
preset="${1:?usage: scripts/build.sh <preset> <build-dir> [cmake arguments...]}"
build="${2:?usage: scripts/build.sh <preset> <build-dir> [cmake arguments...]}"
shift 2
(cd "$root" && cmake --preset "$preset" -B "$build" "$@")
cmake --build "$build"
