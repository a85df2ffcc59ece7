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

# Every file and folder, with the build type's name taken out of the one file
# CMake names after it.
files="$(dpkg-deb -c "$deb" | awk '{print $6}' | sed -E 's/Targets-[a-z]+\.cmake$/Targets-TYPE.cmake/' |
  sort)"
expected="$(sort <<'LIST'
./usr/
./usr/bin/
./usr/bin/kiln-send
./usr/include/
./usr/include/pictor_kiln/
./usr/include/pictor_kiln.pb.h
./usr/include/pictor_kiln/client.hpp
./usr/include/pictor_kiln/json_form.hpp
./usr/include/pictor_kiln/worker_error.hpp
./usr/lib/
./usr/lib/cmake/
./usr/lib/cmake/pictor_kiln/
./usr/lib/cmake/pictor_kiln/pictor_kilnConfig.cmake
./usr/lib/cmake/pictor_kiln/pictor_kilnConfigVersion.cmake
./usr/lib/cmake/pictor_kiln/pictor_kilnTargets-TYPE.cmake
./usr/lib/cmake/pictor_kiln/pictor_kilnTargets.cmake
./usr/lib/libkiln_client.a
./usr/lib/libkiln_client_proto.a
./usr/lib/pictor-kiln/
./usr/lib/pictor-kiln/GLSL/
./usr/lib/pictor-kiln/libqvAPI.so
./usr/lib/pictor-kiln/pictor-kiln
./usr/lib/pkgconfig/
./usr/lib/pkgconfig/pictor-kiln-client.pc
./usr/share/
./usr/share/pictor-kiln/
./usr/share/pictor-kiln/pictor_kiln.proto
LIST
)"
if [[ "$files" != "$expected" ]]; then
  echo "the package's files differ from the expected list:"
  diff <(echo "$expected") <(echo "$files") || true
  exit 1
fi

# The dependencies dpkg-shlibdeps found, and the one the client's headers add.
# The worker carries its C++ runtime, kiln-send uses the shared one.
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
names=" $(sed -E 's/ \([^)]*\)//g; s/,//g' <<<"$depends") "
for package in libc6 libgcc-s1 libstdc++6 libprotobuf32 libprotobuf-dev; do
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

dpkg-deb -x "$deb" "$work/root"
sent="$("$work/root/usr/bin/kiln-send" '{"url": "file:///a.png"}' 2>"$work/kiln-send.err")"
echo "$sent"
[[ "$sent" == '{"report":{"item":{"payload":""},"payload":""}}' ]]
grep -q "Resource Path: \"$work/root/usr/lib/pictor-kiln/GLSL\"" "$work/kiln-send.err"
echo "package checks out"
