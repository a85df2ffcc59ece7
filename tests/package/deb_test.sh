#!/usr/bin/env bash
# Builds the Debian packages and checks what each holds and depends on,
# what lintian says of them, and that the unpacked tree works as a parent
# uses it: kiln-send answers a request, and consumers built with
# find_package() and with pkg-config, as C++17 and C++20, against the shared
# and the static library, programs and plugins, talk to its worker.
# The packages are unpacked into a folder rather than installed, which would
# change the machine the tests run on.
#   deb_test.sh <build-dir> <work-dir>
# The packages come from a build configured for the prefix /usr, as the
# client library carries its worker's installed path: the build tree itself
# when it is one, else a build of the same sources made here.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/consumers.sh"
take_arguments "$@"

if [[ "$(cache_value CMAKE_INSTALL_PREFIX "$build")" != /usr ]]; then
  packaging_build="$work/build"
  echo "building the sources for the prefix /usr in $packaging_build"
  cmake -S "$(cache_value pictor_kiln_SOURCE_DIR "$build")" -B "$packaging_build" -G Ninja \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$(cache_value CMAKE_CXX_COMPILER "$build")" \
    -DKILN_WERROR=ON -DKILN_TESTS=OFF -DKILN_BENCH=OFF >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; exit 1; }
  cmake --build "$packaging_build" -j2 >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; exit 1; }
  build="$packaging_build"
fi

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
version="$(cache_value CMAKE_PROJECT_VERSION "$build")"
arch="$(dpkg --print-architecture)"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
runtime="$work/pictor-kiln_${version}_$arch.deb"
library="$work/libpictor-kiln-client0_${version}_$arch.deb"
development="$work/libpictor-kiln-dev_${version}_$arch.deb"
for deb in "$runtime" "$library" "$development"; do
  [[ -f "$deb" ]] || { echo "no $deb; cpack made: $(cd "$work" && ls ./*.deb)"; exit 1; }
done

# Together the packages hold what `cmake --install` lays out under /usr, no
# more and no less, each file in one of them.
DESTDIR="$work/destdir" cmake --install "$build" --prefix /usr >"$work/install.log"
root="$work/root"
for deb in "$runtime" "$library" "$development"; do dpkg-deb -x "$deb" "$root"; done
package_files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||'; }
if ! diff <(cd "$work/destdir" && find . -mindepth 1 ! -type d | sed 's|^\./||' | sort) \
  <({ package_files "$runtime"; package_files "$library"; package_files "$development"; } | sort); then
  fail "the packages' files differ from what cmake --install lays out (< install, > packages)"
fi
for package in "$runtime" "$library" "$development"; do
  echo "$(basename "$package"):"
  package_files "$package" | sed 's/^/  /'
done

# What a parent relies on, in the package that should hold it.
expect_files() {
  local deb="$1" file
  shift
  local files
  files="$(package_files "$deb")"
  for file in "$@"; do
    grep -qx "$file" <<<"$files" || fail "$(basename "$deb") lacks /$file"
  done
}
expect_files "$runtime" usr/bin/kiln-send usr/share/man/man1/kiln-send.1.gz usr/lib/pictor-kiln/pictor-kiln \
  usr/lib/pictor-kiln/libqvAPI.so usr/share/pictor-kiln/pictor_kiln.proto \
  usr/share/doc/pictor-kiln/copyright usr/share/doc/pictor-kiln/changelog.gz
expect_files "$library" "usr/lib/$multiarch/libpictor-kiln-client.so.0" \
  "usr/lib/$multiarch/libpictor-kiln-client.so.$version" \
  usr/share/doc/libpictor-kiln-client0/copyright usr/share/doc/libpictor-kiln-client0/changelog.gz
