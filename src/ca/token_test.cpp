/*
 * Runs the token operations against a real authority directory, with a clock that most tests set
 * by hand through the fixture's now. Tests issue a token, present it whole or altered, and check
 * the answer, the table or the file itself. The race test forks processes and starts threads that
 * all present one token, to show that the file lock and the reread under it let a single caller
 * win. The pruning table needs no authority and calls pruneTokens directly.
 */
#include "ca/token.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/fmt.hpp"
#include "ca/ca.hpp"
#include "ca/ca_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::ca {
namespace {

// Half a second past kNow (ca_testing.hpp), the ledger and firewall tests' start.
const base::Time kTokenNow = base::Time::Unix(1700000000, 500000000);  // 22:13:20.5Z
const base::Duration kSecond(base::Duration::Second);

// Starts the authority half a second past a whole second, so tests can see that stored times lose
// their fraction.
class TokenTest : public AuthorityTest {
 protected:
  TokenTest() : AuthorityTest(kTokenNow) {}
  std::string path() { return authority->Dir() + "/tokens.json"; }
  // Records a failure and returns an empty string instead of stopping, since a helper that returns
  // a value cannot use ASSERT.
  std::string token(const std::string& label, base::Duration life = base::Duration(base::Duration::Hour)) {
    auto t = authority->NewToken(label, life);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : "";
  }
};

TEST_F(TokenTest, FormAndRecord) {
  // Opening the authority writes no token file; the first issued token creates it.
  EXPECT_FALSE(::access(path().c_str(), F_OK) == 0);
  std::string t = token("alpha");
  std::string pin = authority->Pin();
  // Label, dot, secret, dot and pin make 55 characters. The secret therefore starts at 6 and the
  // pin at 6 + 32 + 1 = 39, the offsets used throughout these tests.
  ASSERT_EQ(t.size(), 5 + 1 + 32 + 1 + 16);
  EXPECT_EQ(t.substr(0, 6), "alpha.");
  std::string secret = t.substr(6, 32);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(t.substr(39), pin);
  // Issued at 22:13:20.5 for an hour, the token expires at 23:13:20. An unspent record has no
  // "used_at" key at all, because the field is left out when empty.
  EXPECT_EQ(testing::ReadFile(path()), "{\n  \"" + HexLower(SHA256(secret)) +
                                           "\": {\n    \"node\": \"alpha\",\n    \"expires\": \"2023-11-14T23:13:20Z\"\n  }\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(authority->Tokens().size(), 1u);
}

TEST_F(TokenTest, LabelsRefused) {
  // The last two would break a log line or send a terminal escape sequence; hasControl catches
  // both.
  for (std::string bad : std::vector<std::string>{"", "a.b", "a b", "a\tb", "a\nb", "a\x1b[31m"}) {
    auto r = authority->NewToken(bad, kHour);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), base::Sprintf("node name %q must be a single label without dots", bad));
  }
}

// A token looked at without spending it: open while it is unused and
// unexpired, also when another process of the authority issued it after
// this one read the store; never for another authority's pin, another
// label or a wrong secret.
TEST_F(TokenTest, OpenTokensAreToldApartWithoutSpendingThem) {
  // A second CA on the same directory has its own table in memory, as another process would. The
  // first one can learn of this token only from the file.
  auto other = CA::Open(authority->Dir());
  ASSERT_TRUE(other) << other.error().Message();
  (*other)->clock = [this] { return now; };
  auto issued = (*other)->NewToken("alpha", kHour);
  ASSERT_TRUE(issued) << issued.error().Message();
  const std::string t = *issued;
  EXPECT_TRUE(authority->TokenOpen(t)) << "issued by another process";
  EXPECT_TRUE(authority->TokenOpen(t)) << "looking spends nothing";
  const std::string pin = authority->Pin(), secret = t.substr(6, 32);
  for (const std::string& bad : {"beta." + secret + "." + pin, "alpha." + std::string(32, '0') + "." + pin,
                                 "alpha." + secret + "." + std::string(16, '0'), std::string("alpha"), std::string()})
    EXPECT_FALSE(authority->TokenOpen(bad)) << bad;
  now = now.Add(base::Duration(2 * kHour.ns));
  EXPECT_FALSE(authority->TokenOpen(t)) << "expired";
  // Turning the clock back makes the token unexpired again, so the last refusal can only come from
  // its being spent.
  now = kTokenNow;
  ASSERT_TRUE(authority->UseToken(t));
  EXPECT_FALSE(authority->TokenOpen(t)) << "spent";
}

