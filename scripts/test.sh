#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds everything, builds (or
# reuses) the daemon test bed's image and runs every test. The bed's suites
# (CTest label "bed") boot systemd containers a few at a time, beside the unit
# suites. At its end it prints the wall time of each phase and the build's CPU
# time, so every run shows where the time budget went.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

phases=()
phase_start=$EPOCHREALTIME
# phase NAME: the wall time since the previous phase ended.
phase() {
  local now=$EPOCHREALTIME
  phases+=("$(awk -v n="$1" -v a="$phase_start" -v b="$now" 'BEGIN { printf "%-12s %7.0f s", n, b - a }')")
  phase_start=$now
}
run_start=$EPOCHREALTIME
budget() {
  echo "---- time budget ----"
  printf '%s\n' "${phases[@]}"
  awk -v a="$run_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%-12s %7.0f s\n", "total", b - a }'
  if [[ -f $build/.build-cpu ]]; then
    read -r user sys wall jobs <"$build/.build-cpu"
    awk -v u="$user" -v s="$sys" -v j="$jobs" \
      'BEGIN { printf "build CPU    %7.0f s (%.0f user + %.0f system, -j%s)\n", u + s, u, s, j }'
  fi
}

bash scripts/install-deps.sh
phase install
# The bed images are built beside the compiler: an image build mostly waits on
# the mirror and on dpkg's disk writes, so on a cold machine its minutes hide
# behind the build's. Its progress goes to a log, shown when it fails.
images_log=$(mktemp)
setsid bash -c 'for suite in bookworm trixie fresh; do bash scripts/testbed.sh image "$suite" >/dev/null || exit 1; done' \
  >"$images_log" 2>&1 </dev/null &
images_pid=$!
# A failed build leaves no image build running behind the script.
trap 'kill -- -"$images_pid" 2>/dev/null || true' EXIT
# CI lands no warning: there the project's own code builds with -Werror.
werror=()
[[ ${CI:-} == true ]] && werror=(-DKELVRA_WERROR=ON)
bash scripts/build.sh "${werror[@]}"
phase build
if ! wait "$images_pid"; then
  cat "$images_log" >&2
  echo "building the test bed's images failed" >&2
  exit 1
fi
rm -f "$images_log"
trap - EXIT
# What the images took beyond the build (0 when they were ready first).
phase images

# One ctest run for every suite (its closing summary is the one CI reads): a
# few bed suites at once, one on each of the build's bed locks (configure
# dealt them out, bed-slots.cmake), while the unit suites fill the cores. A
# bed mostly waits on its daemons, so each lock gets a job beyond the cores.
# Each finished test's time is noted, so the unit suites' and the bed suites'
# phases are the time from the start of the run until the last of each
# finished.
bed_slots=$(sed -n '1s/^# \([0-9]*\) bed slots$/\1/p' "$build/bed-slots.cmake" 2>/dev/null || true)
bed_slots=${bed_slots:-1}
mapfile -t bed_tests < <(ctest --test-dir "$build" -N -L bed | sed -n 's/^ *Test *#[0-9]*: *//p')
ctest_start=$EPOCHREALTIME
unit_end=$ctest_start
bed_end=$ctest_start
status=0
while IFS= read -r line; do
  printf '%s\n' "$line"
  if [[ $line =~ Test\ +#[0-9]+:\ ([^ ]+)\ \.+ ]]; then
    name=${BASH_REMATCH[1]}
    if printf '%s\n' "${bed_tests[@]}" | grep -qxF -- "$name"; then bed_end=$EPOCHREALTIME; else unit_end=$EPOCHREALTIME; fi
  fi
done < <(
  s=0
  ctest --test-dir "$build" --output-on-failure -j "${JOBS:-$(($(nproc) + bed_slots))}" || s=$?
  echo "ctest-status $s" >"$build/.ctest-status"
)
read -r _ status <"$build/.ctest-status"
rm -f "$build/.ctest-status"
ctest_end=$EPOCHREALTIME
phases+=("$(awk -v a="$ctest_start" -v b="$unit_end" 'BEGIN { printf "%-12s %7.0f s", "unit suites", b - a }')")
phases+=("$(awk -v a="$ctest_start" -v b="$bed_end" 'BEGIN { printf "%-12s %7.0f s (beside the unit suites)", "bed suites", b - a }')")
phases+=("$(awk -v a="$ctest_start" -v b="$ctest_end" 'BEGIN { printf "%-12s %7.0f s", "ctest", b - a }')")
# A failed run ends with what failed, where a reader of only the run's last
# lines sees it: each failed check with a few lines after it, capped.
if [[ $status != 0 && -f $build/Testing/Temporary/LastTest.log ]]; then
  echo "---- failures ----"
  grep -a -E -A8 ': Failure$|^\[  FAILED  \]|Exception:|Timeout|AddressSanitizer' \
    "$build/Testing/Temporary/LastTest.log" | grep -a -v '^\[  FAILED  \] .* listed below' | head -n 120 || true
fi
budget
exit "$status"
