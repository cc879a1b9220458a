#!/usr/bin/env bash
# Compiler launcher of the targets that build a precompiled header (cmake/modules.cmake,
# kelvra_pch_launcher): runs the command it is given and, when that wrote a
# precompiled header, writes the header's checksum beside it (<header>.gch.sum).
# The compiler cache reads that file instead of hashing the 90-140 MB header for
# every object that takes it (pch_external_checksum). The old checksum goes first,
# so a failed or interrupted build leaves none that could stand for a new header.
set -euo pipefail
out=""
prev=""
for arg in "$@"; do
  [[ $prev == -o ]] && out=$arg
  prev=$arg
done
if [[ $out != *.gch ]]; then
  exec "$@"
fi
rm -f "$out.sum"
"$@"
sum=$(sha1sum "$out")
echo "${sum%% *}" >"$out.sum"