TEST_F(TokenTest, SpentOnceAndInvalidForms) {
  std::string t = token("alpha");
  std::string secret = t.substr(6, 32), pin = t.substr(39);
  std::string upper_pin = pin;
  for (char& c : upper_pin) c = static_cast<char>(std::toupper(c));
  // A pin made only of digits has no upper-case form, so one character is replaced to make sure
  // the pin is wrong.
  if (upper_pin == pin) upper_pin[0] = 'X';
  // These cover a wrong label, a pin in the wrong case, a fourth field, a missing pin, a short
  // pin, an unknown secret and an empty text. The answer is the same for each, so it does not tell
  // which part was wrong.
  for (std::string bad : {"beta." + secret + "." + pin, "alpha." + secret + "." + upper_pin,
                          "alpha." + secret + "." + pin + ".x", "alpha." + secret, "alpha." + secret + "." + pin.substr(1),
                          "alpha." + std::string(32, '0') + "." + pin, std::string("")}) {
    auto r = authority->UseToken(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidToken));
    EXPECT_EQ(r.error().Message(), "invalid or expired token");
  }
  auto first = authority->UseToken(t);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "alpha");
  auto second = authority->UseToken(t);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "invalid or expired token");
}

TEST_F(TokenTest, ExpiryInstant) {
  // Issued at :20.5 for an hour: expires 23:13:20 (the fraction cut off).
  std::string t = token("alpha");
  // Two tokens are needed, because the first is spent at the last valid instant and could not show
  // the refusal one nanosecond later.
  std::string t2 = token("alpha");
  now = base::Time::Unix(1700003600);
  EXPECT_TRUE(authority->UseToken(t));
  now = base::Time::Unix(1700003600, 1);
  EXPECT_FALSE(authority->UseToken(t2));
  now = kTokenNow;
  // A negative lifetime is accepted and gives a token that is already expired, here at 22:13:19.
  std::string dead = token("alpha", base::Duration(-1 * base::Duration::Second));
  EXPECT_FALSE(authority->UseToken(dead));
}

