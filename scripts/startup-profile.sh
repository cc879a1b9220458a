#!/usr/bin/env bash
# Writes cmake/startup_profile.txt: the functions and variables of kelvctl
# that a start runs and touches, in the order it first reaches them, read
# from valgrind's memory trace (lackey) of `kelvctl version` and
# `kelvctl help`. The program's link puts them side by side
# (cmake/startup_order.sh), so a start faults in a few pages of code and of
# globals rather than one or two of every object file it passes through: the
# static initialisers, the registration, the hooks and the dispatch call
# helpers of nearly every module.
#
# Rerun it after changes to what a start runs (the list is matched by name,
# so a name no longer there costs nothing, and code the list misses keeps
# its place: a start only grows a fault or two more), and commit the list.
#
# With several build directories (the RelWithDebInfo tree the package is
# built from, and Release, which inlines and clones functions otherwise), the
# list names what each of them reaches, the first one's in its order.
#
#   scripts/startup-profile.sh [build-dir...]
set -euo pipefail
cd "$(dirname "$0")/.."
builds=("$@")
((${#builds[@]})) || builds=(build)
out=cmake/startup_profile.txt
command -v valgrind >/dev/null || { echo "startup-profile: valgrind is not installed" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
: >"$tmp/all"
for build in "${builds[@]}"; do
  program=$(realpath -m "$build/src/app/kelvctl")
  [[ -x $program ]] || { echo "startup-profile: no $program: build kelvctl first" >&2; exit 1; }
  nm --defined-only -S "$program" | awk 'NF == 4' >"$tmp/symbols"
  for cmd in version help; do
    valgrind -d --tool=lackey --trace-mem=yes --log-file="$tmp/trace" "$program" "$cmd" >/dev/null 2>"$tmp/map"
    cat "$tmp/map" "$tmp/trace" >"$tmp/trace.$cmd"
  done

  # Valgrind loads the program where it likes and says where in its address
  # space map (-d): the program's file is numbered ("(1,47,7) path") and its
  # first mapping, at offset 0, is the base.
  awk -v program="$program" '
    function hex(s,   n, i, c) {
      s = tolower(s); sub(/^0x/, "", s); n = 0
      for (i = 1; i <= length(s); i++) { c = index("0123456789abcdef", substr(s, i, 1)) - 1; n = n * 16 + c }
      return n
    }
    # Symbols by address; a name is kept once (the first of a set of aliases).
    FNR == NR {
      a = hex($1); z = hex($2)
      if (z == 0 || (a in start_at)) next
      start_at[a] = 1; n++; addr[n] = a; size[n] = z; name[n] = $4; code[n] = ($3 ~ /^[tTwW]$/)
      next
    }
    FNR == 1 && !sorted {
      for (i = 1; i <= n; i++) idx[i] = i
      qsort(1, n); sorted = 1
    }
    function qsort(lo, hi,   i, last, t) {
      if (lo >= hi) return
      t = idx[lo]; idx[lo] = idx[int((lo + hi) / 2)]; idx[int((lo + hi) / 2)] = t
      last = lo
      for (i = lo + 1; i <= hi; i++)
        if (addr[idx[i]] < addr[idx[lo]]) { last++; t = idx[last]; idx[last] = idx[i]; idx[i] = t }
      t = idx[lo]; idx[lo] = idx[last]; idx[last] = t
      qsort(lo, last - 1); qsort(last + 1, hi)
    }
    function lookup(v,   lo, hi, mid, k) {
      lo = 1; hi = n
      while (lo < hi) { mid = int((lo + hi + 1) / 2); if (addr[idx[mid]] <= v) lo = mid; else hi = mid - 1 }
      k = idx[lo]
      return (addr[k] <= v && v < addr[k] + size[k]) ? k : 0
    }
    FNR == 1 { base = -1; file = ""; started = 0 }
    /^--[0-9]+:[0-9]+: aspacem / {
      if (file == "" && $3 ~ /^\(/ && $4 == program) { file = $3; sub(/^\(/, "", file); sub(/,.*/, "", file) }
      else if (base < 0 && file != "" && $4 == "file" && $0 ~ (" o=0 .*\\(" file ",")) { split($5, r, "-"); base = hex(r[1]) }
      next
    }
    /^(I | [LSM]) / && base >= 0 {
      split(substr($0, 4), f, ",")
      v = hex(f[1]) - base
      if (v < 0 || (v in seen)) next
      k = lookup(v)
      # What the loader writes before the first instruction of the program (its
      # relocations, every page of them) is no start-up work to order.
      if (!started) { if (!k || !code[k] || substr($0, 1, 1) != "I") next; started = 1 }
      seen[v] = 1
      if (!k || (k in listed)) next
      listed[k] = 1
      if (code[k]) print name[k]; else data[++nd] = name[k]
    }
    END { for (i = 1; i <= nd; i++) print data[i] }
  ' "$tmp/symbols" "$tmp/trace.version" "$tmp/trace.help" >"$tmp/list"
  grep -q '^main$' "$tmp/list" || { echo "startup-profile: the trace of $program did not reach main" >&2; exit 1; }
  cat "$tmp/list" >>"$tmp/all"
done
awk '!seen[$0]++' "$tmp/all" >"$tmp/list"
{
  echo "# The functions and variables a start of kelvctl reaches, in that order; written by"
  echo "# scripts/startup-profile.sh, read by cmake/startup_order.sh."
  cat "$tmp/list"
} >"$out"
echo "wrote $out ($(wc -l <"$tmp/list") symbols)"
