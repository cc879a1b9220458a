// The advisor's files: every section round-trips byte for byte, a file that
// cannot be read whole is an empty cache, concurrent writers never leave a
// broken file, and the snooze file keeps only what is still put away.
#include "advisor/cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "advisor/duration_testing.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::advisor {
namespace {

using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

// The mask drops the file type bits from st_mode and keeps the permission, setuid, setgid and
// sticky bits, so the result compares directly with 0750 or 0600. The struct starts zeroed, so a
// failed stat yields 0 besides its own failure message.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Loading and saving again must reproduce the golden file exactly, so a field that is lost,
// renamed, reordered or formatted differently shows up as a byte difference. The single values
// checked in between prove that the data reached the structs.
TEST(AdvisorCache, EverySectionRoundTripsByteForByte) {
  kelvra::testing::ScopedRoot root;
  std::string golden = ReadFile((std::filesystem::path(KELVRA_SOURCE_DIR) / "src/advisor/testdata/cache.json").string());
  WriteFile(AdvisorCachePath(), golden);
  AdvisorCache cache = LoadAdvisorCache();
  EXPECT_EQ(cache.RBL.Listings.at(0).Codes.size(), 2u);
  // 9000000000 does not fit in 32 bits, so this catches a counter that was narrowed on the way.
  EXPECT_EQ(cache.Opcache.Pools.at(0).Hits, 9000000000);
  // The largest unsigned 32-bit number; a signed 32-bit field could not hold it.
  EXPECT_EQ(cache.Replication.Secondaries.at(0).Behind.at(0).Serial, 4294967295u);
  EXPECT_EQ(cache.Apps.Findings.at(0).Critical, 1);
  EXPECT_FALSE(cache.EOL.Runtimes.at(1).EOL);
  ASSERT_FALSE(SaveAdvisorCache(cache));
  EXPECT_EQ(ReadFile(AdvisorCachePath()), golden);
  EXPECT_EQ(modeOf(AdvisorDir()), 0750u);
  EXPECT_EQ(modeOf(AdvisorCachePath()), 0600u);
}

// Pins which fields are written even when zero, such as the ssh and mail counts, and which are
// left out, as in the sections that come out as {}. A changed omitempty in one of these records
// breaks this text.
TEST(AdvisorCache, AnUnmeasuredCacheWritesEverySectionKey) {
  kelvra::testing::ScopedRoot root;
  // An existing directory of another mode is set back to 0750.
  ASSERT_FALSE(base::MkdirAll(AdvisorDir(), 0700));
  // MkdirAll alone would not guarantee the starting mode, as the directory may exist already; the
  // chmod makes sure that the save has something to correct.
  ASSERT_EQ(::chmod(AdvisorDir().c_str(), 0700), 0);
  ASSERT_FALSE(SaveAdvisorCache({}));
  EXPECT_EQ(modeOf(AdvisorDir()), 0750u);
  EXPECT_EQ(ReadFile(AdvisorCachePath()),
            "{\n"
            "  \"rbl\": {},\n"
            "  \"eol\": {},\n"
            "  \"opcache\": {},\n"
            "  \"ssh\": {\n"
            "    \"failed_per_hour\": 0,\n"
            "    \"accepted\": 0,\n"
            "    \"allowlist_open\": false\n"
            "  },\n"
            "  \"mail\": {\n"
            "    \"failed_per_hour\": 0,\n"
            "    \"accepted\": 0\n"
            "  },\n"
            "  \"replication\": {\n"
            "    \"zones\": 0\n"
            "  },\n"
            "  \"apps\": {}\n"
            "}\n");
}

TEST(AdvisorCache, AMissingOrBrokenFileIsEmpty) {
  kelvra::testing::ScopedRoot root;
  // True only when not one section counts as measured, so a single section surviving a broken file
  // is enough to fail the test.
  auto unmeasured = [](const AdvisorCache& c) {
    return !c.RBL.Probe.Measured() && !c.EOL.Probe.Measured() && !c.Opcache.Probe.Measured() &&
           !c.SSH.Probe.Measured() && !c.Mail.Probe.Measured() && !c.Replication.Probe.Measured() &&
           !c.Apps.Probe.Measured();
  };
  AdvisorCache none = LoadAdvisorCache();
  EXPECT_TRUE(unmeasured(none));
  // Even with a permitted age of zero, something that was never measured is not stale: there is no
  // result that could have aged.
  EXPECT_FALSE(none.SSH.Probe.Stale(secs(0), base::Time::Now()));
  // A file that fails part-way is dropped whole: the rbl section read before
  // the fault is not kept either.
  for (const char* broken : {"{", "[1, 2]", R"({"rbl": {"checked_at": "2026-12-01T10:00:00Z"}, "replication": )",
                             R"({"rbl": {"checked_at": "2026-12-01T10:00:00Z"}, "replication": {"zones": "many"}})"}) {
    WriteFile(AdvisorCachePath(), broken);
    AdvisorCache c = LoadAdvisorCache();
    EXPECT_TRUE(unmeasured(c)) << broken;
    // The last input gives zones a string where a number belongs; the count must be back at its
    // default and not hold a leftover of the failed parse.
    EXPECT_EQ(c.Replication.Zones, 0) << broken;
  }
}

// Two threads replace the same file 50 times each. Every save must succeed, and the file must end
// as one writer's complete output, whichever came last.
TEST(AdvisorCache, ConcurrentWritersNeverShareATemporaryFile) {
  kelvra::testing::ScopedRoot root;
  // Atomic because both threads count into it.
  std::atomic<int> failures{0};
  auto writer = [&](int64_t zones) {
    AdvisorCache c;
    c.Replication.Zones = zones;
    for (int i = 0; i < 50; i++)
      if (SaveAdvisorCache(c)) failures++;
  };
  std::thread a(writer, 1), b(writer, 2);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  int64_t last = LoadAdvisorCache().Replication.Zones;
  // A damaged file would load as the empty cache with 0 zones, so 1 or 2 also proves that the
  // final file parses.
  EXPECT_TRUE(last == 1 || last == 2) << last;
  auto entries = base::ReadDir(AdvisorDir());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u) << "no temporary file is left behind";
}

