// The longest name a website can have.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvra::state {

// The node names files after a website (its rendered configuration, its
// logs, its webmail host's logs), and the longest of those,
// "webmail.<name>.apache.access.log", must fit the file system's 255
// octets. Shorter than the 253 DNS carries; every way a website arrives
// (domain add, a restore, an import, a move) refuses a longer one before it
// writes anything.
inline constexpr size_t kMaxSiteName = 255 - std::string_view("webmail.").size() -
                                       std::string_view(".apache.access.log").size();

}  // namespace kelvra::state
