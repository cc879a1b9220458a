// The door's refusals, for the pieces of the door in other files.
#pragma once

#include <string>

#include "base/error.hpp"

namespace kelvra::homedoor {

// A refusal in the door's form, "<path>: <text>" (the kind's own text when
// empty), testing as ErrRefused and as kind; code is the errno beneath it.
base::Error Refuse(const std::string& path, const base::Error& kind, int code, std::string text = "");

}  // namespace kelvra::homedoor
