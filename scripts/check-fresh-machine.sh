#!/usr/bin/env bash
# Runs the README's two commands on a fresh Debian 12 machine, as a new user
# would: a minimal root made with debootstrap (--variant=minbase, plus git
# and ca-certificates), with /proc, /sys, /dev, /dev/pts and a tmpfs /dev/shm
# mounted, the committed checkout cloned into it, then, inside it as root,
# scripts/main-job.sh and scripts/test-all.sh one after the other. Reports
# each command's exit status and time, and exits 0 only when both passed.
#
#   scripts/check-fresh-machine.sh
#
#   KILN_DEBIAN_MIRROR  the archive to bootstrap from (default: deb.debian.org)
#   KILN_FRESH_LOGS     where each command's output is kept
#                       (default: a new folder under /var/tmp)
#   KILN_FUZZ_SECONDS   passed to test-all.sh (default there: 60)
#
# Only what is committed is cloned. Run as root; it takes a long time (the
# whole test suite, after installing everything), so it is not part of
# .ci/run: run it whenever the dependencies change. Whatever happens, the
# root is unmounted and removed at the end; the logs stay.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/lib/packages.sh"

if ((EUID != 0)); then
  echo "check-fresh-machine.sh: run it as root (it mounts and chroots)" >&2
  exit 2
fi

mirror="${KILN_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
logs="${KILN_FRESH_LOGS:-$(mktemp -d /var/tmp/kiln-fresh-logs.XXXXXX)}"
mkdir -p "$logs"
ensure_packages debootstrap git ca-certificates

work="$(mktemp -d /var/tmp/kiln-fresh-root.XXXXXX)"
target="$work/root"
mounted=()

# Ends every process still running in the root (a Wine server, say), then
# unmounts in reverse order and removes the root, never crossing into a
# mount that is still there.
cleanup() {
  local entry pid
  for entry in /proc/[0-9]*/root; do
    if [[ "$(readlink "$entry" 2>/dev/null)" == "$target" ]]; then
      pid="${entry#/proc/}"
      kill -KILL "${pid%/root}" 2>/dev/null || true
    fi
  done
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
  if findmnt -rn -o TARGET | grep -q "^$target"; then
    echo "check-fresh-machine.sh: left $work in place: something is still mounted under it" >&2
  else
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mount_into() {
  local where="$target$1"
  shift
  mkdir -p "$where"
  mount "$@" "$where"
  mounted+=("$where")
}

echo "=== debootstrap --variant=minbase bookworm into $target (log: $logs/debootstrap.log)"
if ! debootstrap --variant=minbase --include=git,ca-certificates bookworm "$target" "$mirror" \
  >"$logs/debootstrap.log" 2>&1; then
  tail -n 30 "$logs/debootstrap.log"
  echo "check-fresh-machine.sh: debootstrap failed" >&2
  exit 1
fi
# The archive areas a Debian 12 machine is installed with.
cat >"$target/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb ${KILN_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security} bookworm-security main
EOF
cp /etc/resolv.conf "$target/etc/resolv.conf"

mount_into /proc -t proc proc
mount_into /sys -t sysfs sysfs
mount_into /dev --bind /dev
mount_into /dev/pts --bind /dev/pts
mount_into /dev/shm -t tmpfs -o mode=1777 shm

git clone --quiet "$root" "$target/root/pictor-kiln"
echo "=== cloned $(git -C "$root" rev-parse --short HEAD) into /root/pictor-kiln"

# run_inside <name> <command>: runs a README command in the clone, as root
# with a clean environment; its output goes to $logs/<name>.log.
declare -A status seconds
run_inside() {
  local name="$1" command="$2" started=$SECONDS
  echo "=== $command (log: $logs/$name.log)"
  local result=0
  chroot "$target" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${KILN_FUZZ_SECONDS:+KILN_FUZZ_SECONDS="$KILN_FUZZ_SECONDS"} \
    /bin/bash -c "cd /root/pictor-kiln && $command" </dev/null >"$logs/$name.log" 2>&1 || result=$?
  status[$name]=$result
  seconds[$name]=$((SECONDS - started))
  if ((result != 0)); then
    tail -n 40 "$logs/$name.log"
  fi
}

run_inside main-job scripts/main-job.sh
run_inside test-all scripts/test-all.sh

echo "=== on a fresh Debian 12 root (minbase, git and ca-certificates):"
failed=0
for name in main-job test-all; do
  printf '  scripts/%s.sh: status %d in %dm%02ds\n' "$name" "${status[$name]}" \
    $((seconds[$name] / 60)) $((seconds[$name] % 60))
  ((status[$name] == 0)) || failed=1
done
echo "  logs: $logs"
exit "$failed"
