// Test-only helpers shared by the zone suites. Never included by shipped code.
#pragma once

#include <string>

#include "base/error.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"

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

// An account under `owner` (none: the administrator's), with its DNS provider
// and credential.
inline state::Account acct(const std::string& user, const std::string& owner, const std::string& provider = "",
                           const std::string& cred = "") {
  state::Account a;
  a.Username = user;
  a.Owner = owner;
  a.DNSProvider = provider;
  a.DNSCredential = cred;
  return a;
}

}  // namespace kelvra::zone::testing
