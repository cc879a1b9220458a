// The DNS pass over a scripted wire (the zone importers' seam): DKIM names,
// the truncated list, a transfer and its refusal, NoAXFR, the enumeration's
// warning, empty_zone and the reports of a pass that is not applied.
#include "livemig/dns.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/ascii.hpp"
#include "livemig/record_testing.hpp"
#include "livemig/vault.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"
#include "zone/zone_import.hpp"

namespace kelvra::livemig {
namespace {

// Builds one scripted record. The TTL is fixed at 300 because no case here depends on it; Fields
// holds the record's data split into its parts, so an MX is given as "10" and "mail.example.com.".
dns::DNSRR rr(std::string name, std::string type, std::vector<std::string> fields) {
  return {.Name = std::move(name), .Type = std::move(type), .TTL = 300, .Fields = std::move(fields)};
}

TEST(DKIMSelectorsIn, Table) {
  // Three of the eight records are selectors. The two spellings of sel1 differ only in case and
  // collapse into one, and the trailing dot is gone from the names that come back.
  std::vector<dns::DNSRR> rrs = {
      rr("sel1._domainkey.Example.com.", "TXT", {"\"v=DKIM1\""}),
      rr("s._domainkey.example.com", "CNAME", {"s.dkim.example.net."}),
      rr("SEL1._domainkey.example.com.", "TXT", {"\"dup\""}),
      rr("_domainkey.example.com.", "TXT", {"\"o=~\""}),        // the policy name alone: not a selector
      rr("x._domainkey.other.org.", "TXT", {"\"v=DKIM1\""}),    // another zone
      rr("a.b._domainkey.example.com.", "TXT", {"\"v=DKIM1\""}),
      rr("www.example.com.", "A", {"192.0.2.10"}),
      rr("odd._domainkey", "TXT", {"\"x\""}),  // ends in ._domainkey, not in the zone
  };
  // The order is part of the contract: neither the input's nor the alphabet's, but shortest name
  // first, here 24, 26 and 27 characters.
  EXPECT_EQ(dkimSelectorsIn(rrs, "example.com"),
            (std::vector<std::string>{"s._domainkey.example.com", "a.b._domainkey.example.com",
                                      "sel1._domainkey.example.com"}));
  // The zone is matched without regard to case, so the same three selectors are found.
  EXPECT_EQ(dkimSelectorsIn(rrs, "EXAMPLE.COM").size(), 3u);
  EXPECT_TRUE(dkimSelectorsIn({}, "example.com").empty());
}

TEST(TruncateList, Table) {
  // Eleven entries against a limit of 8 give nine: k0 to k7, then a tail that counts the other 11
  // - 8 = 3. A list of exactly 8 gets no tail, which pins the boundary.
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; i++) eleven.push_back("k" + std::to_string(i));
  auto t = truncateList(eleven, 8);
  ASSERT_EQ(t.size(), 9u);
  EXPECT_EQ(t[7], "k7");
  EXPECT_EQ(t[8], "and 3 more");
  EXPECT_EQ(truncateList(std::vector<std::string>(8, "x"), 8).size(), 8u);
  EXPECT_TRUE(truncateList({}, 8).empty());
}

// A zone whose server answers the transfer or refuses it, and answers the
// scan's queries from a table.
class ScriptedSource : public ::testing::Test {
 protected:
  // Puts both wire functions in place and fills the default zone. The lambdas capture this
  // fixture, so they must not stay installed after it is gone; TearDown sees to that.
  void SetUp() override {
    zone::importWire().axfr = [this](std::string_view server,
                                     std::string_view z) -> base::Result<std::vector<dns::DNSRR>> {
      transfers.push_back(std::string(server) + " " + std::string(z));
      // The error has two lines on purpose: the refusal test expects the log to quote only the
      // first of them.
      if (!allowAXFR) return base::Fail(base::New("AXFR from " + std::string(server) + ": REFUSED\nsecond line"));
      return zoneRRs;
    };
    zone::importWire().query = [this](std::string_view, std::string_view name,
                                       std::string_view type) -> base::Result<std::vector<dns::DNSRR>> {
      // Answers like a resolver's table: owner names are compared in lower case without the
      // trailing dot, the type exactly as given. A name that is not in the zone yields an empty
      // list rather than an error, so a scan probing for names simply finds nothing there.
      std::vector<dns::DNSRR> out;
      for (const dns::DNSRR& r : zoneRRs) {
        std::string owner = base::ascii::ToLower(r.Name);
        if (owner.ends_with(".")) owner.pop_back();
        std::string want = base::ascii::ToLower(name);
        if (want.ends_with(".")) want.pop_back();
        if (owner == want && r.Type == type) out.push_back(r);
      }
      return out;
    };
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
    // Warnings land in the same list as log lines, so logged() finds a message whichever way it
    // was reported.
    ctx.Warn = [this](const std::string& l) { logs.push_back(l); };
    // Seven records make five sets to carry, because the SOA and the apex NS are left out. Those
    // two must stay first: the empty_zone case cuts the list down to its first two entries.
    zoneRRs = {
        rr("example.com.", "SOA", {"ns1.example.com.", "h.example.com.", "7", "3600", "600", "86400", "300"}),
        rr("example.com.", "NS", {"ns1.example.com."}),
        rr("example.com.", "A", {"192.0.2.10"}),
        rr("example.com.", "MX", {"10", "mail.example.com."}),
        rr("www.example.com.", "A", {"192.0.2.10"}),
        rr("mail.example.com.", "A", {"192.0.2.11"}),
        rr("default._domainkey.example.com.", "TXT", {"\"v=DKIM1; p=abc\""}),
    };
  }
  // The wire is shared by the whole process, so it is put back to its empty state; otherwise a
  // later test would call into a destroyed fixture.
  void TearDown() override { zone::importWire() = {}; }

