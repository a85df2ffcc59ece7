#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, then uses the installation as
# a parent would: a consumer project found through find_package() sends a
# request to the installed worker, kiln-send from bin/ answers one with the
# worker it finds by default, and the consumer builds with pkg-config too.
#   install_test.sh <build-dir> <work-dir>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

# The worker's folder holds the worker and everything it needs, and nothing else.
listing="$(cd "$prefix/lib/pictor-kiln" && find . -mindepth 1 | sort | tr '\n' ' ')"
if [[ "$listing" != "./GLSL ./libqvAPI.so ./pictor-kiln " ]]; then
  echo "lib/pictor-kiln holds: $listing"
  exit 1
fi

cmake -S "$here/consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  >"$work/consumer-configure.log" || { cat "$work/consumer-configure.log"; exit 1; }
cmake --build "$work/consumer" >"$work/consumer-build.log" ||
  { cat "$work/consumer-build.log"; exit 1; }
reply="$("$work/consumer/kiln_consumer")"
echo "$reply"
[[ "$reply" == 'reply: report { item { } }' ]]

# kiln-send, moved nowhere, finds the worker of its own installation.
sent="$("$prefix/bin/kiln-send" '{"url": "file:///a.png"}' 2>"$work/kiln-send.err")"
echo "$sent"
[[ "$sent" == '{"report":{"item":{"payload":""},"payload":""}}' ]]
grep -q "Resource Path: \"$prefix/lib/pictor-kiln/GLSL\"" "$work/kiln-send.err"

# The same program builds with what pkg-config gives and works the same.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
read -r -a flags <<<"$(pkg-config --cflags --libs pictor-kiln-client)"
"${CXX:-c++}" -std=c++20 -o "$work/kiln_consumer_pc" "$here/consumer/main.cpp" \
  -DKILN_WORKER="\"$(pkg-config --variable=worker pictor-kiln-client)\"" "${flags[@]}"
[[ "$("$work/kiln_consumer_pc")" == "$reply" ]]
echo "installed tree works"
