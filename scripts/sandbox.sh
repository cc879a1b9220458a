#!/usr/bin/env bash
# Runs one command (a test binary, kelvctl, a script of ours) the way the
# suites run: in a private mount namespace where the machine's root file system
# is read-only, so nothing it does by mistake lands on the developer's machine.
#
#   scripts/sandbox.sh [--overlay-root] [--rw DIR]... CMD [ARG]...
#
# Writable inside: the checkout and its build trees, /tmp, /var/tmp, /dev/shm,
# the bed images' cache (a bed suite builds and boots images there), /run (a
# tmpfs of its own on the host) and each --rw DIR. The node's own directories
# (/etc/kelvra, /var/lib/kelvra, /run/kelvra, /var/log/kelvra) get an empty
# tmpfs each, so kelvctl can run and leaves nothing behind. Everything else,
# /, /etc, /home, /root, /opt, /srv and /usr/local among it, refuses writes
# with EROFS, which shows up as a plain error in the run.
#
# --overlay-root first lays an overlay over each of /etc, /var, /usr, /run,
# /srv, /opt, /home and /root, as on a machine whose root file system is
# itself an overlay (most containers): a test that stacks overlays of its own
# there meets the kernel's limit on stacking ("overlayfs: maximum fs stacking
# depth exceeded"), and a bed boots over an image that lies on an overlay.
# /run stays writable there, as a tmpfs of its own would be. What the command
# writes below those directories (into /run, /var/tmp and the images' cache
# among them) lands in an upper layer under /tmp, removed when the command
# ends; the machine's own files stay as they were. (Where the root is an
# overlay already, the suites meet that without it; with it, theirs would be
# one level too deep.)
set -euo pipefail
[[ $(id -u) == 0 ]] || { echo "sandbox: run as root (it makes a mount namespace)" >&2; exit 2; }
rw=() layers=
while :; do
  case ${1:-} in
    --rw) rw+=("$2"); shift 2 ;;
    --overlay-root) layers=$(mktemp -d /tmp/kelvra-overlay-root.XXXXXX); shift ;;
    *) break ;;
  esac
done
(($#)) || { echo "usage: scripts/sandbox.sh [--overlay-root] [--rw DIR]... CMD [ARG]..." >&2; exit 2; }
here=$(cd "$(dirname "$0")/.." && pwd)
cache=${KELVRA_TESTBED_CACHE:-/var/cache/kelvra-testbed}
mkdir -p "$cache"
export KELVRA_SANDBOX_RW="$here /tmp /var/tmp /dev/shm $cache ${rw[*]}" KELVRA_SANDBOX_LAYERS=$layers
# With layers to remove afterwards the namespace's shell is waited for, not
# exec'd (its mounts go with it), and this script ends on the line that
# starts it, whatever an edit meanwhile does to the file.
run=(exec)
if [[ -n $layers ]]; then
  trap 'rm -rf "$layers"' EXIT
  run=()
fi
"${run[@]}" unshare -m --propagation private -- bash -c '
  set -e
  ro=(/)
  if [[ -n $KELVRA_SANDBOX_LAYERS ]]; then
    for d in /etc /var /usr /run /srv /opt /home /root; do
      [[ -d $d ]] || continue
      l=$KELVRA_SANDBOX_LAYERS/${d#/}
      mkdir -p "$l/up" "$l/work"
      mount -t overlay -o "lowerdir=$d,upperdir=$l/up,workdir=$l/work" overlay-root "$d"
      [[ $d == /run ]] || ro+=("$d")
    done
  fi
  keep=()
  for d in $KELVRA_SANDBOX_RW; do
    d=$(realpath -m "$d"); [[ -d $d ]] || continue
    findmnt -n -M "$d" >/dev/null || mount --bind "$d" "$d"
    keep+=("$d")
  done
  for d in "${ro[@]}"; do mount -o remount,bind,ro "$d"; done
  for d in "${keep[@]}"; do mount -o remount,bind,rw "$d" 2>/dev/null || true; done
  for d in /etc/kelvra /var/lib/kelvra /run/kelvra /var/log/kelvra; do
    [[ -d $d ]] && mount -t tmpfs -o mode=0755 kelvra-sandbox "$d"
  done
  unset KELVRA_SANDBOX_RW KELVRA_SANDBOX_LAYERS
  exec "$@"
' sandbox "$@"; exit
