// Test-only: the system users the process tests of the git worker and the
// git operations make, by name and a fixed uid, with their homes below /home.
#pragma once

#include <string>

namespace kelvra::git {

struct TestUser {
  const char* name;
  int uid;
};

inline std::string homeOf(const TestUser& u) { return std::string("/home/") + u.name; }

}  // namespace kelvra::git
