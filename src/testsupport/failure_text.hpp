#pragma once

#include <string>

#include "base/error.hpp"
#include "opreg/failure.hpp"

namespace kelvra::testing {

// An operation's error as the tests compare it: a refusal's code, field and
// message, any other error's message, or "nil" for none.
inline std::string said(const base::Error& err) {
  if (const auto* f = base::As<opreg::Failure>(err)) return f->Code + "/" + f->Field + ": " + f->Message;
  return err ? err.Message() : "nil";
}

// A refusal's code and field, "code/field"; empty for any other error, or none.
inline std::string failureCodeField(const base::Error& err) {
  const auto* f = base::As<opreg::Failure>(err);
  return f ? f->Code + "/" + f->Field : "";
}

// A refusal's "code/field: message", or "plain: " and the message of any other error.
inline std::string failureOrPlain(const base::Error& err) {
  const auto* f = base::As<opreg::Failure>(err);
  return f ? f->Code + "/" + f->Field + ": " + f->Message : "plain: " + err.Message();
}

// The refusal an error carries, or null for any other error.
inline const opreg::Failure* failureOf(const base::Error& err) { return base::As<opreg::Failure>(err); }

}  // namespace kelvra::testing
