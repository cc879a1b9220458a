// Who holds the other end of a local connection, and who listens on a local
// TCP port. Any local user may bind a free loopback port above 1024, so a
// client that hands a secret to a daemon over loopback TCP first asks the
// kernel who owns the socket that answered (/proc/net/tcp and tcp6 of the
// network namespace, or SO_PEERCRED on a unix socket) and sends nothing to
// an owner it does not expect.
//
// Reads /proc only; no state, no threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::sys {

// One TCP socket as /proc/net/tcp lists it.
struct TCPSocket {
  std::string local;   // "127.0.0.1:8081", "[::1]:8081"
  std::string remote;  // "0.0.0.0:0" for a listener
  bool listening = false;
  uid_t uid = 0;
  uint64_t inode = 0;
};

// Every TCP socket of this network namespace (IPv4, then IPv6), or the error
// reading /proc/net/tcp.
base::Result<std::vector<TCPSocket>> tcpSockets();
// The owner of the socket whose local end is `local` and whose remote end
// is `remote` (addresses as in TCPSocket), when the kernel lists one.
std::optional<uid_t> tcpSocketOwner(const std::string& local, const std::string& remote);

// The listener on TCP `port` of the loopback (or of every address), with
// the process /proc shows holding it (pid 0 when none shows).
struct PortListener {
  std::string local;  // "127.0.0.1:8081"
  uid_t uid = 0;
  pid_t pid = 0;
  std::string comm;
  // "uid 1001 (ali), pid 4242 (python3)", or without the process.
  std::string Holder() const;
};
std::optional<PortListener> tcpPortListener(int port);

// The systemd unit whose control group holds `pid` ("apache2.service"), ""
// when /proc does not say.
std::string unitOfProcess(pid_t pid);

// Nothing when a process of the systemd unit `unit` listens on TCP `port`;
// otherwise "nothing listens on port <port>" or "<address> is held by
// <holder>, not by <unit>". Only a daemon's own socket answers for it, even
// one root holds.
base::Error requireUnitListens(int port, std::string_view unit);

// Who listens on TCP `port` of the loopback (or of every address), said for
// a message: "uid 1001 (ali), pid 4242 (python3)"; "" when nobody does. The
// process is named when /proc shows which one holds the socket. A holder
// that runs as one of `except` (the daemon's own user) counts as nobody.
std::string tcpPortHolder(int port, const std::vector<std::string>& except = {});

// `err` of a daemon that did not start or does not answer, with who holds
// its TCP `port` when someone other than `except` does: "<err>; <address of
// the listener, 127.0.0.1:<port>> is held by <holder>".
base::Error withPortHolder(base::Error err, int port, const std::vector<std::string>& except);

// The uid of the process at the other end of the connected socket `fd`: its
// SO_PEERCRED on a unix socket, the owner of the answering socket on a
// loopback TCP connection. nullopt when it cannot be known (a connection to
// another machine).
std::optional<uid_t> peerOwner(int fd);

// Nothing unless the socket that answered on `fd` belongs to root or to one
// of `users` (by name; a name that is no user counts for nobody); otherwise
// the error "<address> is answered by <holder>, not by <users joined>: <what>
// is not sent". A connection whose owner cannot be known passes.
base::Error requirePeerOwner(int fd, const std::vector<std::string>& users, std::string_view what);
// The same for a loopback TCP connection known by its two ends (as libcurl
// reports them: addresses without brackets).
base::Error requireTCPPeerOwner(const std::string& peerIP, int peerPort, const std::string& localIP, int localPort,
                                const std::vector<std::string>& users, std::string_view what);

}  // namespace kelvra::sys
