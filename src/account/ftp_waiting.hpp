// FTP connections that have not logged in: their bounds, so that bare
// connections never hold the daemon's room (MaxInstances) against a login.
//
// ProFTPD 1.3.8 bounds what a connection holds before its login only by
// source (MaxConnectionsPerHost, which counts a sharer's connections
// against everyone of its address, so the rendered configuration does not
// set it) and by time (TimeoutLogin); it counts no local caller and never
// gives up an old waiting connection for a new one.
// So the FTP session mover, which passes at every connection the daemon
// takes, bounds them itself, by holder: a local user (the owner of the
// connection's client socket, from whichever address of the node it came),
// or a stranger's source (an IPv4 address, an IPv6 /64). A source is a
// place where many may stand, and one party may hold many sources, so
// strangers are counted by their wider prefixes too: an IPv4 address within
// its /24, an IPv6 /64 within its /48 and its /32; and local users by the
// party they belong to: a reseller's accounts and the reseller are one.
//
// Each holder keeps kFTPWaitingPerCaller, each narrow prefix (and each
// party of local users) kFTPWaitingPerPrefix, an IPv6 /32 more than one
// /48 inside it can keep (kFTPWaitingPerWidePrefix), and the node
// waitingBound of them, which leaves room beside the sessions logged in.
// Past a bound the heaviest gives up first: of the prefixes (or holders
// outside any) the one keeping most, of its parts again the one keeping
// most, down to one holder, whose oldest connection goes. A group held at
// the last pass weighs one more while it keeps any: whoever was made to
// give one up and came back goes before a newcomer keeping as many. So
// does, one more for each, a group that opened again what it lost lately
// (kFTPReopenedSeconds): clients that reopen every dropped connection at
// once are always younger than a slow login, and would otherwise see it
// go first. What a
// client sent proves nothing (a byte costs as little as a SYN), so a
// connection is judged by its age alone, and only once it has waited
// longer than the slowest round trip to expect (kFTPSlowestRoundTripMs):
// a younger one goes only when none judged is left where one must go. Of
// two keeping as many, the one with a judged connection goes first, then
// the one whose is older: the newest connection is the last to go. A
// connection dropped goes with SIGTERM to its process, and with SIGKILL if
// a later pass still finds it.
//
// Dropped connections that their client reopens at once would fill the
// daemon again before the next pass, so the kernel slows down new
// connections to port 21 of whoever is at a bound (the table
// kFTPWaitingTable): a local user's are refused by her socket's owner (an
// output rule, connections to the node's own addresses only); a stranger's
// source or prefix is paced, never refused, since others stand there too.
// The pace is spent only by handshakes that completed: the node's SYN-ACK
// to a held source leaves the handshake in the table under its sequence
// number, and only the final ACK that acknowledges it spends the pace (a
// SYN, or an ACK sent without having seen the SYN-ACK, spends nothing, so
// no forged packet takes a visitor's turn). SYNs, forged ones too, fill
// that table, so each held source or prefix has a share of it
// (kFTPAnsweredPerSecond): a SYN past the share of the narrowest held
// that its source lies in is dropped unanswered, as is the node's SYN-ACK
// that the whole table has no room for, and the client's resent SYN comes
// again; SYNs forged in one held name keep out only those of that name.
// A held source has its pace (kFTPPacePerSecond); a held prefix its own
// (kFTPPrefixPacePerSecond, twice as much a level wider), and past it each
// source (an IPv6 /64) of it still its share (kFTPSharePerMinute), which
// the loudest sources cannot take; its sources' shares together are no more than its pace again, so
// that many sources of one prefix bring no more than a few. A source past
// its pace, or past its share while its prefix is past the prefix's, and a
// prefix past both, have their SYNs dropped unanswered for a while, so that
// the client's own retry comes again. Paces alone would still let those
// held fill the daemon whenever the mover's next pass comes late (a loaded
// machine), or when many of them send at once (their clients' retries
// come together): so, between two passes, the handshakes of all those held
// complete only within the room the last pass saw free beside the
// instances kept for everyone else (waitingRoom); one past it has its
// final ACK dropped, and the node's own resent SYN-ACK brings it again a
// moment later, to be judged anew. A newcomer paced in takes its
// holder's oldest waiting connection's place, so a real user behind an
// address a hostile sharer holds still reaches the login. The panel's
// addresses and the node's peers are never paced, counted into a prefix or
// held. Who is at a bound is known only from connections that completed
// their handshake and were taken by the daemon; a forged packet can put no
// one there.
//
// A connection still waiting is a fork of the daemon running as its User
// (proftpd); once logged in it runs as its account and is never dropped
// here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "account/ftp_slices.hpp"
#include "state/node.hpp"

