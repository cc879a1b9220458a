/*
 * Checks version order, plan parsing, status reading and the hold retry. Most tests walk a table
 * of inputs and expected answers through the pure functions. The dpkg comparison runs the real
 * dpkg, so it needs that program on the machine. The hold test swaps the hooks in the shared
 * holdRetry object for fakes and puts the saved ones back at the end, so no apt-mark runs and no
 * time is spent waiting.
 */
#include "update/packages.hpp"

#include "opreg/failure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "opreg/failure.hpp"
#include "sys/process.hpp"
#include "textfmt/text.hpp"

namespace kelvra::update {
namespace {

using Names = std::vector<std::string>;

// The table covers the corners of Debian's order. A tilde sorts before the end of the text, so
// "1.0~rc1" is older than "1.0", and letters sort before other signs, so "1.0a" is older than
// "1.0.". Digit runs compare by value, so "1.01" equals "1.1", and a missing run counts as zero,
// so "" equals "0" and "1.0-0" equals "1.0".
TEST(Versions, DebianOrder) {
  const std::string thirty = "1.123456789012345678901234567890";  // a 30-digit run
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"1.0~rc1", "1.0", -1},
      {"1.0~~", "1.0~", -1},
      {"1.0~", "1.0", -1},
      {"1.0+b1", "1.0", 1},
      {"1.0a", "1.0", 1},
      {"1.0a", "1.0.", -1},
      {"1.0a", "1.0+", -1},
      {"1.10", "1.9", 1},
      {"1.01", "1.1", 0},
      {thirty, "1.99999999999999999999999999999", 1},
      {thirty, "1.123456789012345678901234567891", -1},
      {"1:0.9", "2.0", 1},
      {"00:1.0", "0:1.0", 0},
      {"0:1.0", "1.0", 0},
      {"1.0-0", "1.0", 0},
      {"1.0-1", "1.0", 1},
      {"2.0-1", "1.0-9", 1},
      {"A", "a", -1},
      {"Z", "a", -1},
      {":1.0", "9.9", 1},
      {"x:1.0", "9.9", 1},
      {" 1.0 ", "1.0", 0},
      {"\u00a0\u20031.0\u3000", "1.0", 0},
      {"", "0", 0},
      {"1:10.11.6-0+deb12u1", "1:11.8.2-1", -1},
      {"1.0-1", "1.0-1~bpo1", 1},
      // Epochs past int64 compare by their digits.
      {"99999999999999999999999:1", "99999999999999999999998:2", 1},
      {"0099999999999999999999999:1", "99999999999999999999999:1", 0},
  };
  // Comparing both ways round catches an order that is right in one direction only; equal pairs
  // must give 0 both times.
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }

  // The cut is made at the first colon and the last hyphen: "1.2-3-4" gives upstream "1.2-3" and
  // revision "4". Where the text before the colon is not a number, as in "x:1.0-2", the epoch is 0
  // and the colon stays in the upstream part. An epoch too large for int64 is stored as the
  // largest one.
  struct Split {
    std::string text;
    int64_t epoch;
    std::string upstream, revision;
  } splits[] = {
      {"1.2-3-4", 0, "1.2-3", "4"},
      {"1.2-", 0, "1.2", ""},
      {" 2:11.8.2-1\n", 2, "11.8.2", "1"},
      {":1.0", 0, ":1.0", ""},
      {"x:1.0-2", 0, "x:1.0", "2"},
      {"99999999999999999999999:1", std::numeric_limits<int64_t>::max(), "1", ""},
  };
  for (const Split& s : splits) {
    debVersion v = splitVersion(s.text);
    EXPECT_EQ(v.epoch, s.epoch) << s.text;
    EXPECT_EQ(v.upstream, s.upstream) << s.text;
    EXPECT_EQ(v.revision, s.revision) << s.text;
  }
}

