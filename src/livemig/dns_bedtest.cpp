// The DNS pass between the linked beds against Debian 12's real PowerDNS
// (4.7, sqlite3 backend) on both sides. The source runs its own server on
// 192.0.2.1:53 whose zones are loaded from master files the test writes:
// open.test and many.test transfer to the node's address (ALLOW-AXFR-FROM
// 192.0.2.2), closed.test refuses it, bare.test holds only its SOA and NS.
// The node runs its server on 127.0.0.4 with the API on 8094, holds
// open.test and many.test, and has the dns role in a test root of its own.
// The server is always given (--server): the delegated path needs the
// public DNS. The non-authoritative resolver is a stand-in answerer on
// loopback that returns the SOA with the AA bit clear, which no Debian
// daemon here can be made to do for a zone it serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <unistd.h>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "base/paths.hpp"
#include "dns/api.hpp"
#include "livemig/dns.hpp"
#include "livemig/dns_bed_testing.hpp"
#include "livemig/record_testing.hpp"
#include "livemig/source_bed_testing.hpp"
#include "livemig/vault.hpp"
#include "state/dns.hpp"
#include "state/domain.hpp"
#include "testsupport/dns_answerer.hpp"
#include "testsupport/testsupport.hpp"
#include "zone/pdns_bed_testing.hpp"

namespace kelvra::livemig {
namespace {

// Inside the node: its server (once per bed) holding open.test and
// many.test afresh, and a test root with the dns role, account web1 and a
// migration of it.
struct DNSNode {
  kelvra::testing::ScopedRoot root;
  std::string id;
  opreg::Ctx ctx;
  std::vector<std::string> logs, warns;

  DNSNode() {
    nodeDNS();
    EXPECT_TRUE((state::Account{.Username = "web1", .Type = "user", .State = "active"}.Save()));
    // The zones the node serves are web1's.
    for (const char* z : {"open.test", "many.test", "odd.test"})
      EXPECT_TRUE((state::DNSZone{.Zone = z, .Provider = "powerdns", .Account = "web1"}.Save()));
    auto m = CreateLiveMigration("web1");
    EXPECT_TRUE(m);
    id = m->ID;
    EXPECT_TRUE(sealCredentials(id, liveCredentials{}));
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
    ctx.Warn = [this](const std::string& l) { warns.push_back(l); };
  }
  std::pair<LiveStepResult, base::Error> run(const liveDNSJob& job) {
    return runStep(&ctx, id, "dns", "dns " + job.Zone, "initial", "",
                   [&](stepLog& log, LiveMigration& m, const state::Account& a, liveCredentials& c,
                       LiveStepResult& r) { return syncDNS(log, m, a, c, r, job); });
  }
  bool logged(const std::string& l) const { return std::find(logs.begin(), logs.end(), l) != logs.end(); }
};

std::string dig(const std::string& server, const std::string& name, const std::string& type) {
  sys::Completed r = kelvra::testing::ShellInBed("dig +short +norec @" + server + " '" + name + "' " + type + " | sort");
  return r.out;
}

TEST(LiveDNSBed, TransferApplyNotifyAndHostileContents) {
  ASSERT_NO_FATAL_FAILURE(prepareSourceDNS());
  if (!OnLinkedNode()) return;
  DNSNode n;
  auto [r, err] = n.run({.Zone = "Open.Test.", .Server = kSourceAddr, .Apply = true});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.State, "done");
  EXPECT_EQ(r.Tool, "axfr");
  EXPECT_TRUE(r.Warnings.empty());
  EXPECT_EQ(r.Counts["dkim_selectors"], 2);
  const int64_t sets = r.Counts["rrsets"];
  EXPECT_EQ(sets, 10);  // apex A, MX, TXT and seven names below it; no SOA, no apex NS
  EXPECT_EQ(r.Counts["applied"], sets);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Name, "open.test");
  EXPECT_EQ(r.Items[0].Detail, "axfr from 192.0.2.1: 10 rrset(s) written here");
  EXPECT_TRUE(n.logged("DKIM selector found: sel1._domainkey.open.test")) << ::testing::PrintToString(n.logs);
  EXPECT_TRUE(n.logged("wrote 10 rrset(s) into open.test here"));

