#!/usr/bin/env bash
# Builds and runs every test under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan), then the context, lock, task store and runner, HTTP engine, DNS
# preflight and state listing tests under ThreadSanitizer (build-tsan). Any
# sanitizer report fails the run. At the end it prints its wall time and the
# disk both trees take.
#   ASAN_DIR, TSAN_DIR: build directories; JOBS: parallel compile jobs (3).
set -euo pipefail
cd "$(dirname "$0")/.."
# Paths below the checkout are hashed relative to it, and a miss compiles once (as scripts/build.sh does),
# so other clones and worktrees share the compiler cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1} CCACHE_DEPEND=${CCACHE_DEPEND:-1}
jobs=${JOBS:-3}
asan=${ASAN_DIR:-build-asan}
tsan=${TSAN_DIR:-build-tsan}
# -O1 keeps the sanitizer builds quick to compile and their stacks readable.
# Reports need file, line and function, which -g1's line tables give; full -g
# would make the trees several times larger. -gz stores that debug information
# compressed, in the objects and in the linked programs (the reports' symbolizer
# reads it so): a hundred sanitized test programs otherwise fill tens of GB.
flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gz" -DKELVRA_DEBUG_FLAGS=-g1
  -DKELVRA_BENCH=OFF)
start=$SECONDS

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# The tools the tests run from the build tree (the API validator) go into the
# sanitized tree too.
BUILD_DIR=$asan bash scripts/install-deps.sh
echo "== AddressSanitizer + UndefinedBehaviorSanitizer ($asan)"
cmake -S . -B "$asan" "${flags[@]}" -DKELVRA_SANITIZE=address,undefined >/dev/null
cmake --build "$asan" -j "$jobs"
# The bed suites boot these images (built once per machine).
for suite in bookworm trixie fresh; do bash scripts/testbed.sh image "$suite" >/dev/null; done
ctest --test-dir "$asan" --output-on-failure -j "$jobs"

echo "== ThreadSanitizer ($tsan)"
cmake -S . -B "$tsan" "${flags[@]}" -DKELVRA_SANITIZE=thread >/dev/null
# The task tests drive the test-bed binary as a child process.
cmake --build "$tsan" -j "$jobs" --target base_tests nodelock_tests task_tests http_tests dnsrecord_tests state_tests \
  kelvctl-testbed
ctest --test-dir "$tsan" --output-on-failure -j "$jobs" -R '^(base|nodelock|task|http|dnsrecord|state)$'
echo "sanitizer runs clean in $((SECONDS - start)) s; disk: $(du -sh "$asan" | cut -f1) $asan, $(du -sh "$tsan" | cut -f1) $tsan"
