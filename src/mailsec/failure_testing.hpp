// Test-only: an operation's error as the queue and Rspamd tests compare it.
#pragma once

#include <string>

#include "base/error.hpp"
#include "opreg/failure.hpp"

namespace kelvra::mailsec::testing {

// "code field: message" of a refusal, "plain: message" of any other error.
inline std::string refusalText(const base::Error& err) {
  const opreg::Failure* f = base::As<opreg::Failure>(err);
  return f ? f->Code + " " + f->Field + ": " + f->Message : "plain: " + err.Message();
}

}  // namespace kelvra::mailsec::testing
