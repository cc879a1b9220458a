// Test-only helpers of the customer backup tests.
#pragma once

#include <string>

#include "base/error.hpp"
#include "opreg/failure.hpp"

namespace kelvra::userbackup::testing {

// "<code>/<field>" of a failure, "" for a plain error.
inline std::string codeOf(const base::Error& err) {
  const auto* f = base::As<opreg::Failure>(err);
  return f ? f->Code + "/" + f->Field : "";
}

}  // namespace kelvra::userbackup::testing
