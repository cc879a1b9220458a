#!/usr/bin/env bash
# Builds the benchmarks in Release (BENCH_DIR, build-bench) and runs every
# bench/*_bench driver, writing their figures into bench/RESULTS.md. The main
# job's steps are timed by the mainjob_bed suite of the test build (BUILD_DIR,
# build) in a bed of the daemon test bed; BENCH_BED=0 leaves them out.
#
#   scripts/bench.sh [DRIVER...]
#
# Named drivers (startup_bench) are built and run alone, and only their
# sections of bench/RESULTS.md are written again: the figures and a line
# with the date, commit, machine and load they were measured at, before the
# notes that follow them, which stay.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BENCH_DIR:-build-bench}
out=bench/RESULTS.md
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_TESTS=OFF -DKELVRA_BENCH=ON >/dev/null
drivers=("$@")
for d in "${drivers[@]}"; do
  [[ -f bench/$d.cpp ]] || { echo "bench.sh: no driver bench/$d.cpp" >&2; exit 2; }
done
if ((${#drivers[@]} == 0)); then
  for src in bench/*_bench.cpp; do drivers+=("$(basename "$src" .cpp)"); done
fi
cmake --build "$dir" -j "${JOBS:-3}" --target kelvctl "${drivers[@]}"

machine() { echo "$(nproc --all) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), load $(cut -d' ' -f1-3 /proc/loadavg)"; }
commit() { git rev-parse --short HEAD 2>/dev/null || echo unknown; }

# A driver's section: its own header comment says what it measures, then its figures.
section() {
  echo "## $1"
  echo
  sed -n '/^\/\//!q; s|^// \{0,1\}||p' "bench/$1.cpp" | sed 's/^/> /'
  echo
  echo '```'
  # Only the figures: what a driver logs on standard error goes to the build directory.
  (cd "$dir" && "./bench/$1") 2>>"$dir/bench-stderr.log"
  echo '```'
}

if (($# > 0)); then
  for d in "${drivers[@]}"; do
    new=$(mktemp)
    {
      section "$d"
      echo
      echo "Measured by \`bash scripts/bench.sh $d\`: $(date -u +%Y-%m-%dT%H:%M:%SZ), commit $(commit), $(machine)."
    } >"$new"
    # The old section's header, figures and measurement line give way to the
    # new ones; the notes after them stay, and so does every other section.
    awk -v name="## $d" -v new="$new" '
      function put(  l) { while ((getline l <new) > 0) print l; close(new); done = 1 }
      $0 == name { put(); skip = 1; fences = 0; next }
      skip && /^## / { skip = 0 }
      skip && fences < 2 { if ($0 ~ /^```/) fences++; next }
      skip && /^Measured by `bash scripts\/bench.sh / { next }
      { print }
      END { if (!done) { print ""; put() } }
    ' "$out" >"$out.tmp"
    mv "$out.tmp" "$out"
    rm -f "$new"
  done
  echo "wrote the sections of ${drivers[*]} in $out"
  exit 0
fi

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
  echo "- commit: $(commit)"
  echo "- machine: $(machine)"
  echo "- compiler: $(${CXX:-c++} --version | head -n1)"
  for d in "${drivers[@]}"; do
    echo
    section "$d"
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