  // Served here as the source serves them; the apex NS and SOA stay ours.
  for (auto [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"www.open.test", "A"}, {"open.test", "MX"}, {"evil.open.test", "TXT"},
           {"x.wild.open.test", "A"}, {"_sip._tcp.open.test", "SRV"}, {"sel2._domainkey.open.test", "CNAME"}})
    EXPECT_EQ(dig("127.0.0.4", name, type), dig(kSourceAddr, name, type)) << name << " " << type;
  EXPECT_NE(dig("127.0.0.4", "evil.open.test", "TXT"), "");
  EXPECT_EQ(dig("127.0.0.4", "open.test", "NS"), "ns1.node.test.\n");
  EXPECT_NE(dig("127.0.0.4", "open.test", "SOA").find("ns1.node.test."), std::string::npos);
  EXPECT_TRUE(kelvra::testing::ShellInBed("test ! -e /tmp/pwn").err == nullptr);

  // Again: the same sets replaced, nothing doubled.
  auto [again, e2] = n.run({.Zone = "open.test", .Server = kSourceAddr, .Apply = true});
  ASSERT_FALSE(e2) << e2.Message();
  EXPECT_EQ(dig("127.0.0.4", "www.open.test", "A"), "192.0.2.1\n");

  // Verification of the applied zone: complete, both selectors (one a
  // CNAME) carried, the node itself as an authoritative resolver.
  auto pull = pullSourceZone(n.ctx, {.Zone = "open.test", .Server = kSourceAddr});
  ASSERT_TRUE(pull) << pull.error().Message();
  auto rows = verifyZoneCompleteness(n.ctx, "open.test", "127.0.0.4", &*pull);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Status, "OK");
  EXPECT_EQ(rows[0].Detail, "all 10 rrset(s) read from the source are served here");
  EXPECT_EQ(rows[1].Name, "sel1._domainkey.open.test");
  EXPECT_EQ(rows[1].Status, "OK");
  EXPECT_EQ(rows[2].Name, "sel2._domainkey.open.test");
  EXPECT_EQ(rows[2].Detail, "carried over");
  EXPECT_EQ(rows[3].Resource, "resolver");
  EXPECT_EQ(rows[3].Status, "OK") << rows[3].Detail;
  EXPECT_TRUE(rows[3].Detail.starts_with("the public resolver reaches serial ")) << rows[3].Detail;

  // A name the backend refuses fails the one write whole, with the
  // backend's own text: nothing of that zone is written.
  auto [odd, e3] = n.run({.Zone = "odd.test", .Server = kSourceAddr, .Apply = true});
  ASSERT_TRUE(e3);
  EXPECT_NE(e3.Message().find("contains unsupported characters"), std::string::npos) << e3.Message();
  EXPECT_EQ(odd.State, "failed");
  EXPECT_EQ(dig("127.0.0.4", "www.odd.test", "A"), "");
}

TEST(LiveDNSBed, RefusedScannedNoAXFRAndMissingZone) {
  ASSERT_NO_FATAL_FAILURE(prepareSourceDNS());
  if (!OnLinkedNode()) return;
  DNSNode n;
  // Refused, then enumerated; the zone is not here, so applying fails
  // naming the account, and reading alone succeeds.
  auto [r, err] = n.run({.Zone = "closed.test", .Server = kSourceAddr, .Apply = true});
  ASSERT_EQ(failureCode(err), "not_found") << err.Message();
  EXPECT_EQ(err.Message(),
            "zone closed.test does not exist on this node yet; create it first with `kelvctl dns zone add closed.test "
            "--account web1`, then run this step to fill it from the source");
  EXPECT_EQ(r.Tool, "scan");
  ASSERT_EQ(r.Warnings.size(), 1u);
  EXPECT_TRUE(r.Warnings[0].starts_with("192.0.2.1 did not allow a zone transfer, so the zone was enumerated"));
  bool refusal = false;
  for (const std::string& l : n.logs) refusal = refusal || l.starts_with("192.0.2.1 does not allow a zone transfer to this node (");
  EXPECT_TRUE(refusal) << ::testing::PrintToString(n.logs);

  auto [read, e2] = n.run({.Zone = "closed.test", .Server = kSourceAddr});
  ASSERT_FALSE(e2) << e2.Message();
  EXPECT_EQ(read.Counts["dkim_selectors"], 1);
  EXPECT_GE(read.Counts["rrsets"], 6);  // apex A and MX, www, mail, _dmarc, the selector; rare-host is missed
  EXPECT_TRUE(read.Items[0].Detail.ends_with("— not applied")) << read.Items[0].Detail;

  // NoAXFR on a zone that would transfer: enumerated, with the warning.
  auto [scan, e3] = n.run({.Zone = "open.test", .Server = kSourceAddr, .NoAXFR = true});
  ASSERT_FALSE(e3) << e3.Message();
  EXPECT_EQ(scan.Tool, "scan");
  EXPECT_EQ(scan.Warnings.size(), 1u);
}

