#!/usr/bin/env bash
# Runs one command (a test binary, kelvctl, a script of ours) the way the
# suites run: in a private mount namespace where the machine's root file system
# is read-only, so nothing it does by mistake lands on the developer's machine.
#
#   scripts/sandbox.sh [--rw DIR]... CMD [ARG]...
#
# Writable inside: the checkout and its build trees, /tmp, /var/tmp, /dev/shm,
# the bed images' cache (a bed suite builds and boots images there), /run (a
# tmpfs of its own on the host) and each --rw DIR. The node's own directories
# (/etc/kelvra, /var/lib/kelvra, /run/kelvra, /var/log/kelvra) get an empty
# tmpfs each, so kelvctl can run and leaves nothing behind. Everything else,
# /, /etc, /home, /root, /opt, /srv and /usr/local among it, refuses writes
# with EROFS, which shows up as a plain error in the run.
set -euo pipefail
[[ $(id -u) == 0 ]] || { echo "sandbox: run as root (it makes a mount namespace)" >&2; exit 2; }
rw=()
while [[ ${1:-} == --rw ]]; do rw+=("$2"); shift 2; done
(($#)) || { echo "usage: scripts/sandbox.sh [--rw DIR]... CMD [ARG]..." >&2; exit 2; }
here=$(cd "$(dirname "$0")/.." && pwd)
cache=${KELVRA_TESTBED_CACHE:-/var/cache/kelvra-testbed}
mkdir -p "$cache"
export KELVRA_SANDBOX_RW="$here /tmp /var/tmp /dev/shm $cache ${rw[*]}"
exec unshare -m --propagation private -- bash -c '
  set -e
  keep=()
  for d in $KELVRA_SANDBOX_RW; do
    d=$(realpath -m "$d"); [[ -d $d ]] || continue
    findmnt -n -M "$d" >/dev/null || mount --bind "$d" "$d"
    keep+=("$d")
  done
  mount -o remount,bind,ro /
  for d in "${keep[@]}"; do mount -o remount,bind,rw "$d" 2>/dev/null || true; done
  for d in /etc/kelvra /var/lib/kelvra /run/kelvra /var/log/kelvra; do
    [[ -d $d ]] && mount -t tmpfs -o mode=0755 kelvra-sandbox "$d"
  done
  unset KELVRA_SANDBOX_RW
  exec "$@"
' sandbox "$@"
