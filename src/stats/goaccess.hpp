// The visitor-report tool, goaccess.
#pragma once

#include <string>

namespace kelvra::stats {

struct GoAccess {
  std::string version;  // "1.7"; empty when not found or not told
  bool found = false;   // goaccess is on the search path
};

// Looks goaccess up on PATH and, when it is there, asks it for its version
// ("goaccess --version").
GoAccess GoAccessVersion();

// The version from the first line of "goaccess --version" ("GoAccess - 1.7.").
std::string parseGoAccessVersion(std::string_view out);

}  // namespace kelvra::stats
