// The processors this process may run on (its affinity, as taskset sets it),
// asked of the kernel on each call; 1 when it will not say.
#pragma once

#include <sched.h>

namespace kelvra::base {

inline int UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

}  // namespace kelvra::base
