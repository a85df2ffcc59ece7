#!/usr/bin/env bash
# libprotobuf for the Windows x64 build, which Debian does not ship: Debian's
# own source package, of the very version the build machine's protoc and
# libprotobuf-dev have, with Debian's patches applied, cross-compiled with
# mingw-w64 into a static library installed under <prefix>.
#   scripts/mingw-protobuf.sh <prefix>
#
# <prefix> keeps a stamp naming the Debian version it holds; when that is
# still the installed one, nothing is done.
#
#   KILN_BUILD_ROOT  where the work folder goes (default: the repository)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
prefix="${1:?usage: scripts/mingw-protobuf.sh <prefix>}"
work="${KILN_BUILD_ROOT:-$root}/build-deps/protobuf-mingw-work"
source "$root/scripts/lib/packages.sh"

ensure_packages dpkg-dev g++-mingw-w64-x86-64-posix cmake ninja-build \
  libprotobuf-dev protobuf-compiler debian-archive-keyring

# The generated code must come from the protoc that the library matches, so
# the version is the installed libprotobuf-dev's, binary rebuilds aside.
source_package="$(dpkg-query -W -f='${source:Package}' libprotobuf-dev)"
version="$(dpkg-query -W -f='${source:Version}' libprotobuf-dev)"
stamp_text="$source_package $version x86_64-w64-mingw32 static"
mkdir -p "$prefix"
prefix="$(cd "$prefix" && pwd)"
stamp="$prefix/kiln-protobuf.stamp"
if [[ -f "$stamp" && "$(cat "$stamp")" == "$stamp_text" ]]; then
  echo "libprotobuf for mingw-w64 is up to date in $prefix ($version)"
  exit 0
fi
# The prefix is emptied before installing: refuse one that holds anything
# but an earlier build of this script.
if [[ ! -f "$stamp" && -n "$(ls -A "$prefix")" ]]; then
  echo "error: $prefix is not empty and was not made by $(basename "$0"); give another prefix" >&2
  exit 1
fi
echo "Building libprotobuf $version for mingw-w64 into $prefix (work folder $work)"
rm -rf "$work"
mkdir -p "$work"

# The source comes through apt with a configuration of its own: its own
# deb-src list, index folder and cache, none of the system's update hooks.
# The system's sources, lists and cache stay as they are. apt checks the
# indexes' signatures against Debian's archive keys and the downloaded files
# against the checksums those indexes list, as for any package.
. /etc/os-release
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
apt_dir="$work/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=$keyring] http://deb.debian.org/debian $VERSION_CODENAME main
deb-src [signed-by=$keyring] http://deb.debian.org/debian $VERSION_CODENAME-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security $VERSION_CODENAME-security main
EOF
cat >"$apt_dir/apt.conf" <<EOF
Dir::Etc::sourcelist "$apt_dir/sources.list";
Dir::Etc::sourceparts "$apt_dir/sources.list.d";
Dir::State::Lists "$apt_dir/lists";
Dir::Cache "$apt_dir/cache";
#clear APT::Update::Pre-Invoke;
#clear APT::Update::Post-Invoke;
#clear APT::Update::Post-Invoke-Success;
EOF
apt-get -c "$apt_dir/apt.conf" -qq update
# apt downloads as its own unprivileged user where it can write.
download="$work/download"
mkdir -p "$download"
if [[ $EUID -eq 0 ]] && id _apt >/dev/null 2>&1; then
  chown _apt "$download"
fi
if ! (cd "$download" && apt-get -c "$apt_dir/apt.conf" -qq source --download-only "$source_package=$version"); then
  # Debian's archive keeps only the newest version of each suite's sources.
  echo "error: could not fetch the source of $source_package $version (see above). If Debian" \
    "no longer has that version, upgrade libprotobuf-dev and protobuf-compiler to the one it" \
    "has, then run this again." >&2
  exit 1
fi
# What the steps below say goes to a log, shown when one fails: protobuf's
# own build gives warnings that are not ours to fix.
log="$work/build.log"
logged() {
  if ! "$@" >>"$log" 2>&1; then
    tail -n 80 "$log"
    echo "error: $1 failed for libprotobuf; its whole log is $log" >&2
    exit 1
  fi
}

# Extracting applies Debian's patches, security fixes among them. dpkg-source
# warns that it cannot check the .dsc's signature (Debian's developer keys are
# not installed): apt has checked the files against the signed index.
logged dpkg-source -x "$download/${source_package}_${version#*:}.dsc" "$work/source"
echo "Debian's patches applied: $(sed -n 's/^dpkg-source: info: applying //p' "$log" | tr '\n' ' ')"

# Release (-O3, NDEBUG), static, the library only: the build machine's protoc
# generates the code.
logged cmake -S "$work/source" -B "$work/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -Dprotobuf_BUILD_TESTS=OFF \
  -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
  -Dprotobuf_BUILD_SHARED_LIBS=OFF \
  -Dprotobuf_WITH_ZLIB=OFF
logged cmake --build "$work/build"
rm -rf "$prefix"
logged cmake --install "$work/build"
echo "$stamp_text" >"$prefix/kiln-protobuf.stamp"
rm -rf "$work"
echo "libprotobuf $version for mingw-w64 installed in $prefix"
