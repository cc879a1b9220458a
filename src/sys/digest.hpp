// File digests.
#pragma once

#include <string>

#include "base/error.hpp"

namespace kelvra::sys {

// The lower-case hexadecimal SHA-256 of a file, read in one streaming pass.
base::Result<std::string> fileSHA256(const std::string& path);

}  // namespace kelvra::sys
