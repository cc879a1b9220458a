// Shared libraries opened on first use.
//
// A library with a long tail of its own dependencies (libcurl, libarchive)
// is not linked into the program: the few commands that need it open it
// when they first do, so every other command starts without loading it.
// Each such library has one loader, in the module that owns its use, which
// keeps the resolved entry points in a table built once (thread-safe) and
// answers "<library> is not installed: <reason>" when it is missing.
#pragma once

#include <span>

#include "base/error.hpp"

namespace kelvra::sys {

// One entry point to resolve: its name and the table slot that receives it.
struct LibSymbol {
  const char* name;
  void** slot;
};

// Opens `soname` (for example "libcurl.so.4") and fills every slot. A
// missing library or entry point gives "<label> is not installed: <reason>".
// The library stays loaded for the life of the process.
base::Error OpenLibrary(const char* soname, const char* label, std::span<const LibSymbol> symbols);

// A table slot for a function pointer member.
template <class Fn>
LibSymbol Sym(const char* name, Fn*& member) {
  return LibSymbol{name, reinterpret_cast<void**>(&member)};
}

}  // namespace kelvra::sys
