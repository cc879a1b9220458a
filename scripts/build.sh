#!/usr/bin/env bash
# Configures and builds kelvctl into ${BUILD_DIR:-build}: optimized with debug
# information (RelWithDebInfo) unless BUILD_TYPE or a -DCMAKE_BUILD_TYPE
# argument says otherwise. Extra arguments go to the first configure.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
# Paths below the checkout are hashed relative to it, so a second clone or
# worktree reuses the compiler cache instead of building cold. A miss runs the
# compiler once: ccache reads the included files from the dependency file the
# compiler writes (depend mode) instead of first running the preprocessor to
# look the object up a second way, a tenth to a quarter of a second per object
# (about a hundred CPU-seconds of a cold build). Hits are looked up as before.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1} CCACHE_DEPEND=${CCACHE_DEPEND:-1}
if [[ ! -f "$build/build.ninja" ]]; then
  type=()
  [[ " $* " == *" -DCMAKE_BUILD_TYPE="* ]] || type=("-DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}")
  cmake -S . -B "$build" -G Ninja "${type[@]}" "$@"
fi
# The build's CPU time (user and system of cmake --build and everything it
# ran) and wall time go to $build/.build-cpu; scripts/build-stats.sh prints them.
jobs=${JOBS:-$(nproc)}
start=$EPOCHREALTIME
( cmake --build "$build" -j "$jobs" && times >"$build/.build-times" )
read -r _ _ cu cs <<<"$(tr '\n' ' ' <"$build/.build-times")"
secs() { awk -v t="$1" 'BEGIN { n = split(t, p, /[ms]/); print p[1] * 60 + p[2] }'; }
echo "$(secs "$cu") $(secs "$cs") $(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }') $jobs" >"$build/.build-cpu"
rm -f "$build/.build-times"
