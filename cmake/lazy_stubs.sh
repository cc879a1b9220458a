#!/usr/bin/env bash
# Writes the entry points of the shared libraries kelvctl opens on first use
# (cmake/lazy_libs.cmake): for every function of those libraries that the
# program's archives call, a stub that jumps through a table slot. A slot is
# empty until its library's first call, which opens the library, fills the
# library's slots and carries on into the real function. The program thus
# starts without mapping or relocating the libraries, and a command that never
# calls one never loads it.
#
#   lazy_stubs.sh OUT NM READELF CXX LIB... -- ARCHIVE...
#
# LIB is a library's link name (ssl for libssl.so; the label "libssl"). The set of functions is
# derived from the archives at every link, so a newly called function needs no
# list kept by hand; a library variable the program uses cannot go through a
# stub, and stops the build with its name.
set -euo pipefail
out=$1 nm=$2 readelf=$3 cxx=$4
shift 4
libs=()
while (($#)) && [[ $1 != -- ]]; do libs+=("$1"); shift; done
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# What the archives call and do not define themselves (one pass over them).
"$nm" --format=posix "$@" 2>/dev/null |
  awk -v u="$tmp/u" -v d="$tmp/d" 'NF >= 2 && $1 !~ /:$/ { sub(/@.*/, "", $1); if ($2 == "U") print $1 >u; else if ($2 != "w") print $1 >d }'
sort -u "$tmp/u" >"$tmp/undefined"
sort -u "$tmp/d" >"$tmp/defined"
comm -23 "$tmp/undefined" "$tmp/defined" >"$tmp/wanted"

slot=0
: >"$tmp/stubs"
: >"$tmp/names"
: >"$tmp/table"
index=0
for lib in "${libs[@]}"; do
  path=$("$cxx" -print-file-name="lib$lib.so")
  path=$(readlink -f "$path")
  soname=$("$readelf" -dW "$path" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [[ -n $soname ]] || { echo "lazy_stubs: no SONAME in $path" >&2; exit 1; }
  : >"$tmp/fn.all"
  : >"$tmp/data.all"
  "$nm" -D --defined-only --format=posix "$path" |
    awk -v fn="$tmp/fn.all" -v data="$tmp/data.all" '{ k = $2; sub(/@.*/, "", $1); print $1 >(k ~ /^[TWi]$/ ? fn : data) }'
  sort -u "$tmp/fn.all" >"$tmp/fn"
  sort -u "$tmp/data.all" >"$tmp/data"
  bad=$(comm -12 "$tmp/wanted" "$tmp/data" | tr '\n' ' ')
  [[ -z $bad ]] || { echo "lazy_stubs: lib$lib is used through variables ($bad); link it instead" >&2; exit 1; }
  first=$slot
  # One awk writes the library's stubs: a process per function made this
  # loop the slowest step of every link.
  comm -12 "$tmp/wanted" "$tmp/fn" >"$tmp/called"
  awk -v slot="$slot" -v names="$tmp/names" '{
    s = slot + NR - 1
    print $1 >>names
    printf "    .globl %s\n    .hidden %s\n    .type %s, @function\n%s:\n", $1, $1, $1, $1
    printf "    movq kelvra_lazy_slots+%d(%%rip), %%r11\n    testq %%r11, %%r11\n    jz 1f\n    jmpq *%%r11\n", s * 8
    printf "1:  movl $%d, %%r11d\n    jmp kelvra_lazy_first_call\n    .size %s, .-%s\n", s, $1, $1
  }' "$tmp/called" >>"$tmp/stubs"
  slot=$((slot + $(wc -l <"$tmp/called")))
  # A library none of whose functions is called is left out altogether.
  ((slot > first)) && printf '    {"%s", "lib%s", %d, %d},\n' "$soname" "$lib" "$first" "$slot" >>"$tmp/table"
  index=$((index + 1))
done

{
  cat <<'EOF'
// Written by cmake/lazy_stubs.sh at every link: do not edit.
#include <dlfcn.h>

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

extern "C" {
__attribute__((visibility("hidden"))) extern void* kelvra_lazy_slots[];
}

namespace {

struct LazyLib {
  const char* soname;
  const char* label;
  int first, end;  // its slots
};

constexpr const char* kNames[] = {
EOF
  sed 's/.*/    "&",/' "$tmp/names"
  echo "    nullptr,"
  echo "};"
  echo
  echo "constexpr LazyLib kLibs[] = {"
  cat "$tmp/table"
  echo "    {nullptr, nullptr, 0, 0},"
  echo "};"
  cat <<EOF

std::once_flag g_opened[sizeof kLibs / sizeof kLibs[0]];

// Opens the library and fills its slots; a library or function that is not
// there ends the program with the reason, as the loader would have at start.
void open(const LazyLib& lib) {
  void* handle = ::dlopen(lib.soname, RTLD_NOW | RTLD_LOCAL);
  const char* why = handle ? nullptr : ::dlerror();
  for (int i = lib.first; handle && i < lib.end; i++) {
    ::dlerror();
    void* fn = ::dlsym(handle, kNames[i]);
    if (!fn) {
      why = ::dlerror();
      break;
    }
    __atomic_store_n(&kelvra_lazy_slots[i], fn, __ATOMIC_RELEASE);
  }
  if (!why) return;
  std::fprintf(stderr, "%s: %s is not installed: %s\n", program_invocation_short_name, lib.label, why);
  std::fflush(stderr);
  std::_Exit(127);
}

}  // namespace

extern "C" {
__attribute__((visibility("hidden"))) void* kelvra_lazy_slots[$slot + 1];

// The first call of a function whose library is not open yet (any thread).
__attribute__((visibility("hidden"), used)) void* kelvra_lazy_open(int slot) {
  for (int l = 0; kLibs[l].soname; l++) {
    if (slot < kLibs[l].first || slot >= kLibs[l].end) continue;
    std::call_once(g_opened[l], open, kLibs[l]);
    break;
  }
  return __atomic_load_n(&kelvra_lazy_slots[slot], __ATOMIC_ACQUIRE);
}
}

// The slow path keeps every argument register (integer, vector and the
// vector count of a variadic call) and the stack as the caller left them, so
// stack arguments reach the real function untouched.
asm(R"(
    .text
    .p2align 4
    .hidden kelvra_lazy_first_call
    .type kelvra_lazy_first_call, @function
kelvra_lazy_first_call:
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %rcx
    pushq %r8
    pushq %r9
    pushq %rax
    pushq %r10
    subq \$136, %rsp
    movdqu %xmm0, 0(%rsp)
    movdqu %xmm1, 16(%rsp)
    movdqu %xmm2, 32(%rsp)
    movdqu %xmm3, 48(%rsp)
    movdqu %xmm4, 64(%rsp)
    movdqu %xmm5, 80(%rsp)
    movdqu %xmm6, 96(%rsp)
    movdqu %xmm7, 112(%rsp)
    movl %r11d, %edi
    call kelvra_lazy_open
    movq %rax, %r11
    movdqu 0(%rsp), %xmm0
    movdqu 16(%rsp), %xmm1
    movdqu 32(%rsp), %xmm2
    movdqu 48(%rsp), %xmm3
    movdqu 64(%rsp), %xmm4
    movdqu 80(%rsp), %xmm5
    movdqu 96(%rsp), %xmm6
    movdqu 112(%rsp), %xmm7
    addq \$136, %rsp
    popq %r10
    popq %rax
    popq %r9
    popq %r8
    popq %rcx
    popq %rdx
    popq %rsi
    popq %rdi
    jmpq *%r11
    .size kelvra_lazy_first_call, .-kelvra_lazy_first_call
EOF
  cat "$tmp/stubs"
  echo ')");'
} >"$tmp/out.cpp"
# Unchanged output keeps its time stamp, so the program is not rebuilt for nothing.
if ! cmp -s "$tmp/out.cpp" "$out" 2>/dev/null; then mv "$tmp/out.cpp" "$out"; fi
