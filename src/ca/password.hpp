// Generated passwords: 24 characters drawn evenly from the 62 ASCII letters
// and digits by OpenSSL's cryptographic random source.
#pragma once

#include <string>

#include "base/error.hpp"

namespace kelvra::ca {

base::Result<std::string> RandomPassword();

}  // namespace kelvra::ca
