// The hellos a server takes from callers that have proved nothing while its
// cores are full.
//
// A ClientHello costs its sender nothing and the server a key exchange and
// a signature. While the server's cores keep up, every hello is taken. Once
// they are full (Judge: the server used kFull of the cores it may run on
// since its last look, or the oldest hello still unread has waited
// kBehind), a stranger's hello is taken only within budget, checked at the
// accept, before any work. All strangers together get half of what the
// server took at that look, halved again at each look that finds the cores
// still full, and grown back by a quarter at each look that finds them
// eased (at most kEased used, no hello waiting kCaughtUp); once grown back
// to kMost, every hello is taken again. Each wide prefix (an IPv4 /16, an
// IPv6 /32), narrow prefix (/24, /48) and source (an IPv4 address, an IPv6
// /64; SourcePrefixes) has a budget of its own besides: 256, 64 and 16
// hellos a second, a second's worth at once.
//
// A budget spent refuses first the callers whose next narrower prefix (or
// source) has sent hellos of late (kHeavy within about a second): a caller
// alone in its own prefix may draw the budget to minus a burst more, so a
// flood spread over a prefix gives way before a caller beside it. A
// source's own budget, spent, refuses it.
//
// The server decides who is no stranger (its trusted sources, and sources
// whose callers proved a certificate lately); this class never sees them.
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
  // The oldest waiting hello's wait at which the server is behind, and at
  // which it has caught up.
  static constexpr int64_t kBehind = 50'000'000, kCaughtUp = 10'000'000;
  // The part of its cores the server used at which they are full, and at
  // which they have room again.
  static constexpr double kFull = 0.9, kEased = 0.75;
  // All strangers' budget, hellos a second: never below kLeast; at kMost
  // the budget ends.
  static constexpr double kLeast = 16, kMost = 4096;
  // Hellos within about a second that make a prefix or source heavy.
  static constexpr double kHeavy = 8;
  // The prefixes (or sources) of one level remembered at most: a hello from
  // one more is refused until some are forgotten.
  static constexpr size_t kRemembered = 65536;

  // Whether strangers' hellos are budgeted now.
  bool Tight() const { return tight_; }
  // All strangers' budget in force, hellos a second (while tight).
  double AllPerSecond() const { return all_rate_; }
  // One look of the server's: the part of its cores it used since its last
  // look, how long the oldest hello still unread has waited (0: none
  // waits), and how many hellos a second it took since its last look.
  void Judge(double busy, int64_t oldest_wait_ns, double taken_per_second);
  // Whether a stranger's hello from a source of these prefixes
  // (SourcePrefixes: wide, narrow, source) is taken at `now_ns`; a hello
  // taken is charged to every budget on its way. Call only while tight.
  bool Take(const std::array<std::string, 3>& prefixes, int64_t now_ns);
  // Forgets the prefixes and sources whose budgets have refilled and that
  // have been quiet.
  void Prune(int64_t now_ns);
  // The prefixes and sources remembered.
  size_t Size() const;

 private:
  struct Spent {
    bool used = false;   // false: a full budget
    double tokens = 0;   // what is left of its budget
    double recent = 0;   // its hellos, decaying by half each second
    int64_t at = 0;      // when the two were brought up to date
  };
  // Brings `s` up to `now_ns` for a budget of `rate` a second and `burst`.
  static void refill(Spent& s, double rate, double burst, int64_t now_ns);

  bool tight_ = false;
  double all_rate_ = kMost;
  Spent all_;
  std::array<std::unordered_map<std::string, Spent>, 3> levels_;  // wide, narrow, source
};

}  // namespace kelvra::tls
