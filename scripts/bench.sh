#!/usr/bin/env bash
# Builds the benchmarks in a Release tree of their own (BENCH_DIR, build-bench;
# no tests) and runs every bench/*_bench driver, writing bench/RESULTS.md
# whole: the commit, machine and compiler of the run, the table of the aims
# in bench/aims.txt against what this run measured, then one section per
# driver. The main job's steps are timed by the mainjob_bed suite of the test
# build (BUILD_DIR, build) in a bed of the daemon test bed; BENCH_BED=0 leaves
# them out.
#
#   scripts/bench.sh [--check] [DRIVER...]
#
# Named drivers (startup_bench) are built and run alone, and their sections
# and aims are printed rather than written into RESULTS.md, which only a run
# of every driver writes. A driver that fails is named with how it ended and
# its last line, on standard error as it ends and again at the end of the run.
# --check exits 1 when a driver failed, or when an aim of the drivers run is
# missed (or its figure is missing from the output of a driver that did not fail).
#
# Each driver runs the way the suites run things by hand: through
# scripts/sandbox.sh (a private mount namespace, the machine's root read-only)
# with a temporary directory of its own as TMPDIR, stopped after
# BENCH_LIMIT seconds (default 240). A driver that needs longer at its full
# size takes a smaller default and names the full one in its usage line.
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
if [[ ${1:-} == --check ]]; then check=1; shift; fi
# The compiler cache as scripts/build.sh uses it, so a fresh clone's tree is
# served from what another clone built.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1} CCACHE_DEPEND=${CCACHE_DEPEND:-1}
dir=${BENCH_DIR:-build-bench}
out=bench/RESULTS.md
limit=${BENCH_LIMIT:-240}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_TESTS=OFF -DKELVRA_BENCH=ON >/dev/null
drivers=("$@")
for d in "${drivers[@]}"; do
  [[ -f bench/$d.cpp ]] || { echo "bench.sh: no driver bench/$d.cpp" >&2; exit 2; }