  bool logged(const std::string& l) const { return std::find(logs.begin(), logs.end(), l) != logs.end(); }

  kelvra::testing::ScopedRoot root;
  opreg::Ctx ctx;
  std::vector<std::string> logs, transfers;
  std::vector<dns::DNSRR> zoneRRs;
  bool allowAXFR = true;
};

TEST_F(ScriptedSource, TransferOfANormalisedZone) {
  auto p = pullSourceZone(ctx, {.Zone = "Example.COM.", .Server = "192.0.2.1"});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Zone, "example.com");
  EXPECT_EQ(p->Server, "192.0.2.1");
  EXPECT_EQ(p->Method, "axfr");
  EXPECT_TRUE(p->Complete);
  EXPECT_EQ(p->RRsets.size(), 5u);  // no SOA, no apex NS
  EXPECT_EQ(p->DKIM, std::vector<std::string>{"default._domainkey.example.com"});
  // Exactly one transfer was asked for, and under the normalised name: "Example.COM." reached the
  // wire as "example.com".
  EXPECT_EQ(transfers, std::vector<std::string>{"192.0.2.1 example.com"});
  EXPECT_TRUE(logged("AXFR from 192.0.2.1: 5 rrset(s)"));
}

TEST_F(ScriptedSource, RefusedThenScannedAndNoAXFR) {
  // With the transfer refused, the pull falls back to asking for names one by one. It still
  // succeeds, but Complete is false because a scan cannot prove that it saw everything.
  allowAXFR = false;
  auto p = pullSourceZone(ctx, {.Zone = "example.com", .Server = "192.0.2.1"});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Method, "scan");
  EXPECT_FALSE(p->Complete);
  EXPECT_TRUE(logged("192.0.2.1 does not allow a zone transfer to this node (AXFR from 192.0.2.1: REFUSED)"));
  // Only a lower bound is checked, since what a scan finds depends on the list of names it tries.
  EXPECT_GE(p->RRsets.size(), 4u);  // apex A and MX, www, mail, the selector the catalogue knows
  EXPECT_EQ(p->DKIM, std::vector<std::string>{"default._domainkey.example.com"});

  // The transfer is allowed again before NoAXFR is tried, so the empty list proves that the flag
  // itself kept the pull from asking, and not a refusal.
  transfers.clear();
  allowAXFR = true;
  auto n = pullSourceZone(ctx, {.Zone = "example.com", .Server = "192.0.2.1", .NoAXFR = true});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Method, "scan");
  EXPECT_TRUE(transfers.empty());
}

