// Outbound connections under a deadline, for the small protocol clients: a
// non-blocking connection to each address of a host in turn, its errors in
// the caller's words, and waiting on a descriptor until an absolute deadline
// on the monotonic clock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::sys {

// CLOCK_MONOTONIC in nanoseconds.
int64_t MonotonicNs();

// Waits for `events` on fd until `until_ns` (0: no deadline); "<op>: i/o
// timeout" once it passed.
base::Error PollUntil(int fd, short events, int64_t until_ns, std::string_view op);

// What one step of a dial met, for the caller to put in its own words.
struct DialEvent {
  enum class Kind {
    Lookup,     // the name did not resolve; code is getaddrinfo's (gai_strerror words it)
    Socket,     // no socket for an address; code is errno
    Connect,    // an address refused or failed the connection; code is errno
    Timeout,    // the deadline passed, resolving (address empty) or connecting
    Wait,       // waiting for the connection failed; code is errno
    NoAddress,  // the name resolved to no address at all
  };
  Kind kind;
  int code = 0;
  // The address tried as numbers, "192.0.2.1:25" or "[2001:db8::1]:25";
  // empty for Lookup, NoAddress and a resolution that ran out of time.
  std::string address;
};

// How a dial goes about it and how its errors read.
struct DialRules {
  bool datagram = false;            // a connected UDP socket instead of TCP
  bool numeric_port = true;         // the port is a number, never a service name
  bool lookup_in_time = true;       // a deadline bounds the name's resolution too
  bool first_address_only = false;  // only the resolver's first address is tried
  bool next_after_timeout = false;  // an address that runs out of time (or fails its
                                    // wait) gives way to the next instead of ending the dial
  // The error of one event; a dial that fails returns that of its last.
  std::function<base::Error(const DialEvent&)> words;
};

// A connected, non-blocking, close-on-exec socket to host:port under a
// deadline on the monotonic clock (0: none), trying the addresses the name
// resolves to in turn as the rules say. The caller owns the descriptor.
base::Result<int> Dial(const std::string& host, const std::string& port, int64_t until_ns, const DialRules& rules);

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
