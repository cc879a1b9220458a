// The not-found error kind of the state store.
//
// `NotFound` formats a message and wraps it in a not-found error; every such
// error matches `ErrNotFound` under base::Is (and nothing else does unless it
// wraps one). The HTTP layer answers errors matching `ErrNotFound` with 404.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/fmt.hpp"

namespace kelvra::state {

// The shared not-found value; its text is "not found".
extern const base::Error ErrNotFound;

// A not-found error whose text is `message`.
base::Error NotFoundError(std::string message);

template <class... A>
base::Error NotFound(std::string_view format, const A&... args) {
  return NotFoundError(base::Sprintf(format, args...));
}

}  // namespace kelvra::state