TEST(AdvisorCache, StaleAndLag) {
  base::Time t0 = base::Time::Unix(1796000000);
  AdvisorProbe never;
  EXPECT_FALSE(never.Measured());
  EXPECT_FALSE(never.Stale(secs(600), t0));
  // A check time that is present but zero is treated the same as one that was never set.
  AdvisorProbe zero{.CheckedAt = base::Time{}};
  EXPECT_FALSE(zero.Measured());
  EXPECT_FALSE(zero.Stale(secs(600), t0));
  AdvisorProbe measured{.CheckedAt = t0};
  EXPECT_TRUE(measured.Measured());
  // The limit itself is still fresh: at exactly 600 seconds the probe is not stale, and one
  // Duration unit later it is.
  EXPECT_FALSE(measured.Stale(secs(600), t0.Add(secs(600))));
  EXPECT_TRUE(measured.Stale(secs(600), t0.Add(secs(600) + base::Duration(1))));
  AdvisorReplicationPeer peer;
  // Without a BehindSince there is no lag to count.
  EXPECT_EQ(peer.LagSeconds(t0), 0);
  peer.BehindSince = t0;
  EXPECT_DOUBLE_EQ(peer.LagSeconds(t0.Add(base::Duration(1500 * base::Duration::Millisecond))), 1.5);
  // A clock reading before BehindSince gives 0 and not a negative lag.
  EXPECT_EQ(peer.LagSeconds(t0.Add(secs(-5))), 0);
}

// Builds a snooze whose At is the same instant the snooze tests use as now; By and Reason stay
// empty unless a test sets them.
AdvisorSnooze snooze(std::string check, std::string subject, base::Time until) {
  return {.Check = std::move(check), .Subject = std::move(subject), .Until = until, .At = base::Time::Unix(1796000000)};
}

// Flattens a list to "check/subject " for each entry, trailing space included, so one string
// comparison covers both the content and the order.
std::string pairs(const std::vector<AdvisorSnooze>& list) {
  std::string out;
  for (const AdvisorSnooze& s : list) out += s.Check + "/" + s.Subject + " ";
  return out;
}

TEST(AdvisorSnoozes, SavedPrunedAndSorted) {
  kelvra::testing::ScopedRoot root;
  base::Time now = base::Time::Unix(1796000000);
  base::Time later = now.Add(secs(3600));
  // The directory is made 0750 when missing; an existing one keeps its mode.
  ASSERT_FALSE(SaveAdvisorSnoozes({}, now));
  // With no snoozes the key itself is omitted, which leaves an empty object.
  EXPECT_EQ(ReadFile(AdvisorSnoozePath()), "{}\n");
  EXPECT_EQ(modeOf(AdvisorDir()), 0750u);
  EXPECT_EQ(modeOf(AdvisorSnoozePath()), 0600u);
  // Unlike saving the cache, saving snoozes must leave the mode of an existing directory alone;
  // 0700 makes that visible.
  ASSERT_EQ(::chmod(AdvisorDir().c_str(), 0700), 0);

  // The input is out of order on both keys, and one entry ends exactly at now, which no longer
  // counts as active.
  ASSERT_FALSE(SaveAdvisorSnoozes({snooze("b", "x", later), snooze("a", "z", later), snooze("gone", "x", now),
                                   snooze("a", "y", later)},
                                  now));
  EXPECT_EQ(modeOf(AdvisorDir()), 0700u);
  EXPECT_EQ(pairs(LoadAdvisorSnoozes()), "a/y a/z b/x ") << "the one ending now is dropped";
  // The first 54 bytes are enough to pin the two-space indentation and the order of the keys.
  EXPECT_EQ(ReadFile(AdvisorSnoozePath()).substr(0, 54),
            "{\n  \"snoozes\": [\n    {\n      \"check\": \"a\",\n      \"subj");

  for (const char* broken : {"{", "{\"snoozes\": 3}", "not json"}) {
    WriteFile(AdvisorSnoozePath(), broken);
    EXPECT_TRUE(LoadAdvisorSnoozes().empty()) << broken;
  }
}

