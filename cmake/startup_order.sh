#!/usr/bin/env bash
# startup_order.sh OUT READELF PROFILE ARCHIVES...
#
# Writes the symbol-ordering file of the program's link (lld
# --symbol-ordering-file): the functions every start runs and the variables
# it touches, so the linker puts them side by side and a start faults in a
# few pages of them instead of one or two per object file.
#
# First the start-up profile (cmake/startup_profile.txt, written by
# scripts/startup-profile.sh from a trace of `kelvctl version` and `help`):
# every function and variable of the program a start reaches, in the order
# it reaches them. Then what the archives' sections name at every link, so a
# new registration function joins before the profile is taken again: the functions
# named register<Name>() that register operations and hooks, each
# instantiation of opreg::Register, the registry's own insertion, and the
# string and list constructors the operation records are built with. Every
# module is compiled with a section per function and per variable
# (kelvra_startup_sections), so each of them can be moved.
#
# Then the types' descriptors (each record's kv_desc and each
# Describe<T>::Get's table, with their guards): built on first use, so a
# start touches few of them, but two thousand of them, 500 KB of .bss, would
# lie among the rest of .bss. Listed, they follow the globals the profile
# names, ahead of the rest.
set -euo pipefail
out=$1 readelf=$2 profile=$3
shift 3
tmp=$out.tmp
grep -v '^#' "$profile" >"$tmp" || true
"$readelf" -SW "$@" 2>/dev/null | sed -n 's/^ *\[ *[0-9]*\] \.text\.\([^ ]*\) .*/\1/p' | grep -E \
  -e '^_ZN6kelvra([0-9]+[A-Za-z_]+)+[0-9]+register[A-Z][A-Za-z0-9_]*Ev$' \
  -e '^_ZN6kelvra5opreg8RegisterI' \
  -e '^_ZN6kelvra5opreg6detail5AddOp' \
  -e '^_ZN6kelvra5opreg12_GLOBAL__N_1(5Index|6tables)' \
  -e '^_ZN6kelvra5opreg2Op(C[12]EOS1_|D[12]Ev)' \
  -e '^_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEC[12]' \
  -e '^_ZNSt6vectorINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESaIS5_EEC[12]ESt16initializer_list' \
  -e '^_ZSt16__do_uninit_copyIPKNSt7__cxx1112basic_string' \
  | awk '!seen[$0]++' >>"$tmp" || true
"$readelf" -SW "$@" 2>/dev/null | sed -n 's/^ *\[ *[0-9]*\] \.bss\.\([^ ]*\) .*/\1/p' | grep -E \
  -e '^_Z(GV)?ZN6kelvra.*kelvra_describe.*7kv_desc$' \
  -e '^_Z(GV)?ZN6kelvra4base8Describe.*3GetEvE1d$' \
  | awk '!seen[$0]++' >>"$tmp" || true
awk '!seen[$0]++' "$tmp" >"$out"
rm -f "$tmp"