TEST_F(TokenTest, RevokeTokens) {
  token("alpha");
  token("alpha");
  std::string spent = token("alpha");
  // Differs only in case, which shows that labels are compared exactly.
  token("Alpha");
  ASSERT_TRUE(authority->UseToken(spent));
  auto r = authority->RevokeTokens("alpha");
  ASSERT_TRUE(r);
  // The spent token is neither counted nor stamped again.
  EXPECT_EQ(*r, 2);
  int used = 0;
  auto table = authority->readTokens();
  ASSERT_TRUE(table);
  for (auto& [h, rec] : *table) used += !rec.UsedAt.empty();
  // Two withdrawn and one spent; withdrawal sets the same field as spending.
  EXPECT_EQ(used, 3);  // Alpha's token untouched

  // A rewrite replaces the file and would normally change its inode, so an equal inode shows that
  // the second call, with nothing to withdraw, left the file alone.
  struct stat before, after;
  ::stat(path().c_str(), &before);
  r = authority->RevokeTokens("alpha");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  ::stat(path().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten

  auto empty = authority->RevokeTokens("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "name the node whose tokens are being revoked");
}

TEST(PruneTokens, Table) {
  base::Time now = base::Time::Unix(1700000000);
  // Gives a time as text relative to now; negative hours lie in the past.
  auto at = [&](int hours) { return now.Add(base::Duration(hours * base::Duration::Hour)).RFC3339(); };
  struct Case {
    std::string name;
    tokenRecord rec;
    bool kept;
  } cases[] = {
      {"outstanding", {"a", at(1), ""}, true},
      {"expired 23 hours ago", {"a", at(-23), ""}, true},
      {"expired 25 hours ago", {"a", at(-25), ""}, false},
      {"used 23 hours ago", {"a", at(1), at(-23)}, true},
      {"used 25 hours ago", {"a", at(1), at(-25)}, false},
      {"unparsable expiry, never used", {"a", "soon", ""}, true},
      {"unparsable use", {"a", at(1), "yesterday"}, false},
  };
  for (auto& c : cases) {
    tokenTable t{{"h", c.rec}};
    // The return value must agree with the removal, because withTokens relies on it to decide
    // whether to write.
    EXPECT_EQ(pruneTokens(t, now), !c.kept) << c.name;
    EXPECT_EQ(t.size(), c.kept ? 1u : 0u) << c.name;
  }
}

TEST_F(TokenTest, SpentTokenPrunedADayAfterUse) {
  std::string t = token("alpha");
  ASSERT_TRUE(authority->UseToken(t));
  // The use is now 25 hours old, and the expiry at 23:13:20 is past the one-day limit as well, by
  // half a second.
  now = kTokenNow.Add(kHour * 25);
  // Issuing any token runs the pruning, so no separate cleanup call is needed.
  token("beta");
  auto table = authority->readTokens();
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 1u);
  EXPECT_EQ(table->begin()->second.Node, "beta");
}

// The same token presented at once by several processes and threads: one
// of them gets the node, the others the refusal.
TEST_F(TokenTest, SpentOnceAcrossProcessesAndThreads) {
  // Captures nothing, so the threads below do not share the fixture's now through it.
  authority->clock = [] { return base::Time::Now().UTC(); };
  for (int round = 0; round < 20; ++round) {
    std::string t = token("alpha");
    // The children block on reading this pipe until the last write end closes, which releases them
    // together and makes the race tight.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < 8; ++i) {
      // Each child inherits a copy of the authority in which the token is still unused. Only the
      // lock and the file can tell it that another child was first.
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child closes its own copy of the write end, since any copy left open would hold back
      // the EOF.
      if (pid == 0) {
        ::close(gate[1]);
        char c;
        (void)::read(gate[0], &c, 1);  // wait for the gate to open
        // The exit status carries the result to the parent. Leaving through _exit keeps the child
        // from running the rest of the test or the exit handlers it inherited.
        auto r = authority->UseToken(t);
        ::_exit(r ? 0 : 1);
      }
      kids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // open the gate: every child reads EOF at once
    int wins = 0;
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // A child killed by a signal fails the test here instead of passing for a refused caller.
      ASSERT_TRUE(WIFEXITED(status));
      wins += WEXITSTATUS(status) == 0;
    }
    EXPECT_EQ(wins, 1) << "round " << round;
  }

  std::string t = token("alpha");
  std::atomic<int> wins{0}, uses{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Spending last: the work runs once, for the one caller that spends.
      auto r = authority->SpendTokenFor(t, [&](const std::string&) {
        ++uses;
        return base::Ok();
      });
      if (r) ++wins;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wins.load(), 1);
  // The losers are refused before their callback runs, so the work is done once and not merely
  // reported once.
  EXPECT_EQ(uses.load(), 1);
}

// A use that fails leaves the token as it was; one that succeeds spends it.
TEST_F(TokenTest, SpentOnlyWhenItsUseSucceeds) {
  std::string t = token("alpha");
  std::string seen;
  auto refused = authority->SpendTokenFor(t, [&](const std::string& label) -> base::Result<void> {
    seen = label;
    return base::Fail(base::New("the request is malformed"));
  });
  ASSERT_FALSE(refused);
  // The callback's own error comes back unchanged, not replaced by the general refusal.
  EXPECT_EQ(refused.error().Message(), "the request is malformed");
  EXPECT_EQ(seen, "alpha");
  // The same token works now, because the failed callback ended withTokens before anything was
  // stored.
  auto ok = authority->SpendTokenFor(t, [](const std::string&) { return base::Ok(); });
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "alpha");
  bool called = false;
  auto again = authority->SpendTokenFor(t, [&](const std::string&) {
    called = true;
    return base::Ok();
  });
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrInvalidToken));
  // A spent token is refused before the callback, so no work is done for it.
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace kelvra::ca
