// Test-only: creating a migration with ids from the caller, to show that an
// id whose directory exists is drawn again.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "livemig/record.hpp"

namespace kelvra::livemig {

base::Result<LiveMigration> createLiveMigration(std::string_view account,
                                                const std::function<base::Result<std::string>()>& draw);

}  // namespace kelvra::livemig

#include "opreg/failure.hpp"

namespace kelvra::livemig {

// The code of the Failure in an error's chain; empty without one.
inline std::string failureCode(const base::Error& e) {
  auto* f = base::As<opreg::Failure>(e);
  return f ? f->Code : "";
}

}  // namespace kelvra::livemig
