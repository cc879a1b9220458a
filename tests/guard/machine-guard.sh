#!/usr/bin/env bash
# The machine guard: tests never write the machine's own node paths. CTest
# runs `record` before the first test and `check` after the last (the fixture
# kelvra_machine, which every test requires, see tests/guard/CMakeLists.txt),
# so a run fails when any test created, changed or removed one of them.
#
#   machine-guard.sh record STATE [TREE]...   the state of every guarded path
#   machine-guard.sh check STATE [TREE]...    exit 1, listing the differences,
#                                             when the machine no longer
#                                             matches STATE
#
# Each TREE (the checkout and its build directory, which CTest passes) and the
# test bed's image cache are left out wherever they lie, /home or /srv among
# them: the run writes there itself.
#
# A path's state is its type, mode, owner, size, modification time and link
# target, and the SHA-256 of its contents for a regular file up to 1 MiB; a
# directory is walked whole (on its own file system). A path that does not
# exist is recorded as absent, so one that appears is caught too.
set -uo pipefail

# What kelvctl writes on a node: its own state, the binary and the login
# shell's link, the daemons' configuration, PAM, units, accounts' homes and
# user database, and the system files its subsystems edit. Nothing here is
# changed by scripts/install-deps.sh outside a package install, which is not
# run while tests run.
guarded=(
  /etc/kelvra /var/lib/kelvra /run/kelvra /var/log/kelvra
  /usr/bin/kelvctl /usr/sbin/kelvra-shell /usr/local/bin /usr/local/sbin
  /etc/nginx /etc/apache2 /etc/php /etc/mysql /etc/postgresql /etc/powerdns /etc/postfix /etc/postsrsd.conf
  /etc/dovecot /etc/rspamd /etc/proftpd /etc/fail2ban /etc/ssh /etc/redis /etc/valkey /etc/nftables.conf
  /etc/netplan /etc/pam.d /etc/security /etc/systemd/system /etc/sysctl.d /etc/tmpfiles.d /etc/logrotate.d
  /etc/cron.d /var/spool/cron /etc/apt/sources.list.d /etc/apt/preferences.d
  /etc/passwd /etc/group /etc/shadow /etc/gshadow /etc/shells /etc/hosts /etc/mailname
  /home /root/.ssh /var/www /srv /opt
)
# Where a run by hand once left what a test made (a home, an apt tree at /, a
# vendor's directory under /opt, root's GnuPG keyring): the entries directly
# below each, by name, type, mode and owner only, so the rest of the machine
# (root's caches, a busy /tmp) may change underneath while tests run.
shallow=(/ /root /usr/local)

# One line per path: "PATH<TAB>type mode owner size mtime target<TAB>hash".
state() {
  local p present=()
  for p in "${guarded[@]}"; do [[ -e $p || -L $p ]] && present+=("$p"); done
  {
    find "${shallow[@]}" -mindepth 1 -maxdepth 1 -printf 'M\t%p\t%y %#m %U:%G\n'
    for p in "${guarded[@]}"; do [[ -e $p || -L $p ]] || printf 'M\t%s\tabsent\n' "$p"; done
    if ((${#present[@]})); then
      find "${present[@]}" -xdev "${prune[@]}" -printf 'M\t%p\t%y %#m %U:%G %s %T@ %l\n'
      find "${present[@]}" -xdev "${prune[@]}" -type f -size -1025k -exec sha256sum {} + |
        sed 's/^\([0-9a-f]\{64\}\)  /H\t\1\t/'
    fi
  } | awk -F'\t' '
    $1 == "M" { line[$2] = $3; next }
    $1 == "H" { hash[$3] = $2 }
    END { for (p in line) printf "%s\t%s\t%s\n", p, line[p], (p in hash ? hash[p] : "-") }' | LC_ALL=C sort
}

cmd=${1:-}
file=${2:-}
[[ ( $cmd == record || $cmd == check ) && -n $file ]] ||
  { echo "usage: machine-guard.sh record|check STATE [TREE]..." >&2; exit 2; }
shift 2
# The test bed's image cache is the run's own too, wherever it is set to lie
# (scripts/testbed.sh): the beds mark the images they use.
set -- "$@" "${KELVRA_TESTBED_CACHE:-/var/cache/kelvra-testbed}"
# find's words that pass over each tree (by its real path, as find meets it
# below a guarded path that is no link).
prune=()
for tree in "$@"; do
  tree=$(realpath -m "$tree")
  [[ $tree == / ]] && continue
  prune+=(-path "$tree" -prune -o)
done

case $cmd in
  record)
    mkdir -p "$(dirname "$file")"
    state >"$file.tmp" && mv "$file.tmp" "$file" || exit 2
    echo "machine guard: $(wc -l <"$file") entries of ${#guarded[@]} node paths and ${#shallow[@]} tops recorded in $file"
    ;;
  check)
    [[ -s $file ]] || { echo "machine guard: no state recorded in $file" >&2; exit 2; }
    now=$(mktemp) && trap 'rm -f "$now"' EXIT
    state >"$now"
    report=$(LC_ALL=C join -t $'\t' -a1 -a2 -e '-' -o 0,1.2,1.3,2.2,2.3 "$file" "$now" | awk -F'\t' '
      $2 == $4 && $3 == $5 { next }
      $2 == "absent" || $2 == "-" { printf "appeared  %s  (%s)\n", $1, $4; next }
      $4 == "absent" || $4 == "-" { printf "vanished  %s  (was %s)\n", $1, $2; next }
      $2 != $4 { printf "changed   %s  (%s -> %s)\n", $1, $2, $4; next }
      { printf "changed   %s  (contents)\n", $1 }')
    if [[ -n $report ]]; then
      echo "machine guard: the tests changed this machine's own node paths (they must use a temporary"
      echo "paths root, a private namespace or a bed):"
      echo "$report"
      exit 1
    fi
    echo "machine guard: none of the ${#guarded[@]} node paths changed ($(wc -l <"$now") entries)"
    ;;
esac
