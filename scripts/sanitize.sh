#!/usr/bin/env bash
# Builds and runs every test under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan), then under ThreadSanitizer (build-tsan) the suites of every module
# whose own code runs threads: the context, lock, task store and runner, HTTP
# engine, TLS server, account socket, DNS preflight, state listing, write batch,
# fault pass and log follow, and the agent, file and git workers, log readers,
# terminal streams, join reporter, database and backup pipes, imports, live
# migration and foreign backups. Any sanitizer report fails the run. At the end
# it prints its wall time and the disk both trees take.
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
# A sanitized test program is still a third to two thirds of a GB: UBSan keeps
# a record of every check site in .data. Linked without position independence
# and with the sections nothing refers to dropped, it is half that; and the
# suites are built, run and removed a batch at a time (below), so the tree
# never holds more than a batch of them. kelvctl and the test-bed binary are
# linked without position independence too: the pointers in those records
# would otherwise be relocated at every start, which doubles the time a
# sanitized kelvctl takes to start (2.7 s rather than 1.4 s on a loaded
# machine), and the bed suites start it hundreds of times.
flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gz" -DKELVRA_DEBUG_FLAGS=-g1
  -DKELVRA_BENCH=OFF -DCMAKE_EXE_LINKER_FLAGS=-no-pie -DKELVRA_TEST_LINK_FLAGS=-Wl,--gc-sections)
start=$SECONDS

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# The tools the tests run from the build tree (the API validator) go into the
# sanitized tree too.
BUILD_DIR=$asan bash scripts/install-deps.sh
echo "== AddressSanitizer + UndefinedBehaviorSanitizer ($asan)"
cmake -S . -B "$asan" "${flags[@]}" -DKELVRA_SANITIZE=address,undefined >/dev/null
# Everything the build makes but the suites' own programs: the libraries,
# kelvctl and the test-bed binary, the tools and the package.
leaves() {
  ninja -C "$asan" -t query "$1" | awk '/^  input:/ { f = 1; next } /^  outputs:/ { f = 0 } f { print $1 }'
}
shared=() queue=(all)
while ((${#queue[@]})); do
  t=${queue[0]} queue=("${queue[@]:1}")
  if [[ $t == all || $t == */all ]]; then mapfile -t -O "${#queue[@]}" queue < <(leaves "$t")
  elif [[ $t != *_tests && $t != *_bedtests ]]; then shared+=("$t"); fi
done
cmake --build "$asan" -j "$jobs" --target "${shared[@]}"
# The bed suites boot these images (built once per machine).
for suite in bookworm trixie fresh; do bash scripts/testbed.sh image "$suite" >/dev/null; done
# Each suite with its own test program in the tree ("" for one that runs a
# script or kelvctl), from the test files (ctest -N shows no command for a
# program not built yet), the build directory given relative or absolute.
mapfile -t listing < <(find "$asan" -name CTestTestfile.cmake -exec grep -h '^add_test(' {} + | awk -v tree="$(cd "$asan" && pwd)/" '{
    name = $1; sub(/^add_test\(\[=\[/, "", name); sub(/\]=\]$/, "", name)
    cmd = $2; gsub(/[")]/, "", cmd)
    prog = index(cmd, tree) == 1 && cmd ~ /_(bed)?tests$/ ? substr(cmd, length(tree) + 1) : ""
    print name " " prog
  }')
failed=0
run_batch() {
  local names=() progs=() n p
  for entry in "$@"; do
    read -r n p <<<"$entry"
    names+=("$n")
    [[ -n $p ]] && progs+=("$p")
  done
  ((${#progs[@]})) && cmake --build "$asan" -j "$jobs" --target "${progs[@]##*/}"
  ctest --test-dir "$asan" --output-on-failure -j "$jobs" -R "^($(IFS='|'; echo "${names[*]}"))\$" || failed=1
  for p in "${progs[@]}"; do rm -f "$asan/$p"; done
}
batch=() last=()
for entry in "${listing[@]}"; do
  read -r n p <<<"$entry"
  [[ $n == machine_guard_* ]] && continue  # ctest adds the guard around every batch
  if [[ -z $p ]]; then last+=("$entry"); continue; fi
  batch+=("$entry")
  if ((${#batch[@]} == 2 * jobs)); then run_batch "${batch[@]}"; batch=(); fi
done
((${#batch[@]})) && run_batch "${batch[@]}"
# The suites that run scripts (the package, its lint) last, over what the
# build made.
((${#last[@]})) && run_batch "${last[@]}"
((failed == 0)) || { echo "sanitizer runs failed (above)"; exit 1; }

echo "== ThreadSanitizer ($tsan)"
cmake -S . -B "$tsan" "${flags[@]}" -DKELVRA_SANITIZE=thread >/dev/null
threaded=(base nodelock task http dnsrecord state sys telemetry tls usersock
  agent files git logtail stream lifecycle db dbserver backup userbackup mail imports livemig foreign wpupdate)
# The task tests drive the test-bed binary as a child process.
cmake --build "$tsan" -j "$jobs" --target "${threaded[@]/%/_tests}" kelvctl-testbed
ctest --test-dir "$tsan" --output-on-failure -j "$jobs" -R "^($(IFS='|'; echo "${threaded[*]}"))\$"
echo "sanitizer runs clean in $((SECONDS - start)) s; disk: $(du -sh "$asan" | cut -f1) $asan, $(du -sh "$tsan" | cut -f1) $tsan"
