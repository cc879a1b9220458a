// Strangers' hellos while the server's cores are spent: each party's share
// of what all of them together may send.
#include "tls/hello_budget.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/fmt.hpp"
#include "tls/tls.hpp"

namespace kelvra::tls {
namespace {

constexpr int64_t kMs = 1000 * 1000;

// Sources numbered from one: the form with %d filled in.
std::vector<std::string> numbered(const char* form, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; i++) out.push_back(base::Sprintf(form, i));
  return out;
}

// Hellos from `sources`, `each` from each (a round over all of them, then
// the next: the order a flood's senders interleave in) at `at_ms`: `taken`
// of them are taken.
struct Burst {
  std::vector<std::string> sources;
  int each;
  int64_t at_ms;
  int taken;
};

TEST(HelloBudget, EachPartyTakesItsShare) {
  struct Case {
    std::string what;
    double taken_per_second;  // the server's, at the look that found its cores spent
    std::vector<Burst> bursts;
  } cases[] = {
      // Strangers together have 2,048 a second here.
      {"a source alone takes a source's most, a neighbour its own, and a source's share again once quiet",
       8192,
       {{{"192.0.2.7"}, 40, 0, 16}, {{"192.0.2.8"}, 16, 0, 16}, {{"192.0.2.7"}, 40, 10'000, 16}}},
      {"fifty addresses of a /24 take their shares of it, and a caller beside them who took none is taken",
       8192,
       // The /24's 64 in fifty shares: two each.
       {{numbered("198.51.100.%d", 50), 20, 0, 100},
        {{"198.51.100.60"}, 1, 0, 1},
        {{"198.51.100.1"}, 1, 0, 0},
        {{"198.51.7.1"}, 16, 0, 16}}},  // another /24 of its /16 has shares of its own
      {"a hundred /48s of a /32 take their shares of it, and a /48 beside them is taken",
       8192,
       // The /32's 256 in a hundred shares: three each.
       {{numbered("2001:db8:%d::1", 100), 20, 0, 300},
        {{"2001:db8:ff::1"}, 1, 0, 1},
        {{"2001:db8:1::1"}, 1, 0, 0},
        {{"2001:db8:1:0:1::1", "2001:db8:1:0:2::1"}, 16, 10'000, 3}}},  // one /64 is one source
      // Strangers together have 16 a second here, the least.
      {"a flood spread over a hundred /16s takes the budget and as much again, and a caller alone in its own is "
       "taken before those that took",
       32,
       // Its newcomers' 16, then 16 of the sources refused among them.
       {{numbered("10.%d.0.1", 100), 20, 0, 32},
        {{"192.0.2.1"}, 1, 0, 0},  // all of the newcomers' part taken
        {{"10.1.0.1"}, 1, 500, 0},
        {{"192.0.2.1"}, 1, 500, 1}}},
      // Fresh callers, each from a source the budget has not seen of late,
      // beside a flood: they find their turn whatever the flood's sources,
      // and a party at its share does not. Strangers have 1,500 a second
      // here, each family 750 once both sent.
      {"hellos from random IPv6 /32s take IPv6's share, and fresh IPv4 callers keep theirs",
       3000,
       {{numbered("2a00:%d::1", 3000), 1, 0, 1500},
        {numbered("192.0.2.%d", 12), 1, 0, 12},
        {numbered("2a01:%d::1", 3000), 1, 500, 0},  // IPv6's 910 left of late is past its 750
        {numbered("203.0.113.%d", 12), 1, 500, 12}}},
      // 16 a second here: the /24 has all of IPv4's.
      {"250 sources of a /24 take its share, and fresh sources of it are taken beside them",
       32,
       {{numbered("198.51.100.%d", 250), 20, 0, 32},
        {numbered("198.51.100.%d", 250), 20, 1000, 11},
        {{"198.51.100.251", "198.51.100.252", "198.51.100.253", "198.51.100.254"}, 1, 1000, 4}}},
      {"a source at its share is refused beside a newcomer of its /24",
       8192,
       {{{"192.0.2.7"}, 40, 0, 16}, {{"192.0.2.7"}, 4, 0, 0}, {{"192.0.2.9"}, 1, 0, 1}, {{"192.0.2.7"}, 4, 0, 0}}},
      {"all strangers take twice the budget at most",
       32,
       {{numbered("10.%d.0.1", 100), 20, 0, 32}, {numbered("2a00:%d::1", 100), 20, 0, 0}}},
  };
  for (auto& c : cases) {
    HelloBudget b;
    b.Judge(1.0, c.taken_per_second);
    ASSERT_TRUE(b.Tight()) << c.what;
    for (auto& burst : c.bursts) {
      int taken = 0;
      for (int i = 0; i < burst.each; i++)
        for (auto& source : burst.sources) taken += b.Take(SourcePrefixes(source), burst.at_ms * kMs);
      EXPECT_EQ(taken, burst.taken) << c.what << ": " << burst.sources.front() << " at " << burst.at_ms << " ms";
    }
    b.Prune(60'000 * kMs);
    EXPECT_EQ(b.Size(), 0u) << c.what << ": quiet prefixes are forgotten";
  }
}

// The parties of a prefix are those that sent hellos of late: once a flood
// from many sources of a /24 is over, a source of it has the /24's whole
// share again, counted at the server's next look.
TEST(HelloBudget, ThePartiesAreThoseThatSentOfLate) {
  HelloBudget b;
  b.Judge(1.0, 8192);
  for (int i = 0; i < 2; i++)
    for (const std::string& s : numbered("198.51.100.%d", 50)) (void)b.Take(SourcePrefixes(s), 0);
  b.Prune(5'000 * kMs);
  int taken = 0;
  for (int i = 0; i < 40; i++) taken += b.Take(SourcePrefixes("198.51.100.1"), 5'000 * kMs);
  EXPECT_EQ(taken, 16);
}

// What the budget remembers is bounded: past kRemembered sources of one
// level, a hello from one more is refused until quiet ones are forgotten.
TEST(HelloBudget, RemembersABoundedNumberOfSources) {
  HelloBudget b;
  b.Judge(1.0, 8192);
  int64_t at = 0;
  for (size_t i = 0; i < HelloBudget::kRemembered; i++) {
    // One hello each from addresses of distinct /24s, a millisecond apart.
    const std::string source = base::Sprintf("10.%d.%d.1", int(i >> 8 & 255), int(i & 255));
    (void)b.Take(SourcePrefixes(source), at += 1000 * 1000);
  }
  EXPECT_FALSE(b.Take(SourcePrefixes("192.0.2.1"), at)) << "one source more than it remembers";
  b.Prune(at + 60'000 * kMs);
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_TRUE(b.Take(SourcePrefixes("192.0.2.1"), at + 60'000 * kMs)) << "once the quiet ones are forgotten";
}

// The looks that find the cores spent tighten strangers' budget from half
// of what the server took to the least; looks that find them eased loosen
// it by a quarter each until the budget ends; a look between the two leaves
// it.
TEST(HelloBudget, TightensWhileTheCoresAreSpentAndEndsOnceTheyEase) {
  constexpr double kFull = HelloBudget::kFull, kEased = HelloBudget::kEased;
  HelloBudget b;
  b.Judge(kFull - 0.01, 3000);
  EXPECT_FALSE(b.Tight()) << "not spent yet";
  struct Look {
    double busy;
    double taken;
    double all;  // strangers' budget after the look
  } looks[] = {
      {kFull, 3000, 1500},          // spent: half of what was taken
      {1.0, 3000, 750},             // still: half again
      {kEased + 0.01, 3000, 750},   // not eased yet
      {kEased, 3000, 937.5},        // eased: a quarter more
      {1.0, 100, 468.75},
  };
  for (auto& l : looks) {
    b.Judge(l.busy, l.taken);
    EXPECT_TRUE(b.Tight()) << l.busy;
    EXPECT_DOUBLE_EQ(b.AllPerSecond(), l.all) << l.busy;
  }
  for (int i = 0; i < 20; i++) b.Judge(1.0, 100);
  EXPECT_DOUBLE_EQ(b.AllPerSecond(), HelloBudget::kLeast) << "never below the least";
  int looks_to_end = 0;
  while (b.Tight() && looks_to_end < 100) b.Judge(0.1, 100), looks_to_end++;
  EXPECT_FALSE(b.Tight());
  EXPECT_EQ(looks_to_end, 25) << "16 a second grown by a quarter a look reaches 4,096 at the 25th";
  EXPECT_DOUBLE_EQ(b.AllPerSecond(), HelloBudget::kMost);
  b.Judge(kFull, 20000);
  EXPECT_DOUBLE_EQ(b.AllPerSecond(), HelloBudget::kMost / 2) << "half of what it took, at most half the most";
}

// A server whose cores have room still tightens once a connection waited
// kQueued in its listener's queue (its accept, or its lock, is what a flood
// fills, or the machine's other work takes the cores it may run on): the
// shares bind, and the whole comes down to what the server took, never
// below a wide prefix's most; spent cores halve it as ever; it eases only
// once the waits are short again.
TEST(HelloBudget, TightensWhileCallersWaitToBeTaken) {
  constexpr double kQueued = HelloBudget::kQueued;
  HelloBudget b;
  b.Judge(0.2, 3000, kQueued * 0.9);
  EXPECT_FALSE(b.Tight()) << "a wait shorter than kQueued";
  struct Look {
    double busy, taken, waited;
    double all;  // strangers' budget after the look
  } looks[] = {
      {0.2, 3000, kQueued, 3000},        // callers wait: what the server took
      {1.0, 3000, kQueued, 1500},        // spent as well: half of it
      {0.2, 3000, 2 * kQueued, 1500},    // waits never raise it
      {0.2, 1000, 2 * kQueued, 1000},    // a wait while it took less
      {0.2, 10, 2 * kQueued, 256},       // never below a wide prefix's most
      {0.2, 10, kQueued * 0.6, 256},     // not short enough to ease
      {0.2, 10, 0.01, 320},              // eased: a quarter more
  };
  for (auto& l : looks) {
    b.Judge(l.busy, l.taken, l.waited);
    EXPECT_TRUE(b.Tight()) << l.busy << " " << l.taken << " " << l.waited;
    EXPECT_DOUBLE_EQ(b.AllPerSecond(), l.all) << l.busy << " " << l.taken << " " << l.waited;
  }
}

// On a machine busy with other work a server that takes 400 hellos a
// second never finds its cores spent, but its callers wait: a flood from
// random IPv6 /32s, every hello a newcomer of a prefix of its own, takes
// IPv6's share of what the server took, not of the budget's most, and
// fresh IPv4 callers are taken beside it.
TEST(HelloBudget, AFloodOfWidePrefixesTakesItsFamilysShareOfWhatAWaitingServerTook) {
  HelloBudget b;
  b.Judge(0.3, 400, HelloBudget::kQueued);
  ASSERT_TRUE(b.Tight());
  EXPECT_TRUE(b.Take(SourcePrefixes("192.0.2.1"), 0));  // IPv4 sent of late
  int flood = 0;
  for (const std::string& s : numbered("2a00:%d::1", 4000)) flood += b.Take(SourcePrefixes(s), 0);
  EXPECT_EQ(flood, 200) << "IPv6's half of the 400";
  int fresh = 0;
  for (const std::string& s : numbered("198.51.100.%d", 12)) fresh += b.Take(SourcePrefixes(s), 0);
  EXPECT_EQ(fresh, 12);
}

// A party that sends more than its level's most and more than an equal
// part of what its whole sent crowds the others: its hellos past its share
// are refused, the cores and the queue idle, and once it is quiet the
// budget ends at the next look. A flooding party alone crowds no one, but
// once its hellos spent the cores the budget lasts as long as it floods.
TEST(HelloBudget, APartyThatCrowdsTheOthersIsHeldToItsShare) {
  const auto flooder = SourcePrefixes("198.51.100.7"), neighbour = SourcePrefixes("198.51.100.9");
  struct Case {
    std::string what;
    bool neighbour_sends;
    bool crowded;
  } cases[] = {
      {"a source sending 200 a second beside a neighbour of its /24", true, true},
      {"a source sending 200 a second alone", false, false},
  };
  for (auto& c : cases) {
    HelloBudget b;
    int64_t at = 0;
    // A second of hellos, every 5 ms; every one taken while untight.
    for (int i = 0; i < 200; i++, at += 5 * kMs) {
      EXPECT_TRUE(b.Take(flooder, at)) << c.what;
      if (c.neighbour_sends && i % 50 == 0) {
        EXPECT_TRUE(b.Take(neighbour, at)) << c.what;
      }
    }
    b.Prune(at);
    EXPECT_EQ(b.Crowded(), c.crowded) << c.what;
    b.Judge(0.1, 200);
    EXPECT_EQ(b.Tight(), c.crowded) << c.what;
    if (!c.crowded) {
      // Alone it is held once the cores are spent, and stays held while it
      // goes on, however eased the cores it no longer spends.
      b.Judge(1.0, 200);
      for (int look = 0; look < 40; look++, at += 100 * kMs) {
        for (int i = 0; i < 20; i++) (void)b.Take(flooder, at + i * 5 * kMs);
        b.Prune(at);
        b.Judge(0.1, 16);
      }
      EXPECT_TRUE(b.Tight()) << c.what << ": ended while the flood went on";
      EXPECT_DOUBLE_EQ(b.AllPerSecond(), HelloBudget::kMost) << c.what;
      b.Prune(at + 10'000 * kMs);
      b.Judge(0.1, 0);
      EXPECT_FALSE(b.Tight()) << c.what << ": the flood over";
      continue;
    }
    EXPECT_DOUBLE_EQ(b.AllPerSecond(), HelloBudget::kMost) << c.what << ": a crowd leaves the whole where it was";
    int taken = 0;
    for (int i = 0; i < 40; i++) taken += b.Take(flooder, at);
    EXPECT_EQ(taken, 16) << c.what << ": a source's most";
    EXPECT_TRUE(b.Take(neighbour, at)) << c.what;
    b.Prune(at + 10'000 * kMs);
    EXPECT_FALSE(b.Crowded()) << c.what;
    b.Judge(0.1, 0);
    EXPECT_FALSE(b.Tight()) << c.what << ": no crowd, no wait, eased cores";
  }
}

}  // namespace
}  // namespace kelvra::tls