// Versions dpkg accepts, built from pieces that make near neighbours
// likely, sorted by CompareVersions; dpkg --compare-versions must agree with
// every neighbouring pair, which makes the two orders the same.
TEST(Versions, AgreeWithDpkg) {
  // A fixed seed, repeated in the failure messages, lets a failing list be built again with the
  // same build. Another standard library may draw other values from it, since the distributions
  // are not specified exactly.
  const unsigned seed = 20261216;
  std::mt19937 rng(seed);
  auto pick = [&](std::initializer_list<const char*> from) {
    // The distribution includes both ends, hence size() - 1.
    return std::string(*(from.begin() + std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)));
  };
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  // Starts with a digit, as dpkg expects of an upstream version, then adds up to four pieces. The
  // dot is listed twice to be drawn more often.
  auto fragment = [&](bool upstream) {
    std::string s = pick({"0", "1", "01", "9", "10", "2"});
    for (int n = std::uniform_int_distribution<int>(0, 4)(rng); n > 0; --n)
      s += pick({".", "~", "~~", "+", "a", "A", "b", "z", "0", "1", "10", "09", "."}) +
           (upstream && chance(10) ? "-x" : "");
    return s;
  };
  std::vector<std::string> versions;
  for (int i = 0; i < 120; ++i) {
    std::string v = chance(20) ? pick({"0:", "1:", "2:", "00:", "10:"}) : "";
    const bool revision = chance(50);
    // Hyphens may enter the upstream part only when a revision follows. The last hyphen is then
    // still the separator: "1.-x-2" splits into "1.-x" and "2". Without a revision, "x" would
    // itself be read as one.
    v += fragment(revision);
    if (revision) v += "-" + fragment(false);
    versions.push_back(v);
  }
  std::stable_sort(versions.begin(), versions.end(),
                   [](const std::string& a, const std::string& b) { return CompareVersions(a, b) < 0; });
  // Writing the bound as i + 1 < size() avoids the unsigned wrap of size() - 1 on an empty list.
  // The 120 versions give 119 pairs.
  for (size_t i = 0; i + 1 < versions.size(); ++i) {
    const std::string &a = versions[i], &b = versions[i + 1];
    // Neighbours that CompareVersions calls equal must be "eq" for dpkg too; testing only "lt" or
    // "le" would miss or hide a disagreement about equality.
    const bool equal = CompareVersions(a, b) == 0;
    sys::Completed dpkg = sys::Execute({.program = "dpkg",
                                        .args = {"--compare-versions", a, equal ? "eq" : "lt", b},
                                        .out = sys::Stream::Capture, .err = sys::Stream::Capture});
    // dpkg answers a false comparison through its exit status and complains about a malformed
    // version on standard error. Checking that text first keeps a bad input from passing for a
    // wrong order.
    ASSERT_EQ(dpkg.errout, "") << "dpkg refused " << a << " or " << b << " (seed " << seed << ")";
    EXPECT_FALSE(dpkg.err) << a << (equal ? " eq " : " lt ") << b << " is not dpkg's answer (seed " << seed << ")";
  }
}

// Captured from `apt-get -s -qq` runs on Debian 12, with the leading spaces
// a wrapped terminal line can carry.
constexpr const char* kSimulation =
    "NOTE: This is only a simulation!\n"
    "      apt-get needs root privileges for real execution.\n"
    "Inst libssl3 [3.0.11-1~deb12u2] (3.0.15-1~deb12u1 Debian-Security:12/stable-security [amd64])\n"
    "Inst linux-image-6.1.0-28-amd64 (6.1.119-1 Debian-Security:12/stable-security [amd64])\n"
    "   Inst openssl [3.0.11-1~deb12u2] (3.0.15-1~deb12u1 Debian-Security:12/stable-security [amd64]) []\n"
    "Inst p [1.0] (1.1 o:s [amd64])\n"
    "Inst q (2.0 o:s [amd64])\n"
    "Conf libssl3 (3.0.15-1~deb12u1 Debian-Security:12/stable-security [amd64])\n"
    "Remv linux-image-6.1.0-9-amd64 [6.1.27-1]\n"
    "  Purg libfoo1 [1.0]\n"
    "Remv\n"
    "Instx r (1.0 o:s [all])\n"
    "Inst broken line\n";

// The sample also holds lines that must yield nothing: "Conf", a bare "Remv", "Instx", and an
// "Inst" without a parenthesised version. The indented openssl and libfoo1 lines must be found.
TEST(Apt, PlansFromSimulations) {
  const std::vector<aptChange> changes = parseAptChanges(kSimulation);
  std::vector<std::string> got;
  for (const aptChange& c : changes) got.push_back(c.Name + " [" + c.From + "] " + c.To);
  EXPECT_EQ(got, (Names{"libssl3 [3.0.11-1~deb12u2] 3.0.15-1~deb12u1", "linux-image-6.1.0-28-amd64 [] 6.1.119-1",
                        "openssl [3.0.11-1~deb12u2] 3.0.15-1~deb12u1", "p [1.0] 1.1", "q [] 2.0"}));
  EXPECT_EQ(parseAptRemovals(kSimulation), (Names{"linux-image-6.1.0-9-amd64", "libfoo1"}));
  // Repeats stay: each is a removal nobody asked for.
  EXPECT_EQ(unexpectedRemovals({"a", "b"}, {"c", "b", "a", "c", "aa"}), (Names{"aa", "c", "c"}));
}