namespace kelvra::account {

// The rendered configuration's MaxInstances: the daemon's forks, logged in
// or not.
inline constexpr int kFTPMaxInstances = 30;
// Connections one holder may keep waiting for their login; the most the
// whole node keeps waiting, and the least it keeps however many sessions
// are logged in; the instances kept free beside them for a connection
// that comes before the next pass.
inline constexpr int kFTPWaitingPerCaller = 5;
inline constexpr int kFTPWaitingPerPrefix = 10;
inline constexpr int kFTPWaitingPerWidePrefix = 15;
inline constexpr int kFTPWaitingNodeWide = 20;
inline constexpr int kFTPWaitingFloor = 5;
inline constexpr int kFTPRoomForLogins = 5;
// The most handshakes of those held that complete between two passes of
// the mover: the instances beside the node's bound.
inline constexpr int kFTPHeldRoom = kFTPMaxInstances - kFTPWaitingNodeWide;
// How long a connection waits before it is judged: the slowest round trip
// to expect before a client's first command.
inline constexpr int kFTPSlowestRoundTripMs = 1000;
// Completed handshakes a second, and at once, that each source of a paced
// source or prefix may open; and what a paced narrow prefix (an IPv4 /24,
// an IPv6 /48) shares beyond its sources' own, doubled for each level
// wider.
inline constexpr int kFTPPacePerSecond = 2;
inline constexpr int kFTPPaceBurst = 4;
inline constexpr int kFTPPrefixPacePerSecond = 4;
inline constexpr int kFTPPrefixPaceBurst = 8;
// What each source of a held prefix may still open a minute, and at once,
// while the prefix is past its pace.
inline constexpr int kFTPSharePerMinute = 12;
inline constexpr int kFTPShareBurst = 2;
// How long the table remembers a handshake the node answered for a held
// source: as long as the node may still take it (the SYN-ACK's resends,
// about 63 s, and a SYN cookie's life, two minutes).
inline constexpr int kFTPAnsweredSeconds = 120;
// The handshakes the table keeps for those held, and the SYNs a second,
// and at once, that the node answers for each held source or prefix: its
// share, so that SYNs forged in one held name fill that one's share alone
// (some 18,000 handshakes), and six parties flooding at once leave room
// beside them.
inline constexpr int kFTPAnsweredSize = 131071;
inline constexpr int kFTPAnsweredPerSecond = 150;
inline constexpr int kFTPAnsweredBurst = 300;
static_assert(6 * (kFTPAnsweredBurst + kFTPAnsweredPerSecond * kFTPAnsweredSeconds) < kFTPAnsweredSize);
// How long the mover remembers that a group lost connections: what it
// opens again meanwhile weighs against it.
inline constexpr int kFTPReopenedSeconds = 60;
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
  bool young = false;            // it has waited no longer than kFTPSlowestRoundTripMs: not judged yet
  bool peer = false;             // the source is the panel's or a peer of the node's
  std::string owner;             // the local user's party (her reseller's name, or her own); "": herself alone
  bool fresh = false;            // the pass before did not find it
};

// What the passes before saw of each group that may be held (its key: a
// source, a prefix "192.0.2.0/24", "uid:<n>", "party:<name>"): the
// connections it lost that it has not opened again, and those it opened
// again lately.
struct waitingHistory {
  std::map<std::string, int> owed, reopened;
  bool operator==(const waitingHistory&) const = default;
};

// The wider prefixes a stranger's source lies in, narrowest first:
// "192.0.2.0/24" of "192.0.2.7"; "2001:db8::/48" and "2001:db8::/32" of
// "2001:db8:0:1::/64". None of anything else.
std::vector<std::string> widerPrefixes(std::string_view source);

// The node's bound of waiting connections beside `loggedIn` sessions:
// MaxInstances less the room kept for logins, at most
// kFTPWaitingNodeWide, at least kFTPWaitingFloor.
int waitingBound(int loggedIn);

// The handshakes of those held that may complete until the next pass,
// beside the daemon's `forks` (all of them, logged in, waiting or going,
// and the connections its listener holds that it has not taken yet): what
// MaxInstances leaves past them and the room kept for logins, at most
// kFTPHeldRoom.
int waitingRoom(int forks);

// Holders at a bound, who may open no more for now (local users) or are
// paced (sources and prefixes).
struct waitingHolders {
  std::vector<uid_t> callers;        // ascending
  std::vector<std::string> sources;  // ascending: sources, and prefixes ("192.0.2.0/24")
  bool empty() const { return callers.empty() && sources.empty(); }
  bool operator==(const waitingHolders&) const = default;
};

// What a pass decides: the connections that go, oldest first, and who is
// held; and what it adds to the history: the connections each group lost,
// and those each opened again of what it had lost.
struct waitingVerdict {
  std::vector<pid_t> dropped;
  waitingHolders held;
  waitingHistory added;
};

