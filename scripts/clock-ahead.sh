#!/usr/bin/env bash
# The unit suites once with the clock a year ahead: a test whose result
# depends on the day it runs (a fixed "now" beside a time the real clock
# wrote, a fixture that expires, a fixed date taken for the future) fails
# here today rather than on that day.
#
#   bash scripts/clock-ahead.sh [ctest args]    (e.g. -R '^telemetry$')
#
# CLOCK_AHEAD_DAYS moves the clock by another number of days (default 365).
# The code reads the clock in many places (base::Time::Now and the direct
# reads of the C and C++ libraries), so the whole run is moved from outside:
# libfaketime, preloaded into ctest and every process it starts, inside
# scripts/sandbox.sh. What it cannot move shows up as a failure to read, not
# as a dated test: the file times the kernel writes (a file written now is a
# year old by the moved clock; libfaketime's own shift of them is off,
# NO_FAKE_STAT, since it would shift the times a test sets too), programs
# written in Go (restic, rest-server), which read the clock without the C
# library, processes started with a cleared environment or set-uid, and
# programs built on jemalloc (BIND's zone checkers, the oracles of the zone
# tests, and nghttpd), which hang under libfaketime: they run on the real
# clock, through wrappers first on PATH that drop the preload. The run gets
# an empty read-only /dev/shm of its own: libfaketime then keeps no shared
# memory, which would be root's alone and stop every process of another user
# (and be left behind).
# Installs the build's tools and builds first when needed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
days=${CLOCK_AHEAD_DAYS:-365}
BUILD_DIR=$build bash scripts/install-deps.sh
[[ -f $build/build.ninja ]] || bash scripts/build.sh
lib=$(dpkg -L libfaketime | grep -m1 '/libfaketimeMT\.so\.1$') || { echo "clock-ahead: libfaketime is missing" >&2; exit 2; }
real=$(mktemp -d /tmp/kelvra-clock-ahead.XXXXXX)
trap 'rm -rf "$real"' EXIT
for program in $(grep -l 'libjemalloc\.so' /usr/bin/* /usr/sbin/* 2>/dev/null); do
  printf '#!/bin/sh\nexec env -u LD_PRELOAD %s "$@"\n' "$program" >"$real/${program##*/}"
  chmod 755 "$real/${program##*/}"
done
moved=(bash -c 'mount -t tmpfs -o ro kelvra-clock-ahead /dev/shm && exec "$@"' clock-ahead
       env PATH="$real:$PATH" LD_PRELOAD="$lib" FAKETIME="+${days}d" NO_FAKE_STAT=1 FAKETIME_DONT_FAKE_MONOTONIC=1)
# The preload must take where the suites run: the sandbox's clock, moved.
want=$(date -u -d "+$days days" +%Y-%m-%d)
got=$(bash scripts/sandbox.sh "${moved[@]}" date -u +%Y-%m-%d)
[[ $got == "$want" ]] || { echo "clock-ahead: the clock reads $got in the sandbox, not $want" >&2; exit 2; }
echo "[clock-ahead] the unit suites with the clock at $got"
bash scripts/sandbox.sh "${moved[@]}" ctest --test-dir "$build" -LE bed --output-on-failure -j "${JOBS:-4}" "$@"
