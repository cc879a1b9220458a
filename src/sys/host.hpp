// Facts about the machine and the caller.
#pragma once

#include <cstdint>

#include "base/error.hpp"

namespace kelvra::sys {

// Nil for the root user; otherwise "this command requires root".
base::Error RequireRoot();
// The machine's memory in MiB from /proc/meminfo; 0 when it cannot be read.
int64_t MemTotalMB();

}  // namespace kelvra::sys
