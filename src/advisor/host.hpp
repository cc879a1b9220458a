// What the machine itself offers, read afresh on each call.
#pragma once

#include <string>

namespace kelvra::advisor {

// The first address of the machine's interfaces, in the order the system
// lists them, that is neither loopback nor link-local (private addresses
// count), without its prefix length; empty when none qualifies.
std::string firstGlobalIP();

}  // namespace kelvra::advisor
