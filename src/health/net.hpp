// Whether the node reaches its package source: one TCP connection to the
// source's host at the URL's port (443 for https and 80 for http when it
// names none) over one network, resolving and connecting within five seconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "advisor/check.hpp"

namespace kelvra::health {

// Row `name` ("IPv4" or "IPv6") over `network` ("tcp4" or "tcp6"). Without
// a package source the row fails with that error as its detail; otherwise
// it says whether the host was reached.
advisor::check checkNet(const std::string& name, const std::string& network);

// The connection test itself: the host as the source's URL writes it (an
// IPv6 literal may keep its brackets) at `port`, within `timeout_ns`.
bool reaches(std::string_view host, const std::string& port, const std::string& network, int64_t timeout_ns);

}  // namespace kelvra::health
