// The replication pass over a scripted probe (the pass against real
// secondaries runs in the test bed), the rotating window, the re-notify
// list, the advisor's row, the lag text, and dns.replication.status on a
// rooted node.
#include "dns/replication_health.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::dns {
namespace {

using advisor::AdvisorReplication;
using advisor::AdvisorReplicationPeer;

// Prints as 2026-11-30T00:53:20Z, the stamp that the expected log lines and status text spell out.
const base::Time kT0 = base::Time::Unix(1796000000);

// Takes fractions, which the cases around a rounding edge such as 59.5 need.
base::Duration secs(double s) { return base::Duration::Seconds(s); }

// The numbers are padded to three digits so that byte order equals numeric order; without that,
// z10 would sort before z2 and the window expectations would fail.
std::vector<publishedZone> numbered(int n) {
  std::vector<publishedZone> out;
  for (int i = 1; i <= n; i++) out.push_back({base::Sprintf("z%03d.test.", i), 10});
  return out;
}

// Answers by address: a map of zone to serial (absent: no authority), or an
// error for every zone.
struct Script {
  // The inner keys have no trailing dot, because the pass strips it before it calls the probe.
  std::map<std::string, std::map<std::string, uint32_t>> serving;
  // Every query in the order it was made, failed ones included, as "address zone".
  std::vector<std::string> asked;
  SOAProbe probe() {
    // Captures this, so the Script must outlive the probe; changes to serving between two passes
    // take effect.
    return [this](std::string_view addr, std::string_view zone) -> base::Result<std::optional<SOA>> {
      asked.push_back(std::string(addr) + " " + std::string(zone));
      auto at = serving.find(std::string(addr));
      // An unknown address stands for a server that gives no reply, which the pass has to tell
      // apart from a reply without authority.
      if (at == serving.end()) return base::Fail(base::Errorf("read udp %s:53: connection refused", addr));
      auto z = at->second.find(std::string(zone));
      if (z == at->second.end()) return std::optional<SOA>();
      return std::optional<SOA>(SOA{.Serial = z->second});
    };
  }
};

// Only "keyed.example" gets a TSIG key. The tests index the resulting peers in the order the hosts
// are given here.
state::DNSState withSecondaries(std::vector<std::pair<std::string, std::vector<std::string>>> secs) {
  state::DNSState st;
  st.Mode = "primary";
  for (auto& [host, ips] : secs) st.AddSecondary(host, ips, true, true, host == "keyed.example" ? "k1" : "", false);
  return st;
}

// Checks which zones are asked and in what order, through the probe's record, and where the cursor
// ends up.
TEST(ReplicationPass, RotatingWindow) {
  std::vector<pdnsZone> listed(5);
  const char* kinds[] = {"Master", "Slave", "Producer", "Consumer", "Native"};
  // Name and serial both carry the index, so the surviving entries k0, k2 and k4 show that each
  // zone kept its own serial.
  for (int i = 0; i < 5; i++) listed[i] = {.Name = base::Sprintf("k%d.test.", i), .Kind = kinds[i], .Serial = i};
  std::vector<publishedZone> primary = primaryZones(listed);
  ASSERT_EQ(primary.size(), 3u);
  EXPECT_EQ(primary[1].Name, "k2.test.");
  EXPECT_EQ(primary[2].Serial, 4u);

  state::DNSState st = withSecondaries({{"ns2.example", {"192.0.2.2"}}});
  Script s;
  // Every zone is current here, so that only the choice of zones matters.
  for (const publishedZone& z : numbered(300)) s.serving["192.0.2.2"][unfqdn(z.Name)] = 10;
  AdvisorReplication prev;
  prev.LastZone = "z100.test.";
  AdvisorReplication r = measureAgainst(nullptr, prev, st, numbered(300), s.probe(), kT0);
  EXPECT_EQ(r.Zones, 300);
  EXPECT_EQ(r.Skipped, 50);
  EXPECT_EQ(r.LastZone, "z050.test.");
  ASSERT_EQ(s.asked.size(), 250u);
  EXPECT_EQ(s.asked.front(), "192.0.2.2 z101.test");
  // 200 zones follow z100, so index 199 is the last one before the wrap and index 200 the first
  // after it.
  EXPECT_EQ(s.asked[199], "192.0.2.2 z300.test");
  EXPECT_EQ(s.asked[200], "192.0.2.2 z001.test");
  EXPECT_EQ(s.asked.back(), "192.0.2.2 z050.test");

  // A cursor past the last name starts again at the first; 250 or fewer: all.
  struct {
    int zones;
    std::string last;
    // first is compared with a query and has no trailing dot; cursor is compared with LastZone,
    // which keeps it.
    std::string first, cursor;
    int64_t skipped;
  } cases[] = {{300, "zzz.", "z001.test", "z250.test.", 50},
               {300, "", "z001.test", "z250.test.", 50},
               {250, "z100.test.", "z001.test", "z250.test.", 0},
               {3, "", "z001.test", "z003.test.", 0}};
  for (const auto& c : cases) {
    // Clears the queries of the case before, or front() would still show the first case's zone.
    s.asked.clear();
    prev.LastZone = c.last;
    AdvisorReplication w = measureAgainst(nullptr, prev, st, numbered(c.zones), s.probe(), kT0);
    EXPECT_EQ(s.asked.front(), "192.0.2.2 " + c.first) << c.zones << " " << c.last;
    EXPECT_EQ(w.LastZone, c.cursor) << c.zones << " " << c.last;
    EXPECT_EQ(w.Skipped, c.skipped);
  }
}

// Runs one secondary of each outcome through a single pass, then follows the same peers through
// later passes to check how BehindSince is kept, cleared and restarted.
TEST(ReplicationPass, CurrentBehindMissingAndSilent) {
  state::DNSState st = withSecondaries({{"current.example", {"2001:db8::1", "192.0.2.1"}},
                                        {"behind.example", {"192.0.2.2"}},
                                        {"silent.example", {"192.0.2.3"}},
                                        {"keyed.example", {}}});
  Script s;
  // A higher serial, up to the largest 32-bit value, must count as current just as the equal one
  // does.
  s.serving["192.0.2.1"] = {{"a.test", 10}, {"b.test", 11}, {"c.test", 4294967295u}};
  s.serving["192.0.2.2"] = {{"a.test", 9}, {"c.test", 10}};
  // Given out of order: the pass sorts them, which is why a.test is expected first in Behind.
  std::vector<publishedZone> zones = {{"c.test.", 10}, {"a.test.", 10}, {"b.test.", 10}};
  std::vector<std::string> logs;
  opreg::Ctx ctx;
  ctx.Log = [&](const std::string& l) { logs.push_back(l); };
  // The empty previous section offers no earlier start, so BehindSince must be the time of this
  // pass.
  AdvisorReplication r = measureAgainst(&ctx, {}, st, zones, s.probe(), kT0);
  ASSERT_TRUE(r.Probe.CheckedAt);
  EXPECT_EQ(r.Zones, 3);
  ASSERT_EQ(r.Secondaries.size(), 4u);

  const AdvisorReplicationPeer& cur = r.Secondaries[0];
  EXPECT_EQ(cur.Address, "192.0.2.1") << "IPv4 first";
  EXPECT_TRUE(cur.Answered);
  EXPECT_EQ(cur.ZonesChecked, 3);
  EXPECT_EQ(cur.ZonesBehind + cur.ZonesMissing, 0) << "equal and higher serials are current";
  EXPECT_FALSE(cur.BehindSince);

  const AdvisorReplicationPeer& beh = r.Secondaries[1];
  EXPECT_EQ(beh.ZonesBehind, 1);
  EXPECT_EQ(beh.ZonesMissing, 1);
  ASSERT_EQ(beh.Behind.size(), 2u);
  EXPECT_EQ(beh.Behind[0].Zone, "a.test");
  EXPECT_EQ(beh.Behind[0].Serial, 10u);
  EXPECT_EQ(beh.Behind[0].TheirSerial, 9u);
  EXPECT_EQ(beh.Behind[1].Zone, "b.test");
  // Zero here means that the zone is not served, not that a serial of 0 was read.
  EXPECT_EQ(beh.Behind[1].TheirSerial, 0u);
  ASSERT_TRUE(beh.BehindSince);
  EXPECT_TRUE(beh.BehindSince->Equal(kT0));

  const AdvisorReplicationPeer& sil = r.Secondaries[2];
  EXPECT_FALSE(sil.Answered);
  EXPECT_EQ(sil.ZonesChecked, 0);
  EXPECT_EQ(sil.Error, "read udp 192.0.2.3:53: connection refused");
  EXPECT_TRUE(sil.BehindSince);
  // Three zones for each of the three peers with an address; the fourth has none and is not asked.
  EXPECT_EQ(s.asked.size(), 3u + 3u + 3u) << "every zone is asked, also after an error";

  const AdvisorReplicationPeer& none = r.Secondaries[3];
  EXPECT_EQ(none.Error, "no address registered");
  EXPECT_EQ(none.TSIGKey, "k1");
  // Without an address there is no start time either, and the log line for this peer gives the
  // reason in place of a "since".
  EXPECT_FALSE(none.BehindSince);

  EXPECT_EQ(logs, (std::vector<std::string>{
                      "behind.example is behind on 2 zone(s) since 2026-11-30T00:53:20Z",
                      "silent.example has not answered for any zone since 2026-11-30T00:53:20Z",
                      "keyed.example has not answered for any zone (no address registered)"}));

  // The next pass keeps the first time of a secondary still behind (host
  // matched without regard to case) and clears it for one that caught up.
  base::Time t1 = kT0.Add(secs(3600));
  // Alters the host in the previous section only; the state still has lower case, so the match
  // must fold both sides.
  r.Secondaries[1].Host = "BEHIND.example";
  // The silent secondary now serves all three zones at the published serial and so catches up.
  s.serving["192.0.2.3"] = {{"a.test", 10}, {"b.test", 10}, {"c.test", 10}};
  AdvisorReplication next = measureAgainst(nullptr, r, st, zones, s.probe(), t1);
  EXPECT_TRUE(next.Secondaries[1].BehindSince->Equal(kT0));
  EXPECT_FALSE(next.Secondaries[2].BehindSince);
  EXPECT_TRUE(next.Secondaries[2].Error.empty());
  // Nobody serves d.test, so the peer that had caught up falls behind again; with no start time in
  // next, it gets the time of this pass.
  AdvisorReplication later = measureAgainst(nullptr, next, st, {{"d.test.", 1}}, s.probe(), t1.Add(secs(60)));
  EXPECT_TRUE(later.Secondaries[2].BehindSince->Equal(t1.Add(secs(60)))) << "a new fall restarts the clock";

  // No primary zone: nobody answers.
  AdvisorReplication empty = measureAgainst(nullptr, {}, st, {}, s.probe(), kT0);
  // No zone means no query and so no probe error, which leaves the fallback text.
  EXPECT_EQ(empty.Secondaries[0].Error, "no authoritative answer");
  EXPECT_FALSE(empty.Secondaries[0].Answered);
  // All four peers count as silent, and that alone makes the row critical.
  EXPECT_EQ(checkDNSReplication(empty, kT0).Severity, "crit");
}

// Checks both uses of the limit of twenty, per secondary and for the whole re-notify list, and
// then how names are merged.
TEST(ReplicationPass, BehindKeepsTwentyAndRenotifySendsEachZoneOnce) {
  state::DNSState st = withSecondaries({{"a.example", {"192.0.2.1"}}, {"b.example", {"192.0.2.2"}},
                                        {"c.example", {"192.0.2.3"}}});
  Script s;
  // An empty map still answers, so all zones are missing and none of the three secondaries is
  // silent.
  for (const char* ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) s.serving[ip] = {};
  AdvisorReplication r = measureAgainst(nullptr, {}, st, numbered(25), s.probe(), kT0);
  EXPECT_EQ(r.Secondaries[0].ZonesMissing, 25);
  EXPECT_EQ(r.Secondaries[0].Behind.size(), 20u);
  std::vector<std::string> names = renotifyNames(r);
  // The first secondary already fills the list with its twenty, so it ends at z020 although all
  // three miss 25 zones.
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(names.front(), "z001.test");
  EXPECT_EQ(names.back(), "z020.test");
  // Silent secondaries are not re-notified for; names are folded.
  r.Secondaries[0].Answered = false;
  // The entry with the empty name must be dropped, and "Z099.Test." must lose its dot and its
  // capitals.
  r.Secondaries[1].Behind = {{"Z099.Test.", 1, 0}, {"", 1, 0}};
  // The same zone from another secondary, already in its final form, must not appear a second
  // time.
  r.Secondaries[2].Behind = {{"z099.test", 1, 0}};
  EXPECT_EQ(renotifyNames(r), (std::vector<std::string>{"z099.test"}));
}

TEST(ReplicationPass, RoundLag) {
  struct {
    double seconds;
    const char* text;
  } cases[] = {{0, "0s"},        {42, "42s"},          {59.4, "59s"},      {59.5, "1m0s"},  {90, "2m0s"},
               {300, "5m0s"},    {3599, "1h0m0s"},     {5400, "2h0m0s"},   {7199, "2h0m0s"}, {150, "3m0s"},
               {-90, "-2m0s"}};
  // The pairs sit around the edges: 59.4 stays in seconds while 59.5 rounds up to a full minute,
  // and 90, 150 and 5400 are exact halves that go up. -90 shows that halves move away from zero on
  // the negative side too.
  for (const auto& c : cases) EXPECT_EQ(roundLag(secs(c.seconds)), c.text) << c.seconds;
  EXPECT_EQ(replicationProbeAddress({"2001:db8::1", "192.0.2.1"}), "192.0.2.1");
  EXPECT_EQ(replicationProbeAddress({"2001:db8::1", "2001:db8::2"}), "2001:db8::1");
  EXPECT_EQ(replicationProbeAddress({}), "");
}

// Builds sections by hand and reads them at kT0, so each lag is exact and the limits can be hit to
// the second.
TEST(ReplicationCheck, Severities) {
  auto peer = [](const char* host, bool answered, int64_t behind, double lag) {
    AdvisorReplicationPeer p{{.Host = host, .Answered = answered, .ZonesBehind = behind}};
    // Mirrors the pass, which sets a start time only for a peer that is silent or behind; lag
    // seconds before kT0 gives that lag when the row is made at kT0.
    if (!answered || behind) p.BehindSince = kT0.Add(secs(-lag));
    return p;
  };
  auto section = [](std::vector<AdvisorReplicationPeer> peers) {
    AdvisorReplication r;
    r.Probe.CheckedAt = kT0;
    r.Zones = 12;
    r.Secondaries = std::move(peers);
    return r;
  };
  AdvisorReplication skipped = section({peer("a.example", true, 0, 0), peer("b.example", true, 0, 0)});
  skipped.Skipped = 2;
  // Has an error and no secondaries, so it also proves that the failure is reported ahead of the
  // empty list.
  AdvisorReplication broken = section({});
  broken.Probe.Error = "connection refused";
  // With its own error text, unlike the peer in the "all silent" case, which falls back to "no
  // reply".
  AdvisorReplicationPeer erring = peer("s.example", false, 0, 60);
  erring.Error = "timed out";
  // The lags probe each limit: 540.9s is cut to 540s and stays quiet, exactly 600s already warns,
  // and exactly six hours is critical with warn false.
  struct {
    const char* name;
    AdvisorReplication r;
    std::string detail;
    bool warn;
    std::string severity;
  } cases[] = {
      {"never measured", {}, "not measured yet (kelvctl advisor refresh)", false, ""},
      {"listing failed", broken, "could not be measured: connection refused", true, ""},
      {"no secondaries", section({}), "no secondaries registered — this zone data exists on one machine only", false, ""},
      {"all current", skipped, "2 secondary/secondaries carry all 12 zones (2 zones not compared this pass)", false, ""},
      {"nine minutes behind", section({peer("a.example", true, 3, 540.9)}),
       "a.example is 3 zone(s) behind for 9m0s (still inside the window a transfer takes)", false, ""},
      {"ten minutes behind", section({peer("a.example", true, 1, 600)}), "a.example is 1 zone(s) behind for 10m0s", true,
       ""},
      {"six hours behind", section({peer("a.example", true, 1, 6 * 3600), peer("b.example", true, 0, 0)}),
       "a.example is 1 zone(s) behind for 6h0m0s", false, "crit"},
      {"one of two silent", section({erring, peer("b.example", true, 0, 0)}), "s.example does not answer (timed out)",
       true, ""},
      {"all silent", section({peer("s.example", false, 0, 60)}), "s.example does not answer (no reply)", false, "crit"},
  };
  for (const auto& c : cases) {
    advisor::NodeCheck row = checkDNSReplication(c.r, kT0);
    EXPECT_EQ(row.Name, "dns replication");
    // OK is true even for the critical cases; severity does not change it.
    EXPECT_TRUE(row.OK) << c.name;
    EXPECT_EQ(row.Detail, c.detail) << c.name;
    EXPECT_EQ(row.Warn, c.warn) << c.name;
    EXPECT_EQ(row.Severity, c.severity) << c.name;
  }
}

// Follows one section from the cache form to the view and on to the printed text.
TEST(ReplicationStatus, ViewAndText) {
  AdvisorReplication r;
  r.Probe.CheckedAt = kT0;
  r.Zones = 300;
  r.Skipped = 50;
  AdvisorReplicationPeer behind{{.Host = "ns3.example.org",
                                  .Address = "192.0.2.3",
                                  .Answered = true,
                                  .ZonesChecked = 250,
                                  .ZonesBehind = 1,
                                  .ZonesMissing = 1}};
  // The missing zone has a serial of 0, and its name must be listed next to the one that is
  // behind.
  behind.Behind = {{"a.test", 10, 9}, {"b.test", 10, 0}};
  behind.BehindSince = kT0.Add(secs(-90));
  AdvisorReplicationPeer silent{{.Host = "ns4.example.org", .Address = "192.0.2.4", .Error = "timed out"}};
  silent.BehindSince = kT0;
  r.Secondaries = {{{.Host = "ns2.example.org", .Address = "192.0.2.2", .Answered = true, .ZonesChecked = 250}},
                   behind,
                   silent};
  // Read half a second after kT0, so the start 90s before it gives a lag of 90.5s. The view keeps
  // the fraction, while the text cuts it to 90s and rounds that to "2m0s".
  DNSReplicationStatus v = replicationStatusView(r, kT0.Add(secs(0.5)));
  EXPECT_EQ(v.CheckedAt, "2026-11-30T00:53:20Z");
  ASSERT_EQ(v.Peers.size(), 3u);
  EXPECT_DOUBLE_EQ(v.Peers[1].LagSeconds, 90.5);
  EXPECT_EQ(v.Peers[1].BehindZones, (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_EQ(v.Peers[0].LagSeconds, 0);
  // Host and address are padded to 28 and 20 characters, and there is no newline at the end. Only
  // the peer with behind zones gets a second line.
  EXPECT_EQ(v.Text(),
            "zones         300 compared (50 not compared this pass)\n"
            "measured      2026-11-30T00:53:20Z\n"
            "secondary     ns2.example.org              192.0.2.2            in sync\n"
            "secondary     ns3.example.org              192.0.2.3            1 behind, 1 missing, lag 2m0s\n"
            "              a.test, b.test\n"
            "secondary     ns4.example.org              192.0.2.4            no answer: timed out");
  EXPECT_EQ(DNSReplicationStatus{.Mode = "secondary"}.Text(),
            "this node is a dns secondary; replication is measured on the primary");
  // No time is set, so the "measured" line is left out while the error is still printed.
  DNSReplicationStatus alone{.Mode = "primary", .Error = "boom"};
  EXPECT_EQ(alone.Text(), "zones         0 compared\nerror         boom\n"
                          "secondaries   (none) — this zone data exists on one machine only");
}

// Goes through the whole operation on configuration files: refused without the role, answered
// without a pass on a secondary, then measured, saved and read back on a primary.
TEST(ReplicationStatus, OperationOnARootedNode) {
  kelvra::testing::ScopedRoot root;
  opreg::Ctx ctx;
  kelvra::testing::WriteFile(paths::Etc() + "/node.yaml", "hostname: ns1.example.net\nroles: [web]\n");
  auto refused = dnsReplicationStatus(ctx, {});
  // A node without the dns role gets an error, while the secondary below gets a normal reply that
  // holds only its mode.
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("dns role"), std::string::npos);

  kelvra::testing::WriteFile(paths::Etc() + "/node.yaml", "hostname: ns1.example.net\nroles: [dns]\n");
  kelvra::testing::WriteFile(paths::Etc() + "/dns.yaml", "mode: secondary\n");
  auto secondary = dnsReplicationStatus(ctx, {});
  ASSERT_TRUE(secondary);
  EXPECT_EQ(secondary->Mode, "secondary");
  EXPECT_TRUE(secondary->Peers.empty());
  EXPECT_FALSE(advisor::LoadAdvisorCache().Replication.Probe.CheckedAt) << "no pass on a secondary";

  // A primary without secondaries: the pass holds only its time, and is saved.
  kelvra::testing::WriteFile(paths::Etc() + "/dns.yaml", "mode: primary\n");
  // Nothing is cached yet, so the pass runs although Refresh is not set.
  auto first = dnsReplicationStatus(ctx, {});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->CheckedAt.empty());
  EXPECT_TRUE(first->Peers.empty());
  // The list has to appear even when empty, so that a reader of the JSON always finds an array.
  EXPECT_NE(base::ToJSON(*first).find("\"peers\":[]"), std::string::npos);
  // Loaded from the saved cache, which shows that the operation itself stored the pass.
  advisor::AdvisorCache cached = advisor::LoadAdvisorCache();
  ASSERT_TRUE(cached.Replication.Probe.CheckedAt);
  EXPECT_EQ(advisor::LoadAdvisorCache().Replication.Zones, 0);
  EXPECT_EQ(checkDNSReplication(cached.Replication).Detail,
            "no secondaries registered — this zone data exists on one machine only");

  // A measured section is shown as it is, however old, unless --refresh
  // finds it past its interval.
  cached.Replication.Probe.CheckedAt = base::Time::Now().UTC().Add(secs(-3000));
  // A marker: a new pass on this node counts 0 zones, so 42 can only come from the cache.
  cached.Replication.Zones = 42;
  // Saving returns an error value, so false means that it worked.
  ASSERT_FALSE(advisor::SaveAdvisorCache(cached));
  // The section is 3000s old against an interval of 600s, yet without Refresh its age does not
  // matter.
  EXPECT_EQ(dnsReplicationStatus(ctx, {})->Zones, 42);
  EXPECT_EQ(dnsReplicationStatus(ctx, {.Refresh = true})->Zones, 0);
  EXPECT_EQ(dnsReplicationStatus(ctx, {.Refresh = true})->Zones, 0) << "fresh now";
}

}  // namespace
}  // namespace kelvra::dns
