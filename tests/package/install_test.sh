#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, then uses the installation as
# a parent would: consumers built with find_package() and with pkg-config,
# as C++17 and C++20, against the shared and the static library, programs
# and plugins, exchange a request with the installed worker, and
# kiln-send from bin/ answers one with the worker it finds by default.
#   install_test.sh <build-dir> <work-dir>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/consumers.sh"
take_arguments "$@"
prefix="$work/prefix"

libdir="$(cache_value CMAKE_INSTALL_LIBDIR "$build")"
configured_prefix="$(cache_value CMAKE_INSTALL_PREFIX "$build")"

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

check_worker_folder "$prefix/lib/pictor-kiln"
for file in "$libdir/libkiln_client.a" "$libdir/libpictor-kiln-client.so" \
  "$libdir/libpictor-kiln-client.so.0" "$libdir/cmake/pictor_kiln/pictor_kilnConfig.cmake" \
  "$libdir/pkgconfig/pictor-kiln-client.pc" "$libdir/pkgconfig/pictor-kiln-client-static.pc" \
  include/pictor_kiln/installed_worker.hpp include/pictor_kiln/export.hpp \
  share/pictor-kiln/pictor_kiln.proto; do
  [[ -e "$prefix/$file" ]] || fail "the installation lacks $file"
done
check_package_docs "$prefix/share/doc" "$(cache_value CMAKE_PROJECT_VERSION "$build")" \
  libpictor-kiln-client0
check_shared_library "$prefix/$libdir"

check_kiln_send "$prefix" "$work"

# The .pc file names the prefix it was installed to.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
check_pkg_config_paths
[[ "$(pkg-config --variable=prefix pictor-kiln-client)" == "$prefix" ]] ||
  fail "the .pc file's prefix is $(pkg-config --variable=prefix pictor-kiln-client), not $prefix"

# The library's default worker is where this build installs it, at its
# configured prefix; installed elsewhere, PICTOR_KILN_WORKER says where.
build_consumers "$work" "$prefix" "$prefix/lib/pictor-kiln/pictor-kiln" \
  "$configured_prefix/lib/pictor-kiln/pictor-kiln"
finish_checks "installed tree works"
