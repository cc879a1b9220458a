#!/usr/bin/env bash
# Runs test suites as from a checkout under /tmp and from one under /home, the
# places where an account's session cage, a unit's sandbox or the private
# node cover what lies below them: the tests must find the build's binaries
# and tree wherever the checkout is, and the machine guard must not count
# the checkout's own files as changed node paths.
#
#   bash scripts/anywhere.sh [SUITE]...
#
# SUITE is a CTest test's name; by default the suites that run the build's
# kelvctl inside a cage or a private node. Each place lies in a private mount
# namespace (for the second a scratch directory bound over /home, so the
# machine's own /home is never written; it lies on the root's file system,
# as a hosted runner's /home does, so a walk that keeps to one file system
# meets it as it would there), with the checkout and its build tree bound there;
# each suite's command and environment are CTest's own with the build's
# paths moved to the place, and the machine guard records and checks around
# them from there. (The source paths compiled into the test programs keep
# naming the checkout where it was built, which stays where it is.) Exits 1
# when a suite or the guard failed at either place.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $(id -u) == 0 ]] || { echo "anywhere: run as root (it makes a mount namespace)" >&2; exit 2; }
src=$PWD
build=$(realpath "${BUILD_DIR:-build}")
[[ -f $build/CTestTestfile.cmake ]] || { echo "anywhere: no build in $build (scripts/build.sh)" >&2; exit 2; }
suites=("$@")
((${#suites[@]})) || suites=(account_bed files_bed isolation_redis_logs_bed isolation_webpool_bed testbed_bed
                              account ssh testsupport)

source scripts/lib/ctest-commands.sh
commands=$(mktemp)
scratch=$(mktemp -d /tmp/kelvra-anywhere.XXXXXX)
homes=
trap 'rm -rf "$commands" "$scratch" ${homes:+"$homes"}' EXIT
# The scratch /home: a directory of the root's file system, never a tmpfs.
for d in "$scratch" /var/tmp; do
  [[ $(stat -c %d "$d") == $(stat -c %d /) ]] || continue
  homes=$(mktemp -d "$d/kelvra-anywhere-home.XXXXXX")
  break
done
[[ -n $homes ]] || { echo "anywhere: neither /tmp nor /var/tmp lies on the root's file system, where the scratch /home must" >&2; exit 2; }
chmod 0755 "$homes"
# Without the fixtures CTest would add (the machine guard runs here itself).
ctest_commands "$build" -R "^($(IFS='|'; echo "${suites[*]}"))\$" -FA '.*' >"$commands"
missing=()
for s in "${suites[@]}"; do grep -q "^$s"$'\x02' "$commands" || missing+=("$s"); done
((${#missing[@]} == 0)) || { echo "anywhere: no such CTest test: ${missing[*]}" >&2; exit 2; }

status=0
for top in /tmp /home; do
  log=$build/anywhere-${top#/}.log
  echo "[anywhere] the checkout under $top: ${suites[*]} (log: $log)"
  KELVRA_ANYWHERE_TOP=$top KELVRA_ANYWHERE_SRC=$src KELVRA_ANYWHERE_BUILD=$build \
    KELVRA_ANYWHERE_SCRATCH=$scratch KELVRA_ANYWHERE_HOMES=$homes KELVRA_ANYWHERE_COMMANDS=$commands \
    unshare -m --propagation private -- bash -c '
    set -uo pipefail
    top=$KELVRA_ANYWHERE_TOP src=$KELVRA_ANYWHERE_SRC build=$KELVRA_ANYWHERE_BUILD
    if [[ $top == /home ]]; then
      mount --bind "$KELVRA_ANYWHERE_HOMES" /home || exit 1
      place=/home/ci/kelvra
    else
      place=$KELVRA_ANYWHERE_SCRATCH/ci/kelvra
    fi
    mkdir -p "$place" && mount --bind "$src" "$place" || exit 1
    # The build tree at the same place relative to the checkout, or beside it.
    if [[ $build == "$src"/* ]]; then
      moved=$place/${build#"$src"/}
    else
      moved=$place-build
      mkdir -p "$moved" && mount --bind "$build" "$moved" || exit 1
    fi
    at() { local s=${1//"$build"/"$moved"}; printf "%s" "${s//"$src"/"$place"}"; }
    source "$place/scripts/lib/ctest-commands.sh"
    guard=$moved/Testing/anywhere-guard.state
    bash "$place/tests/guard/machine-guard.sh" record "$guard" "$place" "$moved" >/dev/null || exit 1
    status=0
    while IFS= read -r line; do
      start=$SECONDS
      if ctest_run "$moved" "$(at "$line")" </dev/null; then r=passed; else r=FAILED; status=1; fi
      echo "[anywhere] $top: ${line%%$'"'"'\x02'"'"'*} $r ($((SECONDS - start)) s)" >&2
    done <"$KELVRA_ANYWHERE_COMMANDS"
    bash "$place/tests/guard/machine-guard.sh" check "$guard" "$place" "$moved" || status=1
    exit $status
  ' >"$log" 2>&1 || status=1
  grep -a '^\[anywhere\]\|^machine guard' "$log" || true
done
((status == 0)) || echo "[anywhere] failed: see the logs above" >&2
exit "$status"
