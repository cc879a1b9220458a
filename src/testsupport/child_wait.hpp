// Test-only: what RunInChild (child.hpp) reads and answers, shared with the
// other forks of the test support.
#pragma once

#include <string>

namespace kelvra::testing {

// All a descriptor gives until its end.
std::string ReadAll(int fd);
// A wait status as an exit status (128+signal for a child that was killed).
int ExitCode(int status);

}  // namespace kelvra::testing
