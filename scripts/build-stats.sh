#!/usr/bin/env bash
# Where the build's time went, from ninja's log of the build directory
# (${BUILD_DIR:-build}, or the first argument): the seconds of every step by
# kind (library objects, test objects, precompiled headers, links, other), the
# slowest objects, and the CPU time of the last `scripts/build.sh` (user and
# system of the whole `cmake --build`, kept in .build-cpu).
#
#   bash scripts/build-stats.sh [build-dir] [--top N] [--max-object SECONDS]
#
# A step's seconds are its wall time; they add up to the build's CPU time only
# when the machine was not oversubscribed (a -j at or under the free cores).
# Each output counts once, with its latest time, so after an incremental build
# the figures still describe a whole build. --max-object exits 1 when an
# object took longer: a check for the next heavy header.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
top=15
max=0
while (($#)); do
  case $1 in
    --top) top=$2; shift 2 ;;
    --max-object) max=$2; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) build=$1; shift ;;
  esac
done
log=$build/.ninja_log
[[ -f $log ]] || { echo "build-stats: no $log (build first)" >&2; exit 2; }

if [[ -f $build/.build-cpu ]]; then
  read -r user sys wall jobs <"$build/.build-cpu"
  printf 'last cmake --build: %.0f CPU-seconds (%.0f user + %.0f system), %.0f s wall at -j%s\n' \
    "$(awk -v u="$user" -v s="$sys" 'BEGIN{print u+s}')" "$user" "$sys" "$wall" "$jobs"
fi

# .ninja_log v5: start-ms, end-ms, mtime, output, command hash; one line per
# run of a step, the latest last.
awk -F'\t' -v top="$top" -v max="$max" -v src="$PWD/" '
  /^#/ { next }
  { t[$4] = ($2 - $1) / 1000.0 }
  function kind(o) {
    if (o ~ /\.gch$/ || o ~ /cmake_pch/) return "precompiled headers"
    if (o ~ /\.o$/) {
      # By the target that compiles it, so a unity batch counts too.
      if (o ~ /\/[a-z0-9_]+_(tests|bedtests)\.dir\// || o ~ /\/kelvra_([a-z0-9_]+_testbed|testsupport|bed)\.dir\// || o ~ /^tests\//)
        return "test objects"
      if (o ~ /(^|\/)bench\//) return "bench objects"
      return "library objects"
    }
    if (o ~ /\.a$/) return "archives"
    if (o ~ /\.(ninja|cmake)$/ || o ~ /CMakeFiles\// ) return "other"
    return "links"
  }
  END {
    for (o in t) {
      k = kind(o); sum[k] += t[o]; n[k]++; total += t[o]; steps++
      if (o ~ /\.o$/) { objs[o] = t[o] }
    }
    printf "steps: %d, %.0f step-seconds\n", steps, total
    split("library objects,test objects,bench objects,precompiled headers,links,archives,other", kinds, ",")
    for (i = 1; i in kinds; i++) {
      k = kinds[i]
      if (k in sum) printf "  %-20s %5d steps %8.0f s %5.1f %%\n", k, n[k], sum[k], 100 * sum[k] / total
    }
    printf "slowest objects:\n"
    cmd = "sort -nr | head -n " top
    for (o in objs) {
      name = o; sub(/CMakeFiles\/[^\/]*\.dir\//, "", name); sub(/\.o$/, "", name)
      printf "  %6.1f s  %s\n", objs[o], name | cmd
      if (max > 0 && objs[o] > max) over++
    }
    close(cmd)
    if (over) { printf "%d object(s) over %s s\n", over, max; exit 1 }
  }' "$log"
