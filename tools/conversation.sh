#!/bin/sh
# A short, real conversation with the worker through kiln-send: a few
# requests go in as JSON, the worker logs each one as it handles it (passed
# on to standard error), and each reply comes back as one line of JSON on
# standard output. One worker, so that the log reads in the order of the
# requests; at the end kiln-send closes its input and the worker ends (the
# line it writes then to say so is news to no one, and kiln-send drops it).
#
# Usage: tools/conversation.sh [BUILD_DIR]     (default: build)
set -eu

build_dir=${1:-build}
bin=$build_dir/bin
for program in kiln-send pictor-kiln; do
  if [ ! -x "$bin/$program" ]; then
    echo "conversation.sh: $bin/$program is missing; build first: cmake --build $build_dir" >&2
    exit 2
  fi
done

# One request per line: a plain url; a url with quotes and non-ASCII letters
# and a transformation with effects, fractional and negative floats and a
# negative flip_mode; a transformation alone with extreme values; an empty
# request (every field at its default).
requests=$(cat <<'JSON'
{"url": "file:///photos/cat.jpg"}
{"url": "https://example.com/caf\u00e9/\"men\u00fc\" l'été.png", "transformation": {"effects": [{}, {}], "position": 0.5, "rotation": 90, "insets_top": 0.1, "insets_left": 12.75, "insets_bottom": -3.5, "flip_mode": -1}}
{"transformation": {"rotation": -45.25, "insets_right": 1e-5, "flip_mode": -2147483648}}
{}
JSON
)

echo "== Requests (protobuf JSON, one per line)"
printf '%s\n' "$requests"
echo
# kiln-send writes replies and passed-on log lines in batches of their own, so
# the two streams are kept apart and shown one after the other.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
replies=$(printf '%s\n' "$requests" |
  "$bin/kiln-send" --worker "$bin/pictor-kiln" --workers 1 --timeout 10 2>"$log") || status=$?
echo "== The worker's log, as kiln-send passed it on (standard error)"
cat "$log"
echo
echo "== Replies, one JSON line per request in request order (standard output)"
printf '%s\n' "$replies"
echo
if [ "$status" -eq 0 ]; then
  echo "== Every request was answered (kiln-send status 0)"
else
  echo "== kiln-send failed with status $status" >&2
fi
exit "$status"
