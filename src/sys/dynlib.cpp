#include "sys/dynlib.hpp"

#include <dlfcn.h>

#include "base/fmt.hpp"

namespace kelvra::sys {

base::Error OpenLibrary(const char* soname, const char* label, std::span<const LibSymbol> symbols) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return base::Errorf("%s is not installed: %s", label, why ? why : soname);
  }
  for (const LibSymbol& s : symbols) {
    ::dlerror();
    void* p = ::dlsym(handle, s.name);
    if (!p) {
      const char* why = ::dlerror();
      return base::Errorf("%s is not installed: %s", label, why ? why : s.name);
    }
    *s.slot = p;
  }
  return {};
}

}  // namespace kelvra::sys
