#!/usr/bin/env bash
# Hunts flaky tests: every unit suite three times over in shuffled order
# (GoogleTest's --gtest_shuffle --gtest_repeat=3, each repeat a new order)
# while stress-ng keeps every core busy, then every bed suite twice. A test
# that passes alone but fails here depends on another's leftovers or on a
# wait that load outgrows. Installs the build's tools and builds first when
# needed (scripts/install-deps.sh, scripts/build.sh); prints
# each failing suite's failures at the end and exits non-zero when any failed.
#
#   bash scripts/soak.sh [ctest -R regex]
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

echo "[soak] bed suites, twice"
ctest --test-dir "$build" -L bed "${filter[@]}" -j "$cores" --repeat until-fail:2 \
  --output-on-failure >"$build/soak-bed.log" 2>&1 || status=1
tail -n 4 "$build/soak-bed.log"

if ((status)); then
  echo "---- soak failures ----"
  for log in "$build/soak-unit.log" "$build/soak-bed.log"; do
    grep -a -E -A8 ': Failure$|^\[  FAILED  \]|Timeout|\*\*\*Failed' "$log" | head -n 150 || true
  done
fi
exit "$status"
