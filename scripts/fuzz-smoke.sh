#!/usr/bin/env bash
# Runs every fuzz target for a bounded time on its corpus (fuzz/corpus/<name>):
# the g++ build under ASan/UBSan with the replay driver (FUZZ_SECONDS each, at
# most FUZZ_RUNS mutations), then, when clang++ is installed, the libFuzzer
# template target for CLANG_SECONDS. A crash or sanitizer report fails the run.
#   ASAN_DIR (build-asan), CLANG_DIR (build-fuzz), JOBS (3).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-3}
asan=${ASAN_DIR:-build-asan}
clangdir=${CLANG_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-10}
runs=${FUZZ_RUNS:-200000}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" \
  -DKELVRA_BENCH=OFF -DKELVRA_FUZZ=ON -DKELVRA_SANITIZE=address,undefined >/dev/null
targets=()
for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build "$asan" -j "$jobs" --target "${targets[@]}"
for t in "${targets[@]}"; do
  corpus=fuzz/corpus/${t%_fuzz}
  [[ -d $corpus ]] || corpus=
  echo "== $t (${seconds}s)"
  "$asan/fuzz/$t" -runs="$runs" -max_total_time="$seconds" ${corpus:+"$corpus"}
done

if command -v clang++ >/dev/null; then
  CXX=clang++ cmake -S . -B "$clangdir" -G Ninja -DKELVRA_FUZZ=ON -DKELVRA_TESTS=OFF -DKELVRA_BENCH=OFF >/dev/null
  cmake --build "$clangdir" -j "$jobs" --target tmpl_parse_fuzz
  # New inputs go to a scratch directory, never into the kept corpus; a
  # crashing input is kept in the build directory.
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  echo "== tmpl_parse_fuzz, libFuzzer (${CLANG_SECONDS:-30}s)"
  "$clangdir/fuzz/tmpl_parse_fuzz" -max_total_time="${CLANG_SECONDS:-30}" -print_final_stats=1 \
    -artifact_prefix="$clangdir/" "$scratch" fuzz/corpus/tmpl_parse 2>&1 | tail -n 15
fi
echo "fuzz smoke clean"
