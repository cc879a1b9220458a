// bcrypt password hashes through libxcrypt, which draws the salt from the
// system's random source.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::sys {

// The hash of the password at cost 10 in the given version ("$2a$" or
// "$2y$"); "bcrypt: password length exceeds 72 bytes" for a longer one.
base::Result<std::string> bcryptHash(std::string_view password, std::string_view version);

}  // namespace kelvra::sys
