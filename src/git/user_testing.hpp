// Test-only: the system users the process tests of the git worker and the
// git operations make, by name and a fixed uid, with their homes below /home.
#pragma once

#include "testsupport/privnode.hpp"

namespace kelvra::git {

using TestUser = testing::NodeUser;
using testing::homeOf;

}  // namespace kelvra::git