TEST(LiveDNSBed, EmptyReadsFail) {
  ASSERT_NO_FATAL_FAILURE(prepareSourceDNS());
  if (!OnLinkedNode()) return;
  DNSNode n;
  // Only SOA and apex NS: nothing is carried.
  auto [bare, e1] = n.run({.Zone = "bare.test", .Server = kSourceAddr, .Apply = true});
  EXPECT_EQ(failureCode(e1), "empty_zone");
  EXPECT_EQ(bare.Tool, "axfr");
  // A zone the server does not have, enumerated: nothing answered.
  auto [none, e2] = n.run({.Zone = "nothere.test", .Server = kSourceAddr, .NoAXFR = true});
  ASSERT_EQ(failureCode(e2), "empty_zone");
  EXPECT_EQ(e2.Message(), "192.0.2.1 answered nothing at all for nothere.test. That is a failed read, not an empty "
                          "zone — check the nameserver and try `--server`");
  EXPECT_EQ(none.Warnings.size(), 1u);
  EXPECT_EQ(none.State, "failed");
}

// Only zones of the migration's account: open.test is bob's here, so
// web1's migration neither reads nor writes it; inside web1's many.test,
// bob's site h1.many.test keeps its own records; a zone this node serves
// that is nobody's is not written either.
TEST(LiveDNSBed, OnlyTheAccountsOwnZonesAreWritten) {
  ASSERT_NO_FATAL_FAILURE(prepareSourceDNS());
  if (!OnLinkedNode()) return;
  DNSNode n;
  EXPECT_TRUE((state::Account{.Username = "bob", .Type = "user", .State = "active"}.Save()));
  EXPECT_TRUE((state::DNSZone{.Zone = "open.test", .Provider = "powerdns", .Account = "bob"}.Save()));
  auto [bobs, e1] = n.run({.Zone = "open.test", .Server = kSourceAddr, .Apply = true});
  EXPECT_EQ(failureCode(e1), "conflict") << e1.Message();
  EXPECT_EQ(e1.Message(), "open.test belongs to bob, not to web1");
  EXPECT_EQ(bobs.State, "failed");
  EXPECT_EQ(dig("127.0.0.4", "www.open.test", "A"), "") << "bob's zone was written";

  state::Domain site;
  site.Name = "h1.many.test";
  site.Account = "bob";
  ASSERT_TRUE(site.Save());
  auto [many, e2] = n.run({.Zone = "many.test", .Server = kSourceAddr, .Apply = true});
  ASSERT_FALSE(e2) << e2.Message();
  EXPECT_EQ(many.Counts["applied"], 10);
  EXPECT_EQ(dig("127.0.0.4", "h1.many.test", "A"), "");
  EXPECT_EQ(dig("127.0.0.4", "h2.many.test", "A"), dig(kSourceAddr, "h2.many.test", "A"));
  EXPECT_NE(std::find(n.warns.begin(), n.warns.end(),
                      "warning: the A records of h1.many.test are left as they are: h1.many.test belongs to bob, not "
                      "to web1"),
            n.warns.end())
      << ::testing::PrintToString(n.warns);

  ASSERT_EQ(::unlink(paths::At("/etc/kelvra/dns/zones/odd.test.yaml").c_str()), 0);
  auto [odd, e3] = n.run({.Zone = "odd.test", .Server = kSourceAddr, .Apply = true});
  EXPECT_EQ(e3.Message(), "odd.test is no domain of web1 on this node");
  EXPECT_EQ(dig("127.0.0.4", "www.odd.test", "A"), "");
}

