// For the benchmarks of the generators: every operation registered and
// validated as the program does it, and a scratch directory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/registration.hpp"
#include "opreg/registry.hpp"

namespace kelvra::bench {

// A fresh directory under /tmp named after `what`, with the registry filled;
// empty when either fails (the reason on standard error).
inline std::string WholeRegistry(const std::string& what) {
  std::string tmpl = "/tmp/" + what + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) return "";
  app::RegisterAll();
  if (auto e = opreg::Validate()) {
    std::fprintf(stderr, "registry: %s\n", e.Message().c_str());
    return "";
  }
  return tmpl;
}

}  // namespace kelvra::bench
