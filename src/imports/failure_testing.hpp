// Test-only: a failure as "code/field: message", any other error as
// "error: message", nothing as "".
#pragma once

#include <string>

#include "base/error.hpp"
#include "opreg/failure.hpp"

namespace kelvra::testing {

inline std::string failureCode(const base::Error& e) {
  if (!e) return "";
  const auto* f = base::As<opreg::Failure>(e);
  return f ? f->Code + "/" + f->Field + ": " + f->Message : "error: " + e.Message();
}

}  // namespace kelvra::testing