// An SOA answer for `name` with the AA bit clear.
std::string nonAuthoritativeSOA(const std::string& question) {
  if (question.size() < 12) return "";
  std::string r = question;
  r[2] = static_cast<char>(0x81);  // QR, RD
  r[3] = static_cast<char>(0x80);  // RA; AA clear, NOERROR
  r[6] = 0, r[7] = 1;              // one answer
  r[8] = r[9] = r[10] = r[11] = 0;
  auto name = [](const std::string& n) {
    std::string w;
    size_t p = 0;
    while (p < n.size()) {
      size_t d = n.find('.', p);
      if (d == std::string::npos) d = n.size();
      w += static_cast<char>(d - p);
      w += n.substr(p, d - p);
      p = d + 1;
    }
    return w + std::string(1, '\0');
  };
  std::string rdata = name("ns1.elsewhere.test") + name("h.elsewhere.test") + std::string("\0\0\0\x09", 4) +
                      std::string(16, '\0');
  r += std::string("\xc0\x0c\x00\x06\x00\x01\x00\x00\x01\x2c", 10);
  r += static_cast<char>(rdata.size() >> 8);
  r += static_cast<char>(rdata.size() & 0xff);
  return r + rdata;
}

TEST(LiveDNSBed, VerificationRows) {
  ASSERT_NO_FATAL_FAILURE(prepareSourceDNS());
  if (!OnLinkedNode()) return;
  DNSNode n;
  // many.test is here, empty: all eleven of the source's sets are missing.
  auto pull = pullSourceZone(n.ctx, {.Zone = "many.test", .Server = kSourceAddr});
  ASSERT_TRUE(pull) << pull.error().Message();
  EXPECT_EQ(pull->Method, "axfr");
  kelvra::testing::DNSAnswerer stub([](const std::string&, const std::string& q) { return nonAuthoritativeSOA(q); });
  const std::string resolver = "127.0.0.1:" + std::to_string(stub.port());
  auto rows = verifyZoneCompleteness(n.ctx, "many.test", resolver, &*pull);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Status, "FAIL");
  EXPECT_EQ(rows[0].Detail,
            "11 rrset(s) read from the source are not served here: h1.many.test|A, h10.many.test|A, h11.many.test|A, "
            "h2.many.test|A, h3.many.test|A, h4.many.test|A, h5.many.test|A, h6.many.test|A, and 3 more");
  EXPECT_EQ(rows[1].Resource, "resolver");
  EXPECT_EQ(rows[1].Name, resolver);
  EXPECT_EQ(rows[1].Status, "WARN");
  EXPECT_EQ(rows[1].Detail,
            "the public resolver does not see this node as authoritative yet — expected until the delegation moves");

  // A selector served here as a CNAME counts as carried; one not served fails.
  liveZonePull p{.Zone = "many.test", .Server = kSourceAddr, .Method = "axfr", .Complete = true,
                 .RRsets = {{.Name = "h1.many.test.", .Type = "A", .TTL = 300, .Records = {{"192.0.2.1", false}}}},
                 .DKIM = {"s1._domainkey.many.test", "s2._domainkey.many.test"}};
  ASSERT_TRUE(nodePDNS().patchRRsets(
      "many.test", {{.Name = "s1._domainkey.many.test.", .Type = "CNAME", .TTL = 300,
                     .Records = {{"s1.dkim.elsewhere.test.", false}}},
                    {.Name = "h1.many.test.", .Type = "A", .TTL = 300, .Records = {{"192.0.2.7", false}}}}));
  rows = verifyZoneCompleteness(n.ctx, "many.test", "", &p);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Status, "OK");
  EXPECT_EQ(rows[1].Status, "OK");
  EXPECT_EQ(rows[2].Status, "FAIL");
  EXPECT_EQ(rows[2].Detail,
            "found on the source and not served here — outgoing mail signed with this selector will fail to verify");
  // A zone this node cannot read: one row.
  rows = verifyZoneCompleteness(n.ctx, "closed.test", "", &p);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "FAIL");
}

}  // namespace
}  // namespace kelvra::livemig
