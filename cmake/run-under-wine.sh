#!/usr/bin/env bash
# Runs one Windows test program under Wine, for ctest and test discovery:
#   run-under-wine.sh WINE PROGRAM [ARGUMENTS...]
#
# Wine itself fails now and then, on a loaded machine most, in ways that are
# none of the test's doing. A run that fails in one of these ways, and only
# such a run, is started again, up to twice:
#   - the assertion Wine trips in the Linux loader as a program exits, after
#     the program itself has passed ("Inconsistency detected by ld.so");
#   - Wine's CreateProcessW failing with ERROR_INTERNAL_ERROR, which a test
#     that starts a process reports as "CreateProcessW: Internal error (os
#     error 1359)";
#   - a program that never ran: it failed without a byte on standard output,
#     where every test program writes a line before anything else.
# Any other failure is the test's own and stands at once.
set -uo pipefail
wine="$1"
shift
wine_faults=('Inconsistency detected by ld.so' 'CreateProcessW: Internal error (os error 1359)')

out="$(mktemp)"
err="$(mktemp)"
status_file="$(mktemp)"
trap 'rm -f "$out" "$err" "$status_file"' EXIT
exec 3>&1 4>&2

# wine_fault: whether the last run failed in one of Wine's own ways.
wine_fault() {
  [[ -s "$out" ]] || return 0
  local fault
  for fault in "${wine_faults[@]}"; do
    grep -qF "$fault" "$out" "$err" && return 0
  done
  return 1
}

for attempt in 1 2 3; do
  # Both streams reach ctest as they come, and are kept to be searched.
  { { "$wine" "$@" 2>&1 1>&5 3>&- 4>&- 5>&-; echo $? >"$status_file"; } | tee "$err" >&4; } 5>&1 |
    tee "$out" >&3
  status="$(cat "$status_file")"
  if ((status == 0)) || ! wine_fault; then
    exit "$status"
  fi
  if ((attempt < 3)); then
    echo "run-under-wine.sh: Wine itself failed attempt $attempt (status $status); running it again" >&2
  fi
done
exit "$status"
