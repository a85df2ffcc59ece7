#!/usr/bin/env bash
# Runs one Windows test program under Wine, for ctest and test discovery:
#   run-under-wine.sh WINE PROGRAM [ARGUMENTS...]
#
# Wine now and then trips an assertion in the Linux loader as a program exits
# ("Inconsistency detected by ld.so: dl-fini.c"), after the program itself has
# passed. A run that fails with that message, and only such a run, is started
# again, up to twice; any other failure is the test's own and stands.
set -uo pipefail
wine="$1"
shift
loader_assertion='Inconsistency detected by ld.so'

err="$(mktemp)"
trap 'rm -f "$err"' EXIT
for attempt in 1 2 3; do
  # Standard error reaches ctest as it comes, and is kept to be searched.
  { "$wine" "$@" 2>&1 >&3 3>&- | tee "$err" >&2; } 3>&1
  status="${PIPESTATUS[0]}"
  if ((status == 0)) || ! grep -q "$loader_assertion" "$err"; then
    exit "$status"
  fi
  if ((attempt < 3)); then
    echo "run-under-wine.sh: Wine's loader assertion ended attempt $attempt; running it again" >&2
  fi
done
exit "$status"
