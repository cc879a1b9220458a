// The advisor cache: sections it does not own pass through unchanged, a
// file that cannot be read is an empty cache, and concurrent writers never
// leave a broken file or report a benign race as a failure.
#include "advisor/cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::advisor {
namespace {

using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AdvisorCache, OtherSectionsAreKeptAsRead) {
  kelvra::testing::ScopedRoot root;
  WriteFile(AdvisorCachePath(),
            R"({"rbl": {"checked_at": "2026-12-01T10:00:00Z", "listed": ["a", {"deep": 1.50}]},)"
            R"( "replication": {"zones": 3, "last_zone": "b.test."},)"
            R"( "apps": {"error": "x"}, "future": {"kept": true}})");
  AdvisorCache cache = LoadAdvisorCache();
  EXPECT_EQ(cache.Replication.Zones, 3);
  EXPECT_EQ(cache.Replication.LastZone, "b.test.");
  cache.Replication = {};
  cache.Replication.Probe.CheckedAt = base::Time::Unix(1796000000);
  cache.Replication.Zones = 7;
  cache.Replication.Secondaries.push_back({.Host = "ns2.example.org", .Answered = true, .ZonesChecked = 7});
  ASSERT_FALSE(SaveAdvisorCache(cache));

  std::string text = ReadFile(AdvisorCachePath());
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(text.find("\n  \"rbl\": {\n    \"checked_at\""), std::string::npos) << text;
  EXPECT_NE(text.find("1.50"), std::string::npos) << "numbers keep their text: " << text;
  auto doc = base::ParseJSON(text);
  ASSERT_TRUE(doc);
  std::vector<std::string> order;
  for (const auto& [k, v] : doc->members) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"rbl", "replication", "apps", "future"}));
  const base::Node* rep = doc->Find("replication");
  ASSERT_NE(rep, nullptr);
  EXPECT_EQ(rep->Find("zones")->text, "7");
  EXPECT_EQ(rep->Find("last_zone"), nullptr);
  EXPECT_EQ(rep->Find("error"), nullptr);
  EXPECT_EQ(doc->Find("future")->Find("kept")->text, "true");

  AdvisorCache again = LoadAdvisorCache();
  ASSERT_TRUE(again.Replication.Probe.CheckedAt);
  EXPECT_EQ(again.Replication.Probe.CheckedAt->Unix(), 1796000000);
  ASSERT_EQ(again.Replication.Secondaries.size(), 1u);
  EXPECT_TRUE(again.Replication.Secondaries[0].Answered);
  EXPECT_FALSE(again.Replication.Secondaries[0].BehindSince);

  EXPECT_EQ(modeOf(paths::VarLib() + "/advisor"), 0750u);
  EXPECT_EQ(modeOf(AdvisorCachePath()), 0600u);
}

TEST(AdvisorCache, AMissingOrBrokenFileIsEmpty) {
  kelvra::testing::ScopedRoot root;
  EXPECT_FALSE(LoadAdvisorCache().Replication.Probe.CheckedAt);
  for (const char* broken : {"{\"replication\": ", "[1, 2]", "{\"replication\": {\"zones\": \"many\"}}"}) {
    WriteFile(AdvisorCachePath(), broken);
    AdvisorCache c = LoadAdvisorCache();
    EXPECT_FALSE(c.Replication.Probe.CheckedAt) << broken;
    EXPECT_EQ(c.Replication.Zones, 0) << broken;
  }
  // A new section goes where the advisor writes it: before apps.
  WriteFile(AdvisorCachePath(), R"({"apps": {}, "ssh": {}})");
  ASSERT_FALSE(SaveAdvisorCache(LoadAdvisorCache()));
  auto doc = base::ParseJSON(ReadFile(AdvisorCachePath()));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->members[0].first, "replication");
  EXPECT_EQ(doc->members[1].first, "apps");
}

TEST(AdvisorCache, ConcurrentWritersNeverShareATemporaryFile) {
  kelvra::testing::ScopedRoot root;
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
  EXPECT_TRUE(last == 1 || last == 2) << last;
  auto entries = base::ReadDir(paths::VarLib() + "/advisor");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u) << "no temporary file is left behind";
}

TEST(AdvisorCache, StaleAndLag) {
  base::Time t0 = base::Time::Unix(1796000000);
  AdvisorProbe never;
  EXPECT_FALSE(never.Stale(base::Duration(600 * base::Duration::Second), t0));
  AdvisorProbe measured{.CheckedAt = t0};
  EXPECT_FALSE(measured.Stale(base::Duration(600 * base::Duration::Second), t0.Add(base::Duration(600 * base::Duration::Second))));
  EXPECT_TRUE(measured.Stale(base::Duration(600 * base::Duration::Second), t0.Add(base::Duration(601 * base::Duration::Second))));
  AdvisorReplicationPeer peer;
  EXPECT_EQ(peer.LagSeconds(t0), 0);
  peer.BehindSince = t0;
  EXPECT_DOUBLE_EQ(peer.LagSeconds(t0.Add(base::Duration(1500 * base::Duration::Millisecond))), 1.5);
  EXPECT_EQ(peer.LagSeconds(t0.Add(base::Duration(-5 * base::Duration::Second))), 0);
}

}  // namespace
}  // namespace kelvra::advisor
