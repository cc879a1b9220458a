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
// host:port, trying each address the name resolves to in turn, the deadline
// (0: none) covering the name's resolution too. Errors read "dial tcp
// <address>: ..." with `address` as the caller writes it.
base::Result<int> DialTCP(const std::string& host, const std::string& port, const std::string& address,
                          int64_t until_ns);

// The same over one network only, "tcp4" (IPv4 addresses; a v4-mapped IPv6
// address counts as IPv4) or "tcp6" (IPv6 addresses that are not v4-mapped),
// with the deadline covering the name's resolution too: a resolver that has
// not answered by then is left to finish on a thread of its own. Errors read
// "dial <network> <address>: ...".
base::Result<int> DialNetwork(std::string_view network, const std::string& host, const std::string& port,
                              const std::string& address, int64_t until_ns);

}  // namespace kelvra::sys
