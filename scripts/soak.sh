#!/usr/bin/env bash
# Hunts flaky tests: every unit suite three times over in shuffled order
# (GoogleTest's --gtest_shuffle --gtest_repeat=3, each repeat a new order)
# while stress-ng keeps every core busy; then every bed suite shuffled with
# each of three fixed seeds (SOAK_SEEDS), and every bed test alone, a few at
# once (one a bed slot), each in a bed of its own. A test that passes in its
# suite's order but fails here depends on another's leftovers, or sets up
# less than it reads; one that fails under load waits for less than load
# takes. Installs the build's tools and builds first when needed
# (scripts/install-deps.sh, scripts/build.sh); prints each failing suite's
# failures at the end and exits non-zero when any failed.
#
#   bash scripts/soak.sh [ctest -R regex]
#
# The tests alone run SOAK_BED_SLOTS at once (default: the build's bed
# slots). Bounded: a test alone may take SOAK_ALONE_LIMIT seconds (default 900), and
# the alone runs stop starting new tests after SOAK_ALONE_HOURS hours
# (default 3), naming those not run; the machine guard checks the machine
# around them as CTest does around its runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
filter=()
[[ -n ${1:-} ]] && filter=(-R "$1")
if ! command -v stress-ng >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends stress-ng >/dev/null
fi
# The tools the suites run from the build tree (the API validator), as
# scripts/test.sh installs them.
BUILD_DIR=$build bash scripts/install-deps.sh
[[ -f $build/build.ninja ]] || bash scripts/build.sh
cores=$(nproc)
status=0

# The load: one CPU hog a core, at the tests' own priority.
stress-ng --cpu "$cores" --cpu-method matrixprod --timeout 3h --quiet &
load=$!
trap 'kill "$load" 2>/dev/null || true' EXIT

echo "[soak] unit suites, shuffled, three repeats each, $cores cores loaded"
GTEST_SHUFFLE=1 GTEST_REPEAT=3 ctest --test-dir "$build" -LE bed "${filter[@]}" -j "$cores" \
  --output-on-failure --timeout 3600 >"$build/soak-unit.log" 2>&1 || status=1
tail -n 4 "$build/soak-unit.log"
kill "$load" 2>/dev/null || true
wait "$load" 2>/dev/null || true

slots=${SOAK_BED_SLOTS:-$(sed -n '1s/^# \([0-9]*\) bed slots$/\1/p' "$build/bed-slots.cmake" 2>/dev/null || true)}
slots=${slots:-2}
read -r -a seeds <<<"${SOAK_SEEDS:-6101 2741 9157}"
logs=("$build/soak-unit.log")
for seed in "${seeds[@]}"; do
  echo "[soak] bed suites, shuffled, seed $seed"
  logs+=("$build/soak-bed-$seed.log")
  GTEST_SHUFFLE=1 GTEST_RANDOM_SEED=$seed ctest --test-dir "$build" -L bed "${filter[@]}" -j "$cores" \
    --output-on-failure >"${logs[-1]}" 2>&1 || status=1
  tail -n 4 "${logs[-1]}"
done

# Every bed test alone: each suite's program as CTest runs it, with a filter
# of one test. The package the package and main-job suites install is made
# first, once, as their CTest fixture would.
echo "[soak] every bed test alone, $slots at once"
source scripts/lib/ctest-commands.sh
alone=$build/soak-alone
rm -rf "$alone"
mkdir -p "$alone"
logs+=("$alone/failures.log")
: >"${logs[-1]}"
ctest --test-dir "$build" -R '^kelvctl_deb$' >"$alone/kelvctl_deb.log" 2>&1 || status=1
ctest_commands "$build" -L bed "${filter[@]}" >"$alone/suites"
while IFS= read -r line; do
  suite=${line%%$'\x02'*}
  # --gtest_list_tests: "Suite." lines, then "  Test" lines (with a
  # parameter's comment after it).
  ctest_run "$build" "$line" --gtest_list_tests </dev/null 2>/dev/null |
    awk -v s="$suite" '/^[^ ]/ { c = $1; next } /^  / { print s "\t" c $1 }'
done <"$alone/suites" >"$alone/tests"
guard_state=$alone/machine-guard.state
bash tests/guard/machine-guard.sh record "$guard_state" "$PWD" "$build" >/dev/null || status=1
deadline=$((EPOCHSECONDS + ${SOAK_ALONE_HOURS:-3} * 3600))
export build alone deadline SOAK_ALONE_LIMIT=${SOAK_ALONE_LIMIT:-900}
alone_one() {
  local suite=$1 test=$2 line log rc=0
  ((EPOCHSECONDS < deadline)) || { echo "not run $suite $test" >>"$alone/results"; return 0; }
  line=$(grep -m1 "^$suite"$'\x02' "$alone/suites")
  log=$alone/$suite.${test//\//_}.log
  timeout -k 30 "$SOAK_ALONE_LIMIT" bash -c 'source scripts/lib/ctest-commands.sh; ctest_run "$@"' _ \
    "$build" "$line" --gtest_filter="$test" </dev/null >"$log" 2>&1 || rc=$?
  if ((rc == 0)); then
    echo "passed $suite $test" >>"$alone/results"
    rm -f "$log"
  else
    echo "FAILED $suite $test (status $rc)" >>"$alone/results"
    { echo "---- $suite $test alone (status $rc)"; cat "$log"; } >>"$alone/failures.log"
  fi
}
export -f alone_one
: >"$alone/results"
tr '\t' '\n' <"$alone/tests" | xargs -d '\n' -n 2 -P "$slots" bash -c 'alone_one "$@"' _ || status=1
if ! guard=$(bash tests/guard/machine-guard.sh check "$guard_state" "$PWD" "$build"); then
  status=1
  printf '%s\n' "$guard" | tee -a "$alone/failures.log"
fi
grep -q '^FAILED' "$alone/results" && status=1
echo "$(grep -c '^passed' "$alone/results") passed, $(grep -c '^FAILED' "$alone/results") failed alone," \
  "$(grep -c '^not run' "$alone/results") not run within ${SOAK_ALONE_HOURS:-3} h"
grep '^FAILED\|^not run' "$alone/results" | head -n 40 || true

if ((status)); then
  echo "---- soak failures ----"
  for log in "${logs[@]}"; do
    grep -a -E -A8 ': Failure$|^\[  FAILED  \]|Timeout|\*\*\*Failed' "$log" | head -n 150 || true
  done
fi
exit "$status"