done
if ((${#drivers[@]} == 0)); then
  for src in bench/*_bench.cpp; do drivers+=("$(basename "$src" .cpp)"); done
fi
cmake --build "$dir" -j "${JOBS:-3}" --target kelvctl "${drivers[@]}"

load() { cut -d' ' -f1-3 /proc/loadavg; }
machine() { echo "$(nproc --all) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"; }
commit() {
  local c
  c=$(git rev-parse --short HEAD 2>/dev/null) || { echo unknown; return; }
  git diff --quiet HEAD -- . ':!bench/RESULTS.md' 2>/dev/null || c+=" with uncommitted changes"
  echo "$c"
}

figures=$dir/bench-figures  # each driver's standard output of this run, <driver>.txt
rm -rf "$figures"
mkdir -p "$figures"
: >"$dir/bench-stderr.log"
sandbox=$PWD/scripts/sandbox.sh

# Runs one driver into $figures/<driver>.txt; what it logs on standard error
# goes to the build directory. A driver that fails leaves $figures/<driver>.failed:
# how it ended and why, in its own words: its last line that says something
# failed (of its figures or its standard error), else its last line.
run() {
  local d=$1 tmp start rc=0 how="exit status 0"
  tmp=$(mktemp -d /tmp/kelvra-bench-XXXXXX)
  start=$EPOCHREALTIME
  local at; at=$(load)
  (cd "$dir" && timeout -k 20 "$limit" env TMPDIR="$tmp" KELVRA_BUILD_DIR="$PWD" \
    bash "$sandbox" "./bench/$d") >"$figures/$d.txt" 2>"$figures/$d.err" || rc=$?
  rm -rf "$tmp"
  cat "$figures/$d.err" >>"$dir/bench-stderr.log"
  if ((rc == 124 || rc == 137)); then how="stopped at the limit of $limit s"
  elif ((rc != 0)); then how="exit status $rc (its standard error is in $dir/bench-stderr.log)"; fi
  if ((rc != 0)); then
    local last
    last=$(cat "$figures/$d.txt" "$figures/$d.err" | grep -iE 'fail|error|cannot|refused' | tail -n1 || true)
    [[ -n $last ]] || last=$(cat "$figures/$d.txt" "$figures/$d.err" | grep -v '^[[:space:]]*$' | tail -n1 || true)
    echo "${how%% (*}${last:+: $last}" >"$figures/$d.failed"
    echo "bench.sh: $d failed: $(cat "$figures/$d.failed")" >&2
  fi
  awk -v s="$start" -v e="$EPOCHREALTIME" -v at="$at" -v how="$how" \
    'BEGIN { printf "Load %s at the start; ran %.1f s, %s.\n", at, e - s, how }' >"$figures/$d.run"
}

# The drivers of this run that failed, one line each: which and why.
failures() {
  local d
  for d in "${drivers[@]}"; do
    [[ -f $figures/$d.failed ]] && echo "  $d: $(cat "$figures/$d.failed")"
  done
  return 0
}

# A driver's section: its own header comment says what it measures, then its
# figures and how the run went.
section() {
  echo "## $1"
  echo
  sed -n '/^\/\//!q; s|^// \{0,1\}||p' "bench/$1.cpp" | sed 's/^/> /; s/ $//'
  echo
  echo '```'
  cat "$figures/$1.txt"
  echo '```'
  echo
  cat "$figures/$1.run"
}

# The table of aims of the drivers run (their names on standard input);
# exits 1 when one is missed. The aims of a driver that failed are not
# judged: the table says the driver failed, and the failure is reported as such.
aims() {
  perl -e '
    use strict; use warnings;
    my ($aims, $figures) = @ARGV;
    my %run = map { chomp; ($_ => 1) } <STDIN>;
    my $missed = 0;
    open(my $f, "<", $aims) or die "bench.sh: $aims: $!\n";
    print "| driver | figure | aim | measured | met |\n|---|---|---|---|---|\n";
    while (my $line = <$f>) {
      next if $line =~ /^\s*(#|$)/;
      chomp $line;
      my ($driver, $figure, $aim, $re) = map { s/^\s+|\s+$//gr } split(/\|/, $line, 4);
      die "bench.sh: $aims: not an aim: $line\n" unless defined $re;
      next unless $run{$driver};
      if (-e "$figures/$driver.failed") {
        $aim =~ s/<=/≤/; $aim =~ s/>=/≥/;
        print "| $driver | $figure | $aim | not measured: the driver failed | **failed** |\n";
        next;
      }
      my ($op, $want, $unit) = $aim =~ /^(<=|>=|<|>|=)\s*([\d.]+)\s*(.*)$/
        or die "bench.sh: $aims: not an aim: $aim\n";
      my $text = "";
      if (open(my $o, "<", "$figures/$driver.txt")) { local $/; $text = <$o> // ""; }
      my ($got) = $text =~ /$re/m;
      my $met = defined $got && (
        $op eq "<=" ? $got <= $want : $op eq ">=" ? $got >= $want : $op eq "<" ? $got < $want :
        $op eq ">" ? $got > $want : $got == $want);
      $missed++ unless $met;
      my $shown = defined $got ? "$got $unit" : "not measured";
      $aim =~ s/<=/≤/; $aim =~ s/>=/≥/;
      print "| $driver | $figure | $aim | $shown | ", ($met ? "yes" : "**no**"), " |\n";
    }
    exit($missed ? 1 : 0);
  ' bench/aims.txt "$figures"
}

started=$(date -u +%Y-%m-%dT%H:%M:%SZ)
began=$(commit)
for d in "${drivers[@]}"; do
  echo "bench.sh: $d" >&2
  run "$d"
done

if (($# > 0)); then
  for d in "${drivers[@]}"; do section "$d"; echo; done
  rc=0
  printf '%s\n' "${drivers[@]}" | aims || rc=$?
  failed=$(failures)
  if [[ -n $failed ]]; then
    printf 'bench.sh: a driver failed:\n%s\n' "$failed" >&2
    ((check)) && exit 1
  fi
  ((check && rc != 0)) && { echo "bench.sh: an aim is missed" >&2; exit 1; }
  exit 0
fi

testbuild=${BUILD_DIR:-build}
bed=${BENCH_BED:-1}
times=$(mktemp)
trap 'rm -f "$times"' EXIT
if [[ $bed != 0 ]]; then
  cmake --build "$testbuild" -j "${JOBS:-3}" --target mainjob_bedtests kelvctl >/dev/null
  rc=0
  KELVRA_MAINJOB_TIMES=$times ctest --test-dir "$testbuild" -R '^mainjob_bed$' --output-on-failure \
    >>"$dir/bench-stderr.log" 2>&1 || rc=$?
  {
    if [[ -s $times ]]; then cat "$times"; else echo "not measured: the suite wrote no figures"; fi
    ((rc == 0)) || echo "(the mainjob_bed run failed; its output is in $dir/bench-stderr.log)"
  } >"$figures/mainjob_bed.txt"
fi

tmp=$(mktemp)
missed=0
{
  echo "# Benchmark results"
  echo
  echo "Written whole by \`bash scripts/bench.sh\` (Release build, every driver in one run); rerun it to refresh."
  echo "Figures vary with the machine and its load: compare runs on one machine."
  echo
  echo "- started: $started, ended $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "- commit: $began"
  echo "- machine: $(machine); load at the end $(load)"
  echo "- compiler: $(${CXX:-c++} --version | head -n1)"
  echo
  echo "## Aims"
  echo
  echo "From bench/aims.txt; \`bash scripts/bench.sh --check\` fails when one is missed."
  echo
  printf '%s\n' "${drivers[@]}" | aims || missed=$?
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
    cat "$figures/mainjob_bed.txt"
    echo '```'
  fi
} >"$tmp"
mv "$tmp" "$out"
echo "wrote $out"
failed=$(failures)
if [[ -n $failed ]]; then
  printf 'bench.sh: a driver failed (its section in %s says how it ended):\n%s\n' "$out" "$failed" >&2
  ((check)) && exit 1
fi
((check && missed != 0)) && { echo "bench.sh: an aim is missed (the table at the top of $out)" >&2; exit 1; }
exit 0
