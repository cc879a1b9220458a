#!/usr/bin/env bash
# Builds the benchmarks in Release (BENCH_DIR, build-bench) and runs every
# bench/*_bench driver, writing their figures into bench/RESULTS.md. The main
# job's steps are timed by the mainjob_bed suite of the test build (BUILD_DIR,
# build) in a bed of the daemon test bed; BENCH_BED=0 leaves them out.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BENCH_DIR:-build-bench}
out=bench/RESULTS.md
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_TESTS=OFF -DKELVRA_BENCH=ON >/dev/null
drivers=()
for src in bench/*_bench.cpp; do drivers+=("$(basename "$src" .cpp)"); done
cmake --build "$dir" -j "${JOBS:-3}" --target kelvctl "${drivers[@]}"

testbuild=${BUILD_DIR:-build}
bed=${BENCH_BED:-1}
if [[ $bed != 0 ]]; then
  cmake --build "$testbuild" -j "${JOBS:-3}" --target mainjob_bedtests kelvctl >/dev/null
fi

tmp=$(mktemp)
times=$(mktemp)
trap 'rm -f "$tmp" "$times"' EXIT
{
  echo "# Benchmark results"
  echo
  echo "Written by \`bash scripts/bench.sh\` (Release build); rerun it to refresh. Figures vary with the machine and"
  echo "its load: compare runs on one machine."
  echo
  echo "- date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "- commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "- machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "- compiler: $(${CXX:-c++} --version | head -n1)"
  for d in "${drivers[@]}"; do
    echo
    echo "## $d"
    echo
    # The driver's own header comment says what it measures.
    sed -n '/^\/\//!q; s|^// \{0,1\}||p' "bench/$d.cpp" | sed 's/^/> /'
    echo
    echo '```'
    # Only the figures: what a driver logs on standard error goes to the build directory.
    (cd "$dir" && "./bench/$d") 2>>"$dir/bench-stderr.log"
    echo '```'
  done
  if [[ $bed != 0 ]]; then
    echo
    echo "## mainjob_bed"
    echo
    echo "> The main job (scripts/main-job.sh) in a bed of the daemon test bed: kelvctl installed from its package,"
    echo "> provisioned by the panel over the agent's HTTPS API. Wall time inside the bed of each step, from the"
    echo "> panel's call to the checked result (tasks followed to their end), by the mainjob_bed suite of $testbuild."
    echo
    echo '```'
    rc=0
    KELVRA_MAINJOB_TIMES=$times ctest --test-dir "$testbuild" -R '^mainjob_bed$' --output-on-failure \
      >>"$dir/bench-stderr.log" 2>&1 || rc=$?
    if [[ -s $times ]]; then cat "$times"; else echo "not measured: the suite wrote no figures"; fi
    ((rc == 0)) || echo "(the mainjob_bed run failed; its output is in $dir/bench-stderr.log)"
    echo '```'
  fi
} >"$tmp"
mv "$tmp" "$out"
rm -f "$times"
trap - EXIT
echo "wrote $out"