TEST(AdvisorSnoozes, SetRefusesAndReplaces) {
  kelvra::testing::ScopedRoot root;
  base::Time now = base::Time::Unix(1796000000);
  // The longest span allowed. One second more is refused in the table below, and exactly this much
  // is accepted further down.
  base::Duration days90(int64_t{90} * 24 * base::Duration::Hour);
  struct {
    AdvisorSnooze s;
    const char* err;
  } cases[] = {
      {snooze("", "php:8.1", now.Add(secs(60))), "a snooze needs a check and a subject"},
      {snooze("node.software.eol-runtime", "", now.Add(secs(60))), "a snooze needs a check and a subject"},
      {snooze("node.software.eol-runtime", "php:8.1", now), "a snooze that has already expired puts nothing away"},
      {snooze("node.software.eol-runtime", "php:8.1", now.Add(days90 + secs(1))),
       "the longest a finding may be put away is 90 days"},
  };
  for (const auto& c : cases) {
    base::Error err = SetAdvisorSnooze(c.s, now);
    ASSERT_TRUE(err) << c.err;
    EXPECT_EQ(err.Message(), c.err);
  }
  // The file has not been created yet in this root, so a failing read shows that each refusal
  // returned before the save.
  EXPECT_FALSE(base::ReadFile(AdvisorSnoozePath())) << "a refusal writes nothing";

  // An expired snooze of another pair is dropped by the next save.
  WriteFile(AdvisorSnoozePath(), R"({"snoozes": [{"check": "c", "subject": "old", "until": "2020-01-01T00:00:00Z",)"
                                 R"( "at": "2019-12-01T00:00:00Z"}]})");
  ASSERT_FALSE(SetAdvisorSnooze(snooze("node.software.eol-runtime", "php:8.1", now.Add(days90)), now));
  // Ends sooner than the snooze it replaces, so the check on Until below shows that the newer one
  // wins, not the longer one.
  AdvisorSnooze replacement = snooze("node.software.eol-runtime", "php:8.1", now.Add(secs(60)));
  replacement.By = "root";
  replacement.Reason = "moving in May";
  ASSERT_FALSE(SetAdvisorSnooze(replacement, now));
  std::vector<AdvisorSnooze> stored = LoadAdvisorSnoozes();
  // One entry proves two things: the expired "old" snooze was pruned, and the second set replaced
  // the first instead of joining it.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Reason, "moving in May");
  EXPECT_TRUE(stored[0].Until.Equal(now.Add(secs(60))));

  AdvisorSnoozes file{.Snoozes = stored};
  EXPECT_TRUE(file.Find("node.software.eol-runtime", "php:8.1", now).second);
  EXPECT_FALSE(file.Find("node.software.eol-runtime", "PHP:8.1", now).second) << "subjects compare exactly";
  EXPECT_FALSE(file.Find("node.software.eol-runtime", "php:8.1", now.Add(secs(60))).second) << "expired";
}

TEST(AdvisorSnoozes, ClearOneSubjectOrAWholeCheck) {
  kelvra::testing::ScopedRoot root;
  base::Time now = base::Time::Unix(1796000000);
  base::Time later = now.Add(secs(3600));
  // "x" appears under both checks, so b/x surviving the first clear shows that the check is
  // compared and not just the subject.
  ASSERT_FALSE(SaveAdvisorSnoozes({snooze("a", "x", later), snooze("a", "y", later), snooze("b", "x", later)}, now));
  ASSERT_FALSE(ClearAdvisorSnooze("a", "x", now));
  EXPECT_EQ(pairs(LoadAdvisorSnoozes()), "a/y b/x ");
  // Clearing a subject that is not stored succeeds and leaves the others in place.
  ASSERT_FALSE(ClearAdvisorSnooze("a", "not-there", now));
  EXPECT_EQ(pairs(LoadAdvisorSnoozes()), "a/y b/x ");
  ASSERT_FALSE(ClearAdvisorSnooze("a", "", now));
  EXPECT_EQ(pairs(LoadAdvisorSnoozes()), "b/x ");
}

}  // namespace
}  // namespace kelvra::advisor
