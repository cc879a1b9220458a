// The hellos a server takes from callers that have proved nothing while its
// callers wait.
//
// A ClientHello costs its sender nothing and the server a key exchange and
// a signature. While every caller is served at once, every hello is taken.
// Once callers wait (Judge: the server used kFull of the cores it may run
// on since its last look, or a connection waited kQueued or longer for the
// server to take it from its listener's queue), or one party crowds the
// others (Prune: a part of a level sent more than that level's most of late,
// and more than an equal part of what its whole sent), a stranger's hello
// is taken only within budget, checked at the accept, before any work. A
// server on many cores whose accept or lock is what one flood fills is
// judged by its callers' wait, not by its cores.
//
// Spent cores give all strangers together half of what the server took at
// that look, halved again at each look that finds them still. A wait brings
// the budget down to what the server took since its last look, never below
// a wide prefix's most: on a machine busy with other work the server gets
// less than the cores it may run on and never finds them spent, and a
// family's share above what it can take (a flood from random IPv6 /32s
// has only its family's) would hold nothing back. A crowd keeps the budget
// where it stands (kMost at first), its shares doing the work. Each look
// that finds the cores eased (at most kEased used), no wait and no crowd
// grows the budget back by a quarter; once grown back to kMost while no
// party sends more than its level's most, every hello is taken again (a
// flood that goes on stays held to its share).
//
// The budget is shared by party, not by arrival. Its parties form a tree:
// the two address families (IPv4, with the local users a server charges by
// uid, and IPv6), within each the wide prefixes (an IPv4 /16, an IPv6 /32),
// within each of those the narrow ones (/24, /48), and within those the
// sources (an IPv4 address, an IPv6 /64, or whatever key the server gives a
// caller: SourcePrefixes). Each part of a level that sent hellos of late
// has an equal share of its whole's share, the families an equal share of
// the budget; no wide prefix, narrow prefix or source has a share above
// 256, 64 and 16 hellos a second. Every stranger's hello is counted as sent,
// budget or not, so that a flood begun before the budget is known by its
// sources (none of them a newcomer) once it binds; what each takes is
// counted from the budget's start.
//
// A hello is taken only while, of late (decaying counts of about a
// second), its source has taken less than its share, and each prefix and
// family on its way less than its share, counting of what it took only the
// hellos of newcomers (sources it does not remember: none, or none for
// some seconds, Prune) when the hello comes from one, only the others'
// when not. So the parts of a prefix at their shares fill its share of the
// others' hellos, and a newcomer still finds its share of newcomers'; a
// prefix takes at most its share and as much again, and all strangers
// together, counted whole, at most twice the budget.
//
// So a flood from a prefix, or from many sources of one, takes the share
// of its prefix or of its sources, and a fresh caller beside it, even
// within that prefix, still finds its turn; a flood whose every hello
// comes from a prefix of its own is as many newcomers, and takes at most
// its family's share, so a caller of the other family keeps its own. What
// tells such a flood's hellos from a fresh caller's of the same family is
// only what the server knows of the caller (its known sources).
//
// The server decides who is no stranger (its trusted and known sources,
// and sources whose callers proved a certificate lately); this class never
// sees them.
//
// Not thread-safe: the server calls it under its lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace kelvra::tls {

class HelloBudget {
 public:
  // The part of its cores the server used at which they are spent, and at
  // which they have room again.
  static constexpr double kFull = 0.9, kEased = 0.75;
  // How long, in seconds, a connection may wait in the listener's queue
  // before its callers count as waiting.
  static constexpr double kQueued = 0.1;
  // All strangers' budget, hellos a second: never below kLeast; at kMost
  // the budget ends.
  static constexpr double kLeast = 16, kMost = 4096;
  // The prefixes (or sources) of one level remembered at most: a hello from
  // one more is refused until some are forgotten.
  static constexpr size_t kRemembered = 65536;

  // Whether strangers' hellos are budgeted now.
  bool Tight() const { return tight_; }
  // All strangers' budget in force, hellos a second (while tight).
  double AllPerSecond() const { return all_rate_; }
  // Whether a party crowds the others (found by the last Prune).
  bool Crowded() const { return crowded_; }
  // One look of the server's, after Prune: the part of its cores it used
  // since its last look, how many hellos a second it took since then, and
  // the longest a connection it accepted since then had waited in its
  // listener's queue, in seconds.
  void Judge(double busy, double taken_per_second, double waited = 0);
  // Whether a stranger's hello from a source of these prefixes
  // (SourcePrefixes: wide, narrow, source) is taken at `now_ns`; a hello
  // taken is charged to every level on its way. While not tight every hello
  // is taken, and counted.
  bool Take(const std::array<std::string, 3>& prefixes, int64_t now_ns);
  // Counts again the parties that sent hellos of late, finds whether one
  // crowds the others, and forgets those that have been quiet.
  void Prune(int64_t now_ns);
  // The prefixes and sources remembered.
  size_t Size() const;

 private:
  struct Spent {
    double taken = 0;    // hellos taken, decaying by e each second
    double fresh = 0;    // of them, newcomers' hellos, decaying the same
    double offered = 0;  // hellos sent, taken or not, decaying the same
    int64_t at = 0;      // when the three were brought up to date
    size_t active = 0;   // its parts that sent hellos of late
    bool counted = false;  // among its prefix's active parts
    std::string whole;   // the key of the prefix it lies in, one level wider
  };
  // Brings `s` up to `now_ns`.
  static void decay(Spent& s, int64_t now_ns);

  bool tight_ = false;
  bool crowded_ = false;  // a party crowds the others (Prune)
  bool heavy_ = false;    // a party sent more than its level's most (Prune)
  double all_rate_ = kMost;
  Spent all_;
  std::array<Spent, 2> families_;  // IPv4, IPv6
  std::array<std::unordered_map<std::string, Spent>, 3> levels_;  // wide, narrow, source
};

}  // namespace kelvra::tls
