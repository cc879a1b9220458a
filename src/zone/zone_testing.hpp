// Test-only helpers shared by the zone suites. Never included by shipped code.
#pragma once

#include <string>

#include "base/error.hpp"
#include "opreg/failure.hpp"

namespace kelvra::zone::testing {

// The code and the field of an operation failure; empty for a plain error.
inline std::string failureCode(const base::Error& err) {
  auto f = base::As<opreg::Failure>(err);
  return f ? f->Code : "";
}
inline std::string failureField(const base::Error& err) {
  auto f = base::As<opreg::Failure>(err);
  return f ? f->Field : "";
}

}  // namespace kelvra::zone::testing
