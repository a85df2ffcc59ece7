#!/usr/bin/env bash
# The main job: install what is missing, build, then hold a real conversation
# with the worker.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" gcc "$root/build"
exec "$root/tools/conversation.sh" "$root/build"
