# Sourced by scripts that run CTest's tests one by one, outside CTest (as from
# another place, or one test of a suite alone).
#
# ctest_commands BUILD [CTEST ARGS]...  one line per test CTest selects with the
#   arguments: its name, working directory, environment and command, the four
#   fields split by \x02, the words of the last two by \x01
# ctest_run BUILD LINE [ARG]...         runs a test of such a line in its
#   directory (where it names none, as CTest does: the build directory of
#   its program, or BUILD) with its environment, the ARGs after its command

ctest_commands() {
  local build=$1
  shift
  ctest --test-dir "$build" --show-only=json-v1 "$@" | jq -r '
    .tests[] | ((.properties // []) | map({(.name): .value}) | add // {}) as $p |
    [.name, ($p.WORKING_DIRECTORY // ""), (($p.ENVIRONMENT // []) | join("\u0001")), (.command | join("\u0001"))] |
    join("\u0002")'
}

ctest_run() {
  local build=$1 name dir env cmd envs argv
  IFS=$'\x02' read -r name dir env cmd <<<"$2"
  shift 2
  IFS=$'\x01' read -r -a envs <<<"$env"
  IFS=$'\x01' read -r -a argv <<<"$cmd"
  if [[ -z $dir ]]; then
    dir=$build
    [[ ${argv[0]} == "$build"/* ]] && dir=${argv[0]%/*}
  fi
  (cd "$dir" && exec env "${envs[@]}" "${argv[@]}" "$@")
}
