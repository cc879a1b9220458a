// Strangers' hellos while the server's cores are full: what each source,
// prefix and all of them together may send, and who gives way first.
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

// Hellos from `sources`, `each` from each (one source after the other) at
// `at_ms`: `taken` of them are taken.
struct Burst {
  std::vector<std::string> sources;
  int each;
  int64_t at_ms;
  int taken;
};

TEST(HelloBudget, WhoGivesWayFirst) {
  struct Case {
    std::string what;
    double taken_per_second;  // the server's, at the look that found it behind
    std::vector<Burst> bursts;
  } cases[] = {
      // Strangers together have 2,048 a second here.
      {"a source past its own budget, and a neighbour",
       8192,
       {{{"192.0.2.7"}, 40, 0, 16},  // its burst of 16
        {{"192.0.2.8"}, 16, 0, 16},
        {{"192.0.2.7"}, 40, 1000, 16}}},  // a second later, a second's budget
      {"fifty addresses of a /24 give way before callers beside them",
       8192,
       // Its 64, and 64 more by addresses that had sent fewer than 8.
       {{numbered("198.51.100.%d", 50), 20, 0, 128},
        {{"198.51.7.1"}, 16, 0, 16},  // another /24 of its /16
        {{"198.51.100.60"}, 1, 0, 0},  // the /24's budget and a burst more spent
        {{"198.51.100.1"}, 1, 500, 0},  // half a second's budget back: not for its heavy ones
        {{"198.51.100.61"}, 1, 500, 1}}},  // a quiet one of it
      {"a hundred /48s of a /32 give way before a /48 beside them",
       8192,
       {{numbered("2001:db8:%d::1", 100), 20, 0, 512},  // the /32's 256, and 256 more by quiet /48s
        {{"2001:db8:ff::1"}, 1, 0, 0},
        {{"2001:db8:1::1"}, 1, 500, 0},
        {{"2001:db8:fe::1"}, 1, 500, 1},
        {{"2001:db8:1:0:1::1", "2001:db8:1:0:2::1"}, 16, 2000, 16}}},  // one /64 is one source
      // Strangers together have 16 a second here, the least.
      {"a flood spread over a hundred /16s gives way before a caller alone in its own",
       32,
       // 16, and 16 more by /16s that had sent fewer than 8.
       {{numbered("10.%d.0.1", 100), 20, 0, 32},
        {{"10.1.0.1"}, 1, 500, 0},
        {{"10.100.0.1"}, 1, 500, 0},
        {{"192.0.2.1"}, 1, 500, 1}}},
  };
  for (auto& c : cases) {
    HelloBudget b;
    b.Judge(0, HelloBudget::kBehind, c.taken_per_second);
    ASSERT_TRUE(b.Tight()) << c.what;
    for (auto& burst : c.bursts) {
      int taken = 0;
      for (auto& source : burst.sources)
        for (int i = 0; i < burst.each; i++) taken += b.Take(SourcePrefixes(source), burst.at_ms * kMs);
      EXPECT_EQ(taken, burst.taken) << c.what << ": " << burst.sources.front() << " at " << burst.at_ms << " ms";
    }
    b.Prune(60'000 * kMs);
    EXPECT_EQ(b.Size(), 0u) << c.what << ": quiet, refilled prefixes are forgotten";
  }
}

// What the budget remembers is bounded: past kRemembered sources of one
// level, a hello from one more is refused until quiet ones are forgotten.
TEST(HelloBudget, RemembersABoundedNumberOfSources) {
  HelloBudget b;
  b.Judge(0, HelloBudget::kBehind, 8192);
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

// The looks that find the cores full or hellos waiting tighten strangers'
// budget from half of what the server took to the least; looks that find
// them eased and nothing waiting loosen it by a quarter each until the
// budget ends; a look between the two leaves it.
TEST(HelloBudget, TightensWhileTheCoresAreFullAndEndsOnceTheyEase) {
  constexpr int64_t kBehind = HelloBudget::kBehind, kCaughtUp = HelloBudget::kCaughtUp;
  constexpr double kFull = HelloBudget::kFull, kEased = HelloBudget::kEased;
  HelloBudget b;
  b.Judge(kFull - 0.01, kBehind - 1, 3000);
  EXPECT_FALSE(b.Tight()) << "neither full nor behind yet";
  struct Look {
    double busy;
    int64_t wait_ns;
    double taken;
    double all;  // strangers' budget after the look
  } looks[] = {
      {kFull, 0, 3000, 1500},              // full: half of what was taken
      {0.2, kBehind * 4, 3000, 750},       // hellos waiting: half again
      {kEased + 0.01, 0, 3000, 750},       // not eased yet
      {kEased, kCaughtUp + 1, 3000, 750},  // a hello still waited
      {kEased, kCaughtUp, 3000, 937.5},    // eased: a quarter more
      {1.0, 0, 100, 468.75},
  };
  for (auto& l : looks) {
    b.Judge(l.busy, l.wait_ns, l.taken);
    EXPECT_TRUE(b.Tight()) << l.busy << " " << l.wait_ns;
    EXPECT_DOUBLE_EQ(b.AllPerSecond(), l.all) << l.busy << " " << l.wait_ns;
  }
  for (int i = 0; i < 20; i++) b.Judge(1.0, 0, 100);
  EXPECT_DOUBLE_EQ(b.AllPerSecond(), HelloBudget::kLeast) << "never below the least";
  int looks_to_end = 0;
  while (b.Tight() && looks_to_end < 100) b.Judge(0.1, 0, 100), looks_to_end++;
  EXPECT_FALSE(b.Tight());
  EXPECT_EQ(looks_to_end, 25) << "16 a second grown by a quarter a look reaches 4,096 at the 25th";
  EXPECT_DOUBLE_EQ(b.AllPerSecond(), HelloBudget::kMost);
  b.Judge(0.1, kBehind, 20000);
  EXPECT_DOUBLE_EQ(b.AllPerSecond(), HelloBudget::kMost / 2) << "half of what it took, at most half the most";
}

}  // namespace
}  // namespace kelvra::tls
