// The SHA-256 digest of the archives the worker writes and the node fetches
// back: the system's streaming digest.
#pragma once

#include "sys/digest.hpp"

namespace kelvra::userbackup {

using sha256 = sys::SHA256Stream;

}  // namespace kelvra::userbackup
