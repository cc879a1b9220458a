/*
 * Builds ssh's known-hosts options as separate arguments, without touching the file.
 */
#include "sys/sshtrust.hpp"

namespace kelvra::sys {

std::vector<std::string> KnownHostsOptions(const std::string& file, bool strict) {
  // An empty name or a backslash also selects /dev/null.
  const bool plain = !file.empty() && file.find_first_of(" \t\r\n\"'%\\") == std::string::npos;
  return {"-o", "UserKnownHostsFile=" + (plain ? file : std::string("/dev/null")), "-o",
          std::string("StrictHostKeyChecking=") + (strict ? "yes" : "accept-new")};
}

}  // namespace kelvra::sys
