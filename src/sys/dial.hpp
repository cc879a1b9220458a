// Outbound TCP under a deadline, for the small protocol clients: a
// non-blocking connection to each address of a host in turn, and waiting on
// a descriptor until an absolute deadline on the monotonic clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::sys {

// CLOCK_MONOTONIC in nanoseconds.
int64_t MonotonicNs();

// Waits for `events` on fd until `until_ns` (0: no deadline); "<op>: i/o
// timeout" once it passed.
base::Error PollUntil(int fd, short events, int64_t until_ns, std::string_view op);

// A connected, non-blocking, close-on-exec TCP socket (TCP_NODELAY set) to
// host:port, trying each address the name resolves to. Errors read "dial
// tcp <address>: ..." with `address` as the caller writes it.
base::Result<int> DialTCP(const std::string& host, const std::string& port, const std::string& address,
                          int64_t until_ns);

}  // namespace kelvra::sys
