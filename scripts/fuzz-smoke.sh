#!/usr/bin/env bash
# Runs every fuzz target for a bounded time on its corpus (fuzz/corpus/<name>):
# the g++ build under ASan/UBSan with the replay driver (FUZZ_SECONDS each, at
# most FUZZ_RUNS mutations), then every target built with libFuzzer by a clang
# that can compile the tree, coverage-guided for CLANG_SECONDS each. A crash or
# sanitizer report fails the run.
#   ASAN_DIR (build-asan), CLANG_DIR (build-fuzz), JOBS (3).
set -euo pipefail
cd "$(dirname "$0")/.."
# Paths below the checkout are hashed relative to it, and a miss compiles once (as scripts/build.sh does),
# so other clones and worktrees share the compiler cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1} CCACHE_DEPEND=${CCACHE_DEPEND:-1}
jobs=${JOBS:-3}
asan=${ASAN_DIR:-build-asan}
clangdir=${CLANG_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-10}
runs=${FUZZ_RUNS:-200000}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

bash scripts/install-deps.sh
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

# The coverage-guided pass wants a clang that compiles the whole tree, so one
# whose standard library gives it std::expected: tried newest first, as is and
# then with the concepts level that libstdc++ 12 asks for before it offers
# <expected> (clang 16 implements it without announcing it).
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf '%s\n' '#include <cstddef>' '#include <cstdint>' '#include <expected>' \
  'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { std::expected<int, int> e = 0; return *e; }' \
  >"$probe/probe.cpp"
fuzzcxx= fuzzflags=
for cxx in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
  command -v "$cxx" >/dev/null || continue
  for extra in "" "-D__cpp_concepts=202002L -Wno-macro-redefined"; do
    # shellcheck disable=SC2086
    if "$cxx" -std=c++2b $extra -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
      fuzzcxx=$cxx fuzzflags=$extra
      break 2
    fi
  done
done
if [[ -z $fuzzcxx ]]; then
  echo "fuzz smoke: no clang here compiles std::expected with libFuzzer (scripts/install-deps.sh installs clang-16)" >&2
  exit 1
fi

CXX=$fuzzcxx cmake -S . -B "$clangdir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" \
  "-DCMAKE_CXX_FLAGS=$fuzzflags" -DKELVRA_FUZZ=ON -DKELVRA_TESTS=OFF -DKELVRA_BENCH=OFF \
  -DKELVRA_SANITIZE=address,undefined >/dev/null
cmake --build "$clangdir" -j "$jobs" --target "${targets[@]}"
# New inputs go to a scratch directory per target, never into the kept corpus;
# a crashing input is kept in the build directory.
for t in "${targets[@]}"; do
  corpus=fuzz/corpus/${t%_fuzz}
  [[ -d $corpus ]] || corpus=
  scratch=$probe/$t
  mkdir "$scratch"
  echo "== $t, libFuzzer with $fuzzcxx (${CLANG_SECONDS:-10}s)"
  "$clangdir/fuzz/$t" -max_total_time="${CLANG_SECONDS:-10}" -print_final_stats=1 \
    -artifact_prefix="$clangdir/$t-" "$scratch" ${corpus:+"$corpus"} >"$scratch.log" 2>&1 ||
    { tail -n 60 "$scratch.log"; echo "fuzz smoke: $t failed" >&2; exit 1; }
  tail -n 12 "$scratch.log"
done
echo "fuzz smoke clean"
