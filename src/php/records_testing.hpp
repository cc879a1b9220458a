// Test-only: the account and domain records the pool tests build, and files
// read below the test's root.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/paths.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::php {

inline state::Account account(std::string user, std::string st = "active", int64_t workers = 5) {
  state::Account a;
  a.Username = std::move(user);
  a.State = std::move(st);
  a.Limits.PHPWorkers = workers;
  return a;
}

inline state::Domain site(std::string name, std::string acct, std::string php = "84") {
  state::Domain d;
  d.Name = std::move(name);
  d.Account = std::move(acct);
  d.PHP = std::move(php);
  return d;
}

// The file at p below the test's root.
inline std::string read(const std::string& p) { return kelvra::testing::ReadFile(paths::At(p)); }

}  // namespace kelvra::php
