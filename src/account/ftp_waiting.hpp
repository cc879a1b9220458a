// FTP connections that have not logged in: their bounds, so that bare
// connections never hold the daemon's room (MaxInstances) against a login.
//
// ProFTPD 1.3.8 bounds what a connection holds before its login only by
// source (MaxConnectionsPerHost, which the rendered configuration sets) and
// by time (TimeoutLogin); it counts no local caller and never gives up an
// old waiting connection for a new one. So the FTP session mover, which
// passes at every connection the daemon takes, drops them itself: past
// kFTPWaitingPerCaller connections waiting from one local user (the owner
// of the connection's client socket in /proc/net/tcp{,6}, from whichever
// address of the node it came), as many from one stranger's source (an
// IPv4 address, an IPv6 /64), and past kFTPWaitingNodeWide waiting on the
// whole node, the oldest waiting ones go first, with SIGTERM to their
// process. A connection still waiting
// is a fork of the daemon running as its User (proftpd); once logged in it
// runs as its account and is never dropped here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/ftp_slices.hpp"

namespace kelvra::account {

// Connections one local user may keep waiting for their login, and all of
// them together: the daemon's MaxInstances (30) keeps room above that for
// the connections that log in.
inline constexpr int kFTPWaitingPerCaller = 5;
inline constexpr int kFTPWaitingNodeWide = 20;
// The daemon's own user, whom a connection runs as until its login.
inline constexpr std::string_view kFTPDaemonUser = "proftpd";

// One waiting connection.
struct waitingSession {
  pid_t pid = 0;
  uint64_t started = 0;          // clock ticks after boot (/proc/<pid>/stat)
  std::optional<uid_t> caller;   // the local user at the other end, when it is one
  std::string source;            // else the stranger's source ("192.0.2.7", "2001:db8:0:1::/64"), when known
};

// Which of the waiting connections go, oldest first: each caller's and
// each source's oldest past `perCaller`, then the oldest past `nodeWide` of
// those left.
std::vector<pid_t> waitingToDrop(std::vector<waitingSession> sessions, int perCaller, int nodeWide);

// One pass over the daemon's group: drops what waitingToDrop picks among the
// connections still waiting (rechecked through each one's /proc descriptor
// just before its signal). A line for each one dropped.
std::vector<std::string> dropWaitingSessions(const sessionDaemon& d);

}  // namespace kelvra::account
