// Test-only: what the certificate tests share: the length of a day, a
// context that keeps the lines it is given, and the refusal of a CA that
// limits its rate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "acme/problem.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::ssl {

inline constexpr int64_t kDay = 86400;

// A context whose log and warning lines are kept, in order.
struct Lines {
  std::vector<std::string> log, warn;
  opreg::Ctx ctx() {
    opreg::Ctx c;
    c.Log = [this](const std::string& l) { log.push_back(l); };
    c.Warn = [this](const std::string& l) { warn.push_back(l); };
    return c;
  }
};

// The problem an ACME server answers when its rate limit is reached.
inline base::Error RateLimited() {
  auto p = std::make_shared<acme::RateLimitedError>();
  p->Type = std::string(acme::kErrRateLimited);
  p->Status = 429;
  return base::Error(p);
}

}  // namespace kelvra::ssl