expect_files "$development" usr/include/pictor_kiln/client.hpp \
  usr/include/pictor_kiln/installed_worker.hpp usr/include/pictor_kiln/export.hpp \
  "usr/lib/$multiarch/libkiln_client.a" "usr/lib/$multiarch/libpictor-kiln-client.so" \
  "usr/lib/$multiarch/cmake/pictor_kiln/pictor_kilnConfig.cmake" \
  "usr/lib/$multiarch/cmake/pictor_kiln/pictor_kilnConfigVersion.cmake" \
  "usr/lib/$multiarch/pkgconfig/pictor-kiln-client.pc" \
  "usr/lib/$multiarch/pkgconfig/pictor-kiln-client-static.pc" \
  usr/share/doc/libpictor-kiln-dev/copyright usr/share/doc/libpictor-kiln-dev/changelog.gz
[[ -d "$root/usr/lib/pictor-kiln/GLSL" ]] || fail "the worker's GLSL entry is missing"
check_worker_folder "$root/usr/lib/pictor-kiln"
check_package_docs "$root/usr/share/doc" "$version" libpictor-kiln-client0
check_shared_library "$root/usr/lib/$multiarch"

# The runtime's and the shared library's dependencies are what
# dpkg-shlibdeps found, each with the least version its symbols need: the
# worker carries its C++ runtime, kiln-send and the library use the shared
# one, kiln-send libprotobuf. The rendering library is the package's own; the
# library starts the worker of its own version.
expect_shlib_depends() {
  local deb="$1" depends entry package found
  depends="$(dpkg-deb -f "$deb" Depends)"
  echo "$(dpkg-deb -f "$deb" Package) Depends: $depends"
  IFS=',' read -r -a depends_list <<<"${depends//, /,}"
  for package in libc6 libgcc-s1 libstdc++6; do
    found=no
    for entry in "${depends_list[@]}"; do
      [[ "$entry" == "$package (>= "*")" ]] && found=yes
    done
    [[ $found == yes ]] || fail "$(basename "$deb"): no versioned dependency on $package"
  done
  if grep -q qvAPI <<<"$depends"; then
    fail "the rendering library is the package's own: $depends"
  fi
}
expect_shlib_depends "$runtime"
expect_shlib_depends "$library"
[[ ", $(dpkg-deb -f "$library" Depends), " == *", pictor-kiln (= $version), "* ]] ||
  fail "libpictor-kiln-client0 should depend on pictor-kiln (= $version)"
# Programs built against the shared library depend on its package (shlibs).
shlibs="$(dpkg-deb -I "$library" shlibs 2>&1)" || true
[[ "$shlibs" == "libpictor-kiln-client 0 libpictor-kiln-client0 "* ]] ||
  fail "libpictor-kiln-client0's shlibs file: $shlibs"
# The headers and libraries need nothing but the worker and the shared library
# of their version, and libseccomp's link library for the static one.
depends="$(dpkg-deb -f "$development" Depends)"
echo "libpictor-kiln-dev Depends: $depends"
[[ "$depends" == "pictor-kiln (= $version), libpictor-kiln-client0 (= $version), libseccomp-dev" ]] ||
  fail "libpictor-kiln-dev should depend on pictor-kiln and libpictor-kiln-client0 (= $version) and libseccomp-dev alone"

# lintian: errors fail, the rest is shown.
for deb in "$runtime" "$library" "$development"; do
  lintian_output="$(lintian --display-info --fail-on error "$deb" 2>&1)" ||
    fail "lintian finds errors in $(basename "$deb")"
  echo "lintian $(basename "$deb"):"
  sed 's/^/  /' <<<"${lintian_output:-(nothing)}"
done

check_kiln_send "$root/usr" "$work"

# The .pc file names /usr plainly, so pkg-config leaves out the system's own
# folders; for the unpacked tree, the prefix is moved there.
export PKG_CONFIG_PATH="$root/usr/lib/$multiarch/pkgconfig"
check_pkg_config_paths
[[ "$(pkg-config --variable=prefix pictor-kiln-client)" == /usr ]] ||
  fail "the .pc file's prefix is $(pkg-config --variable=prefix pictor-kiln-client), not /usr"
build_consumers "$work" "$root/usr" "$root/usr/lib/pictor-kiln/pictor-kiln" \
  /usr/lib/pictor-kiln/pictor-kiln --define-variable=prefix="$root/usr"
finish_checks "packages check out"