// A plan's changes split into the product's own, which its lines name, and
// the rest, which the verified plan judges by origin and apt installs
// alongside.
TEST(Apt, APlansProductChangesAndWhatComesAlongside) {
  // The third case has both near misses: "kelvraagent" lacks the hyphen and goes alongside, while
  // rspamd has no kelvra- prefix but is the product's as a delivered component.
  struct Case {
    std::string simulation, product, alongside;
    std::vector<std::string> lines;
  } cases[] = {
      {"Inst kelvra-agent [1.0] (1.2 kv:stable [amd64])\n", "kelvra-agent", "", {"kelvra-agent 1.0 -> 1.2"}},
      {"Inst libfoo1 (2.0 Debian:12/stable [amd64])\nInst kelvra-agent [1.0] (1.2 kv:stable [amd64])\n",
       "kelvra-agent", "libfoo1 2.0", {"kelvra-agent 1.0 -> 1.2"}},
      {"Inst kelvraagent (1.0 o:s [amd64])\nInst rspamd [3.4] (3.8 kv:stable [amd64])\nInst openssl [3.0.11] "
       "(3.0.15 o:s [amd64])\n",
       "rspamd", "kelvraagent 1.0, openssl 3.0.15", {"rspamd 3.4 -> 3.8"}},
      {"Inst kelvra-web (2.0 kv:stable [amd64])\n", "kelvra-web", "", {"kelvra-web 2.0 (new)"}},
      {"", "", "", {}},
  };
  for (const Case& c : cases) {
    const plannedChanges got = splitPlannedChanges(c.simulation);
    EXPECT_EQ(got.all.size(), parseAptChanges(c.simulation).size()) << c.simulation;
    std::vector<std::string> names;
    for (const aptChange& ch : got.product) names.push_back(ch.Name);
    EXPECT_EQ(textfmt::Join(names, " "), c.product) << c.simulation;
    EXPECT_EQ(alongsideText(got), c.alongside) << c.simulation;
    EXPECT_EQ(changeLines(got.product), c.lines) << c.simulation;
  }
}

// The two predicates are not opposites: "deinstall ok config-files" and texts with two or four
// words are false for both. Extra white space between or around the words does not matter.
TEST(Dpkg, Statuses) {
  struct Case {
    const char* status;
    bool installed, unfinished;
  } cases[] = {
      {"install ok installed", true, false},
      {" hold  ok installed\n", true, false},
      {"deinstall ok config-files", false, false},
      {"unknown ok not-installed", false, false},
      {"install ok half-configured", false, true},
      {"install ok unpacked", false, true},
      {"install reinstreq half-installed", false, true},
      {"install ok triggers-pending", false, true},
      {"install ok installed extra", false, false},
      {"install ok", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusIsInstalled(c.status), c.installed) << c.status;
    EXPECT_EQ(statusIsUnfinished(c.status), c.unfinished) << c.status;
  }
}

// aptMarkHold through the module's own seams, on a clock the pauses move.
TEST(Holds, RetryOnlyWhileDpkgIsLocked) {
  // A lock error is tried 150 times: attempts fall at 0, 2, 4 up to 298 s on the fake clock, and
  // one more pause would reach the 300 s budget. The unknown package is not a lock error, so it is
  // returned after one attempt with nothing added.
  struct Case {
    std::string answer;  // every attempt's error
    int attempts;
    std::string suffix;
  } cases[] = {
      {"apt-mark hold kelvra-x: exit status 100\nE: Could not get lock /var/lib/dpkg/lock-frontend. It is held by "
       "process 4242 (apt-get)",
       150, " (waited 5m0s for the dpkg frontend lock)"},
      {"E: COULD NOT GET LOCK /var/lib/dpkg/lock", 150, " (waited 5m0s for the dpkg frontend lock)"},
      {"E: Unable to acquire the dpkg Frontend Lock (/var/lib/dpkg/lock-frontend)", 150,
       " (waited 5m0s for the dpkg frontend lock)"},
      {"dpkg: error: dpkg status database is locked by another process", 150,
       " (waited 5m0s for the dpkg frontend lock)"},
      {"E: Unable to locate package kelvra-x", 1, ""},
  };
  // The object is shared by the whole process, so a fake left in place would reach later callers,
  // with references to locals that are gone.
  const HoldRetry saved = holdRetry();
  // The clock outlives the loop: the last attempt below still runs on it.
  base::Duration clock;
  for (const Case& c : cases) {
    int attempts = 0;
    clock = base::Duration();
    base::Error last;
    holdRetry().run = [&](const std::vector<std::string>& args) {
      EXPECT_EQ(args, (Names{"hold", "kelvra-x"}));
      ++attempts;
      // A new error is made for each attempt, so the check on wrapping below passes only for the
      // last one, not for an earlier one with the same text.
      last = base::New(c.answer);
      return last;
    };
    holdRetry().now = [&] { return clock; };
    holdRetry().sleep = [&](base::Duration d) {
      EXPECT_EQ(d, base::Duration(2 * base::Duration::Second));
      // Only this moves the clock; without it the deadline would never come and the lock cases
      // would loop forever.
      clock = clock + d;
    };
    base::Error err = aptMarkHold({"kelvra-x"});
    ASSERT_TRUE(err);
    EXPECT_EQ(attempts, c.attempts) << c.answer;
    EXPECT_EQ(err.Message(), c.answer + c.suffix);
    EXPECT_TRUE(base::Is(err, last)) << "the last apt-mark error is wrapped";
  }
  int attempts = 0;
  // Two lock errors, then success: the hold must return no error after the third attempt, having
  // paused twice. The clock and sleep fakes are still those set in the loop.
  holdRetry().run = [&](const std::vector<std::string>&) {
    return ++attempts < 3 ? base::New("could not get lock") : base::Error();
  };
  EXPECT_FALSE(aptMarkHold({"kelvra-x"}));
  EXPECT_EQ(attempts, 3);
  holdRetry() = saved;
}

}  // namespace
}  // namespace kelvra::update
