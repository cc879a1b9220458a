// What a fuzz target does when an input breaks one of its properties: names
// the property and the input (printable bytes as they are, others as \xNN)
// on standard error, then aborts so the fuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

[[noreturn]] inline void fault(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s on input %zu bytes: ", what, input.size());
  for (unsigned char c : input) std::fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}
