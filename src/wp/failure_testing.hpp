// Tests only: a failure as "code/field: message", a plain error as
// "plain: message".
#pragma once

#include <string>

#include "base/error.hpp"
#include "opreg/failure.hpp"

namespace kelvra::wp {

inline std::string failure(const base::Error& err) {
  const opreg::Failure* f = base::As<opreg::Failure>(err);
  return f ? f->Code + "/" + f->Field + ": " + f->Message : "plain: " + err.Message();
}

}  // namespace kelvra::wp
