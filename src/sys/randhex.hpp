// Short random names for temporary objects (logins, files) that must not
// collide with a concurrent run.
#pragma once

#include <string>

namespace kelvra::sys {

// 2n lower-case hexadecimal digits from n bytes of the kernel's random
// source; the process id as "%06d" when that source fails.
std::string randHex(int n);

}  // namespace kelvra::sys
