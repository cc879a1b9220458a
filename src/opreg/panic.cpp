/*
 * Words the error for a fault that escaped a handler and captures the stack as text.
 */
#include "opreg/panic.hpp"

#include <execinfo.h>

#include <cstdlib>

namespace kelvra::opreg {

std::string Panic::Message() const { return op_ + ": internal error: " + fault_; }

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  // The symbols come in one allocated block, so they are copied out before the single free.
  if (char** syms = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; i++) out += std::string(syms[i]) + "\n";
    ::free(syms);
  }
  return out;
}

}  // namespace kelvra::opreg