// Each holder's connections past `perCaller`, each narrow prefix's and
// party's past `perPrefix`, each IPv6 /32's past half as much again, then
// while more than `nodeWide` are left the heaviest's (above; a group held
// `before` weighs one more, and one more for each connection it opened
// again of those it lost: `history`'s, and the `fresh` ones of what it
// still owes), judged ones before young ones, oldest first.
// Held are a holder, prefix or party that lost one, one keeping its bound,
// once the node keeps `nodeWide` those outside any prefix and the widest
// prefixes keeping as many as the one that keeps most (when that is more
// than one), and those held `before` while they keep any: a holder dropped
// to its bound cannot reopen what it lost at once, and is let go once its
// waiting connections have logged in or ended. A party held holds each of
// its local users: those keeping a connection now, and those it held
// `before` (`partyBefore`: the party of each local user held before), whose
// connections were dropped, so that none of them reopens at once while the
// party is held. A connection of unknown origin is a holder of its own;
// neither it nor a peer is ever held, and a peer lies in no prefix.
waitingVerdict waitingToDrop(std::vector<waitingSession> sessions, int perCaller, int perPrefix, int nodeWide,
                             const waitingHolders& before = {},
                             const std::map<uid_t, std::string>& partyBefore = {},
                             const waitingHistory& history = {});

// The table that refuses new connections to port 21 of the local users
// held and paces the completed handshakes of the sources and prefixes held
// (each source's own share, then its prefixes'), `room` of them at most
// until its entries are written again, the `peers` (addresses or prefixes,
// "192.0.2.1", "2001:db8::/32") passed first, replacing any there was (nft
// -f input); with none held, only the removal of the table.
std::string waitingGateRuleset(const waitingHolders& held, const std::vector<std::string>& peers = {},
                               int room = kFTPHeldRoom);
// The same table's held entries alone, and its room renewed, replacing
// what it holds: the pacing meters keep what they counted. It fails when
// the table is gone.
std::string waitingGateEntries(const waitingHolders& held, int room = kFTPHeldRoom);

// The addresses a node record says the node must hear from: the panel's
// and its database peers'.
std::vector<std::string> waitingPeers(const state::NodeState& node);

// What one pass of a mover leaves the next: who is held, the node's peers,
// and the connections dropped that have not ended yet (they are passed
// over, and killed when a later pass still finds them). The kernel's side
// is the table, written when who is held changes and again before its
// entries lapse (they do, so a mover that stopped holds no one for long).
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
  // as a firewall apply that replaces the whole ruleset loses it); and at
  // every pass that found a fork of the daemon `fresh` while strangers are
  // held, whose `room` it renews. A line when the write fails otherwise than the
  // last time.
  std::optional<std::string> keep(const waitingHolders& held, bool dropping = false, int room = kFTPHeldRoom,
                                  bool fresh = false);
  // The daemon's forks this pass found: whether one is `fresh`, not found
  // by the pass before.
  bool seen(std::set<pid_t> forks);
  bool fresh(pid_t pid) const { return !seen_.contains(pid); }
  // What the groups lost and opened again, as passes within the last
  // kFTPReopenedSeconds added it (a group is forgotten that long after it
  // last lost one).
  waitingHistory history() const;
  void remember(const waitingHistory& added);
  // Who the last pass held.
  const waitingHolders& held() const { return held_; }
  // Whether connections dropped may still be going: the mover looks again
  // shortly, since a connection that lingers holds one of the daemon's
  // instances and may never make the daemon write the file it wakes on.
  bool dropping() const { return !going_.empty(); }
  // The node's peers as node.yaml says now (read again when it changed).
  const std::vector<std::string>& peers();

 private:
  std::optional<std::string> written_;  // nothing yet: the first pass removes what a former mover left
  std::optional<std::string> writtenTable_;  // the peers of the whole table there; nothing: no table
  int64_t writtenAt_ = 0;               // monotonic seconds
  waitingHolders held_;
  std::set<std::pair<pid_t, uint64_t>> going_, wentBefore_;
  std::set<pid_t> seen_;
  struct Losses {
    int owed = 0, reopened = 0;
    int64_t at = 0;  // monotonic seconds of the last loss
  };
  std::map<std::string, Losses> losses_;
  std::string failed_;
  std::string nodeText_;
  std::vector<std::string> peers_;
};

// One pass over the daemon's group: drops what waitingToDrop picks among the
// connections still waiting (rechecked through each one's /proc descriptor
// just before its signal) and has the gate hold who is at a bound. The
// sessions logged in are the daemon's other forks. A line for each one
// dropped.
std::vector<std::string> dropWaitingSessions(const sessionDaemon& d, waitingGate& gate);

}  // namespace kelvra::account
