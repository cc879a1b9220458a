// Passwords the node generates for database logins and engine set-up.
#pragma once

#include <string>

#include "base/error.hpp"

namespace kelvra::dbserver {

// 24 characters drawn uniformly from [A-Za-z0-9] with the cryptographic
// random source; an error only when that source fails.
base::Result<std::string> randPassword();

}  // namespace kelvra::dbserver
