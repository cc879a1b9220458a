// A lock file's exclusive flock waited for a bounded time: what a loop that
// serves many parties takes, so that one holder never holds it up.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/files.hpp"

namespace kelvra::base {

// The lock of FileLock::Acquire, tried every 100 ms for at most `wait`
// (once for a wait of zero): nothing when another holder keeps it all that
// time, or once `stop` (when given) answers true.
Result<std::optional<FileLock>> AcquireWithin(const std::string& path, std::chrono::milliseconds wait,
                                              const std::function<bool()>& stop = {});

}  // namespace kelvra::base
