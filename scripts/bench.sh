#!/usr/bin/env bash
# Builds the benchmarks in Release (BENCH_DIR, build-bench) and runs every
# bench/*_bench driver, writing their figures into bench/RESULTS.md.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BENCH_DIR:-build-bench}
out=bench/RESULTS.md
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_TESTS=OFF -DKELVRA_BENCH=ON >/dev/null
drivers=()
for src in bench/*_bench.cpp; do drivers+=("$(basename "$src" .cpp)"); done
cmake --build "$dir" -j "${JOBS:-3}" --target kelvctl "${drivers[@]}"

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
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
} >"$tmp"
mv "$tmp" "$out"
trap - EXIT
echo "wrote $out"