TEST_F(ScriptedSource, Refusals) {
  // A lone dot counts as no zone name and is refused as a bad parameter.
  auto empty = pullSourceZone(ctx, {.Zone = "."});
  ASSERT_FALSE(empty);
  EXPECT_EQ(failureCode(empty.error()), "invalid_parameter");
  EXPECT_EQ(empty.error().Message(), "name the zone to read");
}

// syncDNS through the step runner, never applied: the warning, the item,
// the counts and empty_zone.
TEST_F(ScriptedSource, SyncDNSReportsWithoutApplying) {
  ASSERT_TRUE((state::Account{.Username = "web1", .Type = "user", .State = "active"}.Save()));
  auto m = CreateLiveMigration("web1");
  ASSERT_TRUE(m);
  ASSERT_TRUE(sealCredentials(m->ID, liveCredentials{}));
  // Runs syncDNS the way a real step does, so the state, the counts and the error are seen after
  // the runner has handled them.
  auto run = [&](liveDNSJob job) {
    return runStep(&ctx, m->ID, "dns", "dns " + job.Zone, "initial", "",
                   [&](stepLog& log, LiveMigration& mig, const state::Account& a, liveCredentials& c,
                       LiveStepResult& r) { return syncDNS(log, mig, a, c, r, job); });
  };
  // Apply and DryRun are set together to show that DryRun wins: the counts of what was read are
  // there, while "applied" is absent altogether rather than zero.
  auto [r, err] = run({.Zone = "example.com", .Server = "192.0.2.1", .Apply = true, .DryRun = true});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.Tool, "axfr");
  EXPECT_EQ(r.Counts["rrsets"], 5);
  EXPECT_EQ(r.Counts["dkim_selectors"], 1);
  EXPECT_EQ(r.Counts.count("applied"), 0u);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Detail, "axfr from 192.0.2.1: 5 rrset(s), 1 DKIM selector(s) — not applied");
  EXPECT_TRUE(r.Warnings.empty());
  EXPECT_TRUE(logged("DKIM selector found: default._domainkey.example.com"));

  auto [s, e2] = run({.Zone = "example.com", .Server = "192.0.2.1", .NoAXFR = true});
  ASSERT_FALSE(e2) << e2.Message();
  EXPECT_EQ(s.Tool, "scan");
  ASSERT_EQ(s.Warnings.size(), 1u);
  EXPECT_EQ(s.Warnings[0],
            "192.0.2.1 did not allow a zone transfer, so the zone was enumerated: a scan cannot list a zone, and "
            "anything with an unusual name is missed. Check it with `kelvctl dns zone diff example.com` before the "
            "delegation moves");

  // Only SOA and apex NS: nothing to carry is a failed read.
  zoneRRs.resize(2);
  auto [e, e3] = run({.Zone = "example.com", .Server = "192.0.2.1", .Apply = true});
  ASSERT_EQ(failureCode(e3), "empty_zone");
  EXPECT_EQ(e3.Message(),
            "192.0.2.1 answered nothing at all for example.com. That is a failed read, not an empty zone — check the "
            "nameserver and try `--server`");
  EXPECT_EQ(e.State, "failed");
}

TEST(VerifyZoneCompleteness, NothingRead) {
  opreg::Ctx ctx;
  liveZonePull empty{.Zone = "example.com"};
  // A null pull and a pull without any sets must give the same single FAIL row. The second matters
  // as much as the first: with nothing to look for, a plain comparison would find nothing missing
  // and pass.
  for (const liveZonePull* p : std::vector<const liveZonePull*>{nullptr, &empty}) {
    auto rows = verifyZoneCompleteness(ctx, "example.com", "", p);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Status, "FAIL");
    EXPECT_EQ(rows[0].Detail, "nothing was read from the source, so there is nothing to compare against");
  }
}

}  // namespace
}  // namespace kelvra::livemig
