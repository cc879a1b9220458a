#!/usr/bin/env bash
# Runs one command (a test binary, kelvctl, a script of ours) the way the
# suites run: in a private mount namespace where the machine's root file system
# is read-only, so nothing it does by mistake lands on the developer's machine.
#
#   scripts/sandbox.sh [--overlay-root] [--daemon-units] [--rw DIR]... CMD [ARG]...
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
#
# --daemon-units lays the unit files of the daemons the node drives (nginx,
# Apache, PHP-FPM, MariaDB, PostgreSQL, PowerDNS, Postfix, Dovecot, Rspamd,
# Redis, ProFTPD, fail2ban), enabled, into /lib/systemd/system and
# /etc/systemd/system, as on a machine with their packages installed, in
# overlays over /etc and /usr as --overlay-root lays them (their upper layers
# under /tmp, removed at the end): the unit suites must pass so too
# (`bash scripts/sandbox.sh --daemon-units ctest --test-dir build -LE bed`).
# Only the files: nothing runs them, as no daemon runs on such a machine
# while tests do.
set -euo pipefail
[[ $(id -u) == 0 ]] || { echo "sandbox: run as root (it makes a mount namespace)" >&2; exit 2; }
rw=() layers= overlays= units=
while :; do
  case ${1:-} in
    --rw) rw+=("$2"); shift 2 ;;
    --overlay-root) overlays="/etc /var /usr /run /srv /opt /home /root"; shift ;;
    --daemon-units) units="nginx apache2 php8.2-fpm mariadb postgresql pdns postfix dovecot rspamd redis-server
                           proftpd fail2ban"; shift ;;
    *) break ;;
  esac
done
(($#)) || { echo "usage: scripts/sandbox.sh [--overlay-root] [--daemon-units] [--rw DIR]... CMD [ARG]..." >&2; exit 2; }
[[ -n $units && -z $overlays ]] && overlays="/etc /usr"
[[ -n $overlays ]] && layers=$(mktemp -d /tmp/kelvra-overlay-root.XXXXXX)
here=$(cd "$(dirname "$0")/.." && pwd)
cache=${KELVRA_TESTBED_CACHE:-/var/cache/kelvra-testbed}
mkdir -p "$cache"
export KELVRA_SANDBOX_RW="$here /tmp /var/tmp /dev/shm $cache ${rw[*]}" KELVRA_SANDBOX_LAYERS=$layers \
  KELVRA_SANDBOX_OVERLAYS=$overlays KELVRA_SANDBOX_UNITS=$units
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
    for d in $KELVRA_SANDBOX_OVERLAYS; do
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
  for u in $KELVRA_SANDBOX_UNITS; do
    printf "[Unit]\nDescription=%s, as its package installs it\n[Service]\nExecStart=/bin/false\n[Install]\nWantedBy=multi-user.target\n" \
      "$u" >"/lib/systemd/system/$u.service"
    mkdir -p /etc/systemd/system/multi-user.target.wants
    ln -sfn "/lib/systemd/system/$u.service" "/etc/systemd/system/multi-user.target.wants/$u.service"
  done
  for d in "${ro[@]}"; do mount -o remount,bind,ro "$d"; done
  for d in "${keep[@]}"; do mount -o remount,bind,rw "$d" 2>/dev/null || true; done
  for d in /etc/kelvra /var/lib/kelvra /run/kelvra /var/log/kelvra; do
    [[ -d $d ]] && mount -t tmpfs -o mode=0755 kelvra-sandbox "$d"
  done
  unset KELVRA_SANDBOX_RW KELVRA_SANDBOX_LAYERS KELVRA_SANDBOX_OVERLAYS KELVRA_SANDBOX_UNITS
  exec "$@"
' sandbox "$@"; exit
