#!/usr/bin/env bash
# startup_order.sh OUT READELF ARCHIVES...
#
# Writes the symbol-ordering file of the program's link (lld
# --symbol-ordering-file): the functions every start runs, so the linker puts
# them side by side and a start faults in a few pages of them instead of one
# per source file. Read from the archives' sections at every link, so a new
# registration function joins without a list kept by hand: the functions
# named register<Name>() that register operations and hooks, each
# instantiation of opreg::Register, the registry's own insertion, and the
# string and list constructors the operation records are built with. Only
# functions in a section of their own can be moved: inline functions and
# template instantiations always are; a register<Name>() function only where
# its source is compiled with -ffunction-sections, else it stays with the
# rest of its file's code.
#
# Then the types' descriptors (each record's kv_desc and each
# Describe<T>::Get's table, with their guards): built on first use, so a
# start touches few of them, but two thousand of them, 500 KB of .bss, lay
# between the globals that the static initialisers and registration do
# write. Listed, they go to the front of .bss, and those globals share a
# third as many pages.
set -euo pipefail
out=$1 readelf=$2
shift 2
tmp=$out.tmp
"$readelf" -SW "$@" 2>/dev/null | sed -n 's/^ *\[ *[0-9]*\] \.text\.\([^ ]*\) .*/\1/p' | grep -E \
  -e '^_ZN6kelvra([0-9]+[A-Za-z_]+)+[0-9]+register[A-Z][A-Za-z0-9_]*Ev$' \
  -e '^_ZN6kelvra5opreg8RegisterI' \
  -e '^_ZN6kelvra5opreg6detail5AddOp' \
  -e '^_ZN6kelvra5opreg12_GLOBAL__N_1(5Index|6tables)' \
  -e '^_ZN6kelvra5opreg2Op(C[12]EOS1_|D[12]Ev)' \
  -e '^_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEC[12]' \
  -e '^_ZNSt6vectorINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESaIS5_EEC[12]ESt16initializer_list' \
  -e '^_ZSt16__do_uninit_copyIPKNSt7__cxx1112basic_string' \
  | awk '!seen[$0]++' >"$tmp" || true
"$readelf" -SW "$@" 2>/dev/null | sed -n 's/^ *\[ *[0-9]*\] \.bss\.\([^ ]*\) .*/\1/p' | grep -E \
  -e '^_Z(GV)?ZN6kelvra.*kelvra_describe.*7kv_desc$' \
  -e '^_Z(GV)?ZN6kelvra4base8Describe.*3GetEvE1d$' \
  | awk '!seen[$0]++' >>"$tmp" || true
mv "$tmp" "$out"
