// FTP connections that have not logged in: their bounds, so that bare
// connections never hold the daemon's room (MaxInstances) against a login.
//
// ProFTPD 1.3.8 bounds what a connection holds before its login only by
// source (MaxConnectionsPerHost, which the rendered configuration sets) and
// by time (TimeoutLogin); it counts no local caller and never gives up an
// old waiting connection for a new one. So the FTP session mover, which
// passes at every connection the daemon takes, bounds them itself, by
// holder: a local user (the owner of the connection's client socket in
// /proc/net/tcp{,6}, from whichever address of the node it came), or a
// stranger's source (an IPv4 address, an IPv6 /64). Each holder keeps
// kFTPWaitingPerCaller; the node keeps waitingBound of them, which leaves
// room beside the sessions logged in, and past it the heaviest holder gives
// up its oldest first, so one with a single login under way goes last. A
// connection dropped goes with SIGTERM to its process.
//
// Dropped connections that their client reopens at once would fill the
// daemon again before the next pass, so the kernel refuses new connections
// to port 21 from a holder at its bound (the table kFTPWaitingTable): from
// a local user by her socket's owner (an output rule, connections to the
// node's own addresses only), from a stranger by source, until the mover
// finds it below its bound again. Who is at a bound is known only from
// connections that completed their handshake and were taken by the daemon;
// a forged packet can put no one there, and one in the name of a source
// held there is refused as the source's own would be.
//
// A connection still waiting is a fork of the daemon running as its User
// (proftpd); once logged in it runs as its account and is never dropped
// here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "account/ftp_slices.hpp"

namespace kelvra::account {

// The rendered configuration's MaxInstances: the daemon's forks, logged in
// or not.
inline constexpr int kFTPMaxInstances = 30;
// Connections one holder may keep waiting for their login; the most the
// whole node keeps waiting, and the least it keeps however many sessions
// are logged in; the instances kept free beside them for a connection
// that comes before the next pass.
inline constexpr int kFTPWaitingPerCaller = 5;
inline constexpr int kFTPWaitingNodeWide = 20;
inline constexpr int kFTPWaitingFloor = 5;
inline constexpr int kFTPRoomForLogins = 5;
// The nftables table of the kernel's side of the bounds.
inline constexpr std::string_view kFTPWaitingTable = "kelvra_ftp_waiting";
// The daemon's own user, whom a connection runs as until its login.
inline constexpr std::string_view kFTPDaemonUser = "proftpd";

// One waiting connection.
struct waitingSession {
  pid_t pid = 0;
  uint64_t started = 0;          // clock ticks after boot (/proc/<pid>/stat)
  std::optional<uid_t> caller;   // the local user at the other end, when it is one
  std::string source;            // else the stranger's source ("192.0.2.7", "2001:db8:0:1::/64"), when known
};

// The node's bound of waiting connections beside `loggedIn` sessions:
// MaxInstances less the room kept for logins, at most
// kFTPWaitingNodeWide, at least kFTPWaitingFloor.
int waitingBound(int loggedIn);

// Holders at their bound, who may open no more for now.
struct waitingHolders {
  std::vector<uid_t> callers;        // ascending
  std::vector<std::string> sources;  // ascending
  bool empty() const { return callers.empty() && sources.empty(); }
  bool operator==(const waitingHolders&) const = default;
};

// What a pass decides: the connections that go, oldest first, and who is
// held.
struct waitingVerdict {
  std::vector<pid_t> dropped;
  waitingHolders held;
};

// Each holder's oldest past `perCaller`, then, while more than `nodeWide`
// are left, the oldest of the holder that has most (of two that have as
// many, the one whose oldest is older). Held are the holders that lost one
// here, those that keep `perCaller`, once the node keeps `nodeWide` those
// keeping as many as the holder that keeps most (when that is more than
// one), and those held `before` while they keep any: a holder dropped to
// its bound cannot reopen what it lost, and is let go once its waiting
// connections have logged in or ended. A connection of unknown origin is
// a holder of its own, never held.
waitingVerdict waitingToDrop(std::vector<waitingSession> sessions, int perCaller, int nodeWide,
                             const waitingHolders& before = {});

// The table that refuses new connections to port 21 from the holders
// held, replacing any there was (nft -f input); with none, only the
// removal of the table.
std::string waitingGateRuleset(const waitingHolders& held);

// What one pass of a mover leaves the next: who is held, and the
// connections dropped that have not ended yet (they are passed over). The
// kernel's side is the table, written when who is held changes and again
// before its entries lapse (they do, so a mover that stopped holds no one
// for long).
class waitingGate {
 public:
  // A new pass: a connection dropped before is still going when the pass
  // finds it (by pid and start time).
  void pass();
  bool going(pid_t pid, uint64_t started);
  void dropped(pid_t pid, uint64_t started);
  // Writes what `held` says when needed: when it changes, before its
  // entries lapse, and again, once a second at most, while connections are
  // `dropping` (a holder held could open them only if the table was lost,
  // as a firewall apply that replaces the whole ruleset loses it). A line
  // when the write fails otherwise than the last time.
  std::optional<std::string> keep(const waitingHolders& held, bool dropping = false);
  // Who the last pass held.
  const waitingHolders& held() const { return held_; }

 private:
  std::optional<std::string> written_;  // nothing yet: the first pass removes what a former mover left
  int64_t writtenAt_ = 0;               // monotonic seconds
  waitingHolders held_;
  std::set<std::pair<pid_t, uint64_t>> going_, wentBefore_;
  std::string failed_;
};

// One pass over the daemon's group: drops what waitingToDrop picks among the
// connections still waiting (rechecked through each one's /proc descriptor
// just before its signal) and has the gate hold who is at a bound. The
// sessions logged in are the daemon's other forks. A line for each one
// dropped.
std::vector<std::string> dropWaitingSessions(const sessionDaemon& d, waitingGate& gate);

}  // namespace kelvra::account
