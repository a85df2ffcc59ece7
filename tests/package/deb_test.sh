#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks what it holds, what
# it depends on, and that its kiln-send answers a request. The package is
# unpacked into a folder rather than installed, which would change the
# machine the tests run on.
#   deb_test.sh <build-dir> <work-dir>
set -euo pipefail
build="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work"

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" ||
  { cat "$work/cpack.log"; exit 1; }
debs=("$work"/pictor-kiln_*.deb)
deb="${debs[0]}"
echo "package: $(basename "$deb")"

# The package holds what `cmake --install` lays out under /usr, no more and
# no less.
DESTDIR="$work/destdir" cmake --install "$build" --prefix /usr >"$work/install.log"
dpkg-deb -x "$deb" "$work/root"
if ! diff <(cd "$work/destdir" && find . -mindepth 1 | sort) \
  <(cd "$work/root" && find . -mindepth 1 | sort); then
  echo "the package's files differ from what cmake --install lays out (< install, > package)"
  exit 1
fi
# Among them, what a parent relies on.
for file in bin/kiln-send lib/pictor-kiln/pictor-kiln lib/pictor-kiln/libqvAPI.so \
  lib/pictor-kiln/GLSL include/pictor_kiln/client.hpp include/pictor_kiln/messages.hpp \
  lib/libkiln_client.a lib/cmake/pictor_kiln/pictor_kilnConfig.cmake \
  lib/cmake/pictor_kiln/pictor_kilnConfigVersion.cmake lib/pkgconfig/pictor-kiln-client.pc \
  share/pictor-kiln/pictor_kiln.proto; do
  if [[ ! -e "$work/root/usr/$file" ]]; then
    echo "the package lacks /usr/$file"
    exit 1
  fi
done
# The worker's folder holds the worker and what it needs, nothing else.
listing="$(cd "$work/root/usr/lib/pictor-kiln" && find . -mindepth 1 | sort | tr '\n' ' ')"
[[ "$listing" == "./GLSL ./libqvAPI.so ./pictor-kiln " ]] || { echo "lib/pictor-kiln: $listing"; exit 1; }

# The dependencies dpkg-shlibdeps found.
# The worker carries its C++ runtime, kiln-send uses the shared one.
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
names=" $(sed -E 's/ \([^)]*\)//g; s/,//g' <<<"$depends") "
for package in libc6 libgcc-s1 libstdc++6 libprotobuf32; do
  if [[ "$names" != *" $package "* ]]; then
    echo "missing dependency: $package"
    exit 1
  fi
done
# Nothing names the package's own rendering library as a dependency.
if grep -q qvAPI <<<"$depends"; then
  echo "the rendering library is the package's own: $depends"
  exit 1
fi

sent="$("$work/root/usr/bin/kiln-send" '{"url": "file:///a.png"}' 2>"$work/kiln-send.err")"
echo "$sent"
[[ "$sent" == '{"report":{"item":{"payload":""},"payload":""}}' ]]
grep -q "Resource Path: \"$work/root/usr/lib/pictor-kiln/GLSL\"" "$work/kiln-send.err"
echo "package checks out"
