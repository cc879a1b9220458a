#pragma once
// Durations the advisor's tests write in whole seconds.
#include <cstdint>

#include "base/duration.hpp"

namespace kelvra::advisor {

inline base::Duration secs(int64_t n) { return base::Duration(n * base::Duration::Second); }

}  // namespace kelvra::advisor
