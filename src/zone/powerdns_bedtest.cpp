// Zone backends and zone life against Debian 12's real PowerDNS (4.7,
// sqlite3 backend) in the daemon test bed. The code runs in this process,
// which joins the bed's network namespace; `pdnsutil` and `pdns_server` are
// bridges that run the bed's own tools inside it (pdnsutil with the test
// server's --config-dir, and logging each call). `resolvectl` is absent
// from the bed's point of view: a stub that does nothing.
//   A  the unit "pdns": DNS on 127.0.0.2:53, API on 127.0.0.1:953; the
//      node's own server.
//   B  a transient unit: DNS on 127.0.0.3:53, API on 8082; the registry of
//      the test TLD "ptest" for the parent check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "dns/api.hpp"
#include "dns/query.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/undo.hpp"
#include "testsupport/testsupport.hpp"
#include "zone/dnssec_check.hpp"
#include "zone/pdns_bed_testing.hpp"
#include "zone/powerdns.hpp"
#include "zone/provider.hpp"
#include "zone/signing.hpp"
#include "zone/template.hpp"
#include "zone/zone_life.hpp"
#include "zone/zone_testing.hpp"

namespace kelvra::zone {
namespace {

using kelvra::testing::Bed;

// The servers get different keys, so a call that reaches the wrong one is refused instead of
// quietly answered.
constexpr const char* kKeyA = "zonebedkeyA0123456789xyz";
constexpr const char* kKeyB = "zonebedkeyB0123456789xyz";
// 64 hex digits, the length of a SHA-256 digest, which is what digest type 2 in a DS record calls
// for. Upper case matters, since it is compared with normaliseDS output as text.
const std::string kDigest = "5B2A6E1F3C4D5E6F708192A3B4C5D6E7F8091A2B3C4D5E6F708192A3B4C5D6E7";
// The two servers are started once for the suite, while the state root, context and captured
// messages are new for each test. Zones live on the servers and outlast a test, so the tests use
// zone names of their own to stay independent of order.
class ZoneBed : public ::testing::Test {
 protected:
  // An ASSERT failing here stops the setup, so the order matters: configuration first, then the
  // units, then the bridges, then the wait for both APIs.
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    bed.WriteFile("/etc/pdns-z/pdns.conf", testing::pdnsConf("z", "127.0.0.2", 953, kKeyA));
    bed.WriteFile("/etc/pdns-p/pdns.conf", testing::pdnsConf("p", "127.0.0.3", 8082, kKeyB));
    // Both servers run as root, as pdns-p does under systemd-run: the node's
    // client sends its key only to a server of root or pdns, and this test
    // process, outside the bed, knows no pdns user to recognise the unit's by.
    // Root keeps the right to write the directories pdnsPrepare gives pdns.
    bed.WriteFile("/etc/systemd/system/pdns.service.d/bedtest.conf",
                  std::string("[Service]\nUser=root\nGroup=root\nCapabilityBoundingSet=CAP_DAC_OVERRIDE CAP_FOWNER\n"
                              "ExecStart=\nExecStart=") +
                      testing::kPDNSRun + " --config-dir=/etc/pdns-z\n");
    // daemon-reload has to come before the start, otherwise systemd would run the unit without the
    // drop-in just written. The && chain makes any failing step show up in the one status checked
    // below.
    auto r = bed.Sh(testing::pdnsPrepare("z") + " && " + testing::pdnsPrepare("p") +
                    " && systemctl daemon-reload && systemctl start pdns && systemd-run --quiet --unit=pdns-p " +
                    testing::kPDNSRun + " --config-dir=/etc/pdns-p");
    ASSERT_EQ(r.status, 0) << r.out << r.err << bed.Diagnose("pdns");

    testing::bridgeIntoBed(bin().path(), "/etc/pdns-z");
    // A fatal failure inside a helper returns only from that helper, so it must be checked here
    // before going on.
    if (HasFatalFailure()) return;
    // A started unit may not be listening yet; polling for up to 20 seconds keeps the first test
    // from racing the server.
    ASSERT_TRUE(a().waitForAPI(std::chrono::seconds(20))) << bed.Diagnose("pdns");
    ASSERT_TRUE(b().waitForAPI(std::chrono::seconds(20))) << bed.Diagnose("pdns-p");
  }

  // A function-local static, so the directory is made on first use and lasts until the process
  // ends. It holds the bridges and pdnsutil.log, which the tests share.
  static kelvra::testing::TempDir& bin() {
    static kelvra::testing::TempDir d;
    return d;
  }
  static dns::pdnsClient a() { return dns::pdnsClient("http://127.0.0.1:953/api/v1/servers/localhost", kKeyA); }
  static dns::pdnsClient b() { return dns::pdnsClient("http://127.0.0.1:8082/api/v1/servers/localhost", kKeyB); }

  // Starts each test as a primary with an empty pdnsutil log, so pdnsutilCalls shows only what
  // that test caused. Messages go into vectors, which lets tests assert that nothing was warned
  // about.
  void SetUp() override {
    writeNode("primary");
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
    ctx.Warn = [this](const std::string& l) { warnings.push_back(l); };
    ::truncate((bin().path() + "/pdnsutil.log").c_str(), 0);
  }

  void writeNode(const std::string& mode) {
    kelvra::testing::WriteFile(paths::Etc() + "/node.yaml",
                               "hostname: node1.example.net\nroles: [dns, web]\nipv4: 198.51.100.7\n");
    kelvra::testing::WriteFile(paths::Etc() + "/dns.yaml",
                               "mode: " + mode + "\nnameservers: [ns1.example.net, ns2.example.net]\n"
                               "soa_contact: hostmaster@example.net\nttl: 600\ndnssec: false\napi_port: 953\n");
    kelvra::testing::WriteFile(paths::Secrets() + "/pdns-api.key", kKeyA);
  }

  state::NodeState node() { return *state::LoadNode(); }
  state::DNSState dnsState() { return *state::LoadDNS(node()); }

  // The answer comes back sorted, so expected strings need not follow the order in which the
  // server returns a set.
  std::string dig(const std::string& server, const std::string& name, const std::string& type) {
    return testing::digSorted(server, name, type);
  }
  // dig's whole answer, for referrals (the NS of a delegation is in the authority section).
  std::string digAll(const std::string& server, const std::string& name, const std::string& type) {
    // Recursion is not requested, so the server answers with what it holds itself, including a
    // referral.
    return Bed::Shared().Exec({"dig", "+norec", "@" + server, name, type}).out;
  }
  // Runs the bed's tool directly instead of through the bridge, so looking at a zone adds no line
  // to pdnsutil.log.
  std::string showZone(const std::string& zone) {
    return Bed::Shared().Exec({"pdnsutil", "--config-dir=/etc/pdns-z", "show-zone", zone}).out;
  }
  std::string pdnsutilCalls() { return kelvra::testing::ReadFile(bin().path() + "/pdnsutil.log"); }

  // The second argument is the mail setting, not DNS, which stays empty unless a test sets it. The
  // fixture writes no account "u1" and no provider in dns.yaml, so provider resolution ends at the
  // powerdns fallback.
  state::Domain site(const std::string& name, const std::string& mail = "") {
    state::Domain d;
    d.Name = name;
    d.Account = "u1";
    d.Mail = mail;
    return d;
  }

  kelvra::testing::ScopedRoot root;
  opreg::Ctx ctx;
  std::vector<std::string> logs, warnings;
};

// Follows a website's zone through its whole life: template, binding, answers over DNS, a repeated
// add, and removal.
TEST_F(ZoneBed, WebsiteZoneFromTheTemplateBoundAndRemoved) {
  state::Domain d = site("shop.test", "local");
  d.DNS = "local";
  ASSERT_TRUE(d.Save());
  autoCreateZoneFor(ctx, node(), d, {}, true);
  EXPECT_TRUE(warnings.empty()) << warnings[0];
  EXPECT_EQ(state::LoadDomain("shop.test")->DNS, "local");
  auto binding = state::LoadDNSZone("shop.test");
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->Provider, "powerdns");
  EXPECT_EQ(binding->Account, "u1");

  EXPECT_EQ(dig("127.0.0.2", "shop.test", "NS"), "ns1.example.net.\nns2.example.net.\n");
  EXPECT_TRUE(dig("127.0.0.2", "shop.test", "SOA").starts_with("ns1.example.net. hostmaster.example.net. "));
  EXPECT_EQ(dig("127.0.0.2", "www.shop.test", "A"), "198.51.100.7\n");
  EXPECT_EQ(dig("127.0.0.2", "shop.test", "MX"), "10 node1.example.net.\n");
  EXPECT_NE(dig("127.0.0.2", "_dmarc.shop.test", "TXT").find("v=DMARC1; p=none"), std::string::npos);

  auto b = providerForZone(ctx, "shop.test");
  ASSERT_TRUE(b);
  auto z = b->provider->GetZone("shop.test");
  ASSERT_TRUE(z) << z.error().Message();
  // DNS answers carry trailing dots, but GetZone drops them from the nameservers.
  EXPECT_EQ(z->Nameservers, (std::vector<std::string>{"ns1.example.net", "ns2.example.net"}));
  EXPECT_EQ(z->Provider, "powerdns");
  auto exported = b->provider->Export("shop.test");
  ASSERT_TRUE(exported);
  // The 600 is the ttl from dns.yaml, and the fields of an export line are separated by tabs.
  EXPECT_NE(exported->find("www.shop.test.\t600\tIN\tA\t198.51.100.7"), std::string::npos) << *exported;
  // No parent held here: the registrar step is logged.
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "delegate at the registrar: shop.test NS ns1.example.net / ns2.example.net"),
            logs.end());

  // A second add leaves the existing zone alone.
  logs.clear();
  autoCreateZoneFor(ctx, node(), d, {}, true);
  // Creating the zone logs at least the registrar step, so silence shows that the second call did
  // no work.
  EXPECT_TRUE(logs.empty());

  removeLocalZone(ctx, node(), "shop.test");
  // Removal has to clear both places: the zone on the server and the binding in the node's state.
  // A binding left behind would still make the name count as hosted here.
  EXPECT_FALSE(a().zoneExists("shop.test"));
  EXPECT_FALSE(state::LoadDNSZone("shop.test"));
  EXPECT_EQ(logs.back(), "DNS zone shop.test removed");
}

// Signs, re-signs, unsigns and signs again with plain NSEC, checking both the reported state and
// the pdnsutil commands that were run.
TEST_F(ZoneBed, SigningThroughTheOldToolForms) {
  EXPECT_EQ(installedPDNS().Major, 4);
  auto b = providerForZone(ctx, "signed.test");
  ASSERT_TRUE(b);
  state::Domain d = site("signed.test");
  auto ns = createZone(ctx, node(), dnsState(), *b->provider, d, {}, {}, false, true);
  ASSERT_TRUE(ns) << ns.error().Message();
  EXPECT_TRUE(warnings.empty()) << warnings[0];
  // The whole log is compared, so order and count are fixed: keys first, then NSEC3, then rectify,
  // which rebuilds the ordering for the chosen scheme. The NSEC3 arguments mean hash algorithm 1,
  // no flags, no extra iterations and no salt.
  EXPECT_EQ(pdnsutilCalls(), "secure-zone signed.test\nset-nsec3 signed.test 1 0 0 -\nrectify-zone signed.test\n");
  auto sec = b->provider->DNSSEC("signed.test");
  ASSERT_TRUE(sec) << sec.error().Message();
  EXPECT_TRUE(sec->Signed);
  EXPECT_EQ(sec->Status, "signed");
  EXPECT_FALSE(sec->Keys.empty());
  ASSERT_FALSE(sec->DS.empty());
  EXPECT_TRUE(sec->DS[0].starts_with("signed.test. IN DS ")) << sec->DS[0];
  // A semicolon would start a trailing comment, which does not belong in a DS handed on for
  // publishing.
  EXPECT_EQ(sec->DS[0].find(';'), std::string::npos);
  EXPECT_NE(showZone("signed.test").find("NSEC3 semantics"), std::string::npos) << showZone("signed.test");

  // Keys already present: signing again runs no command.
  ::truncate((bin().path() + "/pdnsutil.log").c_str(), 0);
  ASSERT_TRUE(b->provider->SetDNSSEC("signed.test", true, true));
  EXPECT_EQ(pdnsutilCalls().find("secure-zone"), std::string::npos) << pdnsutilCalls();

  // The off path returns a state it builds itself, so the next check asks the server whether the
  // keys are really gone.
  auto off = b->provider->SetDNSSEC("signed.test", false, false);
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_EQ(off->Status, "unsigned");
  EXPECT_TRUE(a().cryptokeys("signed.test")->empty());
  // With the keys removed, this signs from scratch, and passing false for nsec3 must leave no
  // NSEC3 setting from the first round.
  auto on = b->provider->SetDNSSEC("signed.test", true, false);
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_TRUE(on->Signed);
  EXPECT_EQ(showZone("signed.test").find("NSEC3 semantics"), std::string::npos);  // plain NSEC

  // An unsigned zone: the same adapter, nothing signs it.
  auto plain = createZone(ctx, node(), dnsState(), *b->provider, site("plain.test"), {}, {}, false, false);
  ASSERT_TRUE(plain);
  auto ps = b->provider->DNSSEC("plain.test");
  ASSERT_TRUE(ps);
  EXPECT_FALSE(ps->Signed);
  ASSERT_TRUE(b->provider->Notify("plain.test"));
}

// Covers the two ways a name can live below a zone held here: as a child zone with its own
// delegation, and as a site whose records go straight into the parent.
TEST_F(ZoneBed, DelegationAndSubdomainSitesInAParentHeldHere) {
  auto b = providerForZone(ctx, "parent.test");
  ASSERT_TRUE(b);
  ASSERT_TRUE(createZone(ctx, node(), dnsState(), *b->provider, site("parent.test"), {}, {}, false, false));
  // createZone is called directly here, so the test stores the binding itself. The server's list
  // names the zone as well, and hostedZones counts it once.
  ASSERT_TRUE(state::DNSZone({.Zone = "parent.test", .Provider = "powerdns"}).Save());

  // A child zone of its own: delegated from the parent on the same server.
  auto del = publishDelegation(ctx, "child.parent.test", {"ns1.example.net", "ns2.example.net"},
                               {"child.parent.test. IN DS 12345 13 2 " + kDigest + " ; ( SHA256 digest )"});
  ASSERT_TRUE(del) << del.error().Message();
  // Two layers are checked: the call succeeded, and the optional is filled, which means a parent
  // zone was found here.
  ASSERT_TRUE(*del);
  EXPECT_EQ((*del)->Parent, "parent.test");
  // A question below the delegation point makes the parent's server answer with the child's NS
  // set. The TTL of 3600 comes from nsSet, not from the node's ttl of 600.
  std::string referral = digAll("127.0.0.2", "www.child.parent.test", "A");
  EXPECT_NE(referral.find("child.parent.test.\t3600\tIN\tNS\tns1.example.net."), std::string::npos) << referral;
  EXPECT_NE(referral.find("child.parent.test.\t3600\tIN\tNS\tns2.example.net."), std::string::npos) << referral;
  // dig prints a long digest in groups: compare the digest without them.
  std::string ds = dig("127.0.0.2", "child.parent.test", "DS");
  // dig prints bare rdata, so the "DS " marker is put in front before normalising.
  EXPECT_EQ(normaliseDS("DS " + ds), "12345 13 2 " + kDigest) << ds;
  auto gone = withdrawDelegation(ctx, "child.parent.test");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, "parent.test");
  EXPECT_EQ(digAll("127.0.0.2", "www.child.parent.test", "A").find("IN\tNS\tns1.example.net."), std::string::npos);
  auto again = withdrawDelegation(ctx, "child.parent.test");
  ASSERT_TRUE(again);
  // With neither NS nor DS left to delete, the result is an empty name and not an error, so a
  // withdrawal can be repeated.
  EXPECT_EQ(*again, "");

  // A subdomain website: its records go into the parent, no zone of its own.
  state::Domain sub = site("blog.parent.test", "local");
  // Saved with DNS empty; the "local" read back further down is therefore written by
  // autoCreateZoneFor.
  ASSERT_TRUE(sub.Save());
  logs.clear();
  autoCreateZoneFor(ctx, node(), sub, {}, true);
  EXPECT_TRUE(warnings.empty()) << warnings[0];
  EXPECT_FALSE(a().zoneExists("blog.parent.test"));
  EXPECT_FALSE(state::LoadDNSZone("blog.parent.test"));
  EXPECT_EQ(state::LoadDomain("blog.parent.test")->DNS, "local");
  EXPECT_EQ(dig("127.0.0.2", "www.blog.parent.test", "A"), "198.51.100.7\n");
  EXPECT_EQ(dig("127.0.0.2", "blog.parent.test", "MX"), "10 node1.example.net.\n");
  EXPECT_EQ(logs.back(), "blog.parent.test resolves from the parent.test zone — no delegation needed");
  // A hand-made record under the site stays when the site goes.
  ASSERT_TRUE(a().patchRRsets("parent.test", {{.Name = "x.blog.parent.test", .Type = "A", .TTL = 60,
                                                .Records = {{"192.0.2.9"}}}}));
  // Only the site's own names may go. Deleting everything that ends in the site's name would also
  // take x.blog.parent.test.
  removeLocalZone(ctx, node(), "blog.parent.test");
  EXPECT_TRUE(warnings.empty()) << warnings[0];
  EXPECT_EQ(dig("127.0.0.2", "blog.parent.test", "A"), "");
  EXPECT_EQ(dig("127.0.0.2", "blog.parent.test", "MX"), "");
  EXPECT_EQ(dig("127.0.0.2", "x.blog.parent.test", "A"), "192.0.2.9\n");
}

// Mail records share names with records the user made, so they must be merged in and taken out
// again without losing the token.
TEST_F(ZoneBed, MailWrittenAndWithdrawnKeepingTheToken) {
  auto b = providerForZone(ctx, "mailz.test");
  ASSERT_TRUE(b);
  state::Domain d = site("mailz.test");
  ASSERT_TRUE(createZone(ctx, node(), dnsState(), *b->provider, d, {}, {}, false, false));
  // Sets up both conflicts: a TXT set at the apex that SPF must join, and a CNAME at the mail
  // name, which cannot coexist with the A record mail needs.
  ASSERT_TRUE(a().patchRRsets("mailz.test", {{.Name = "mailz.test", .Type = "TXT", .TTL = 600,
                                               .Records = {{"\"token=abc\""}}},
                                              {.Name = "mail.mailz.test", .Type = "CNAME", .TTL = 600,
                                               .Records = {{"node1.example.net."}}}}));
  d.Mail = "local";
  base::Error err = applyMailZoneRecords(ctx, node(), d);
  ASSERT_FALSE(err) << err.Message();
  std::string txt = dig("127.0.0.2", "mailz.test", "TXT");
  // Patching replaces a whole set, so finding both strings proves the old TXT value was carried
  // into the new one.
  EXPECT_NE(txt.find("\"token=abc\""), std::string::npos) << txt;
  EXPECT_NE(txt.find("v=spf1"), std::string::npos) << txt;
  EXPECT_EQ(dig("127.0.0.2", "mail.mailz.test", "A"), "198.51.100.7\n");  // the CNAME made way
  EXPECT_EQ(dig("127.0.0.2", "mail.mailz.test", "CNAME"), "");

  d.Mail = "";
  ASSERT_FALSE(applyMailZoneRecords(ctx, node(), d));
  // Exact equality shows that the SPF string left the set and the user's value kept its quoting.
  EXPECT_EQ(dig("127.0.0.2", "mailz.test", "TXT"), "\"token=abc\"\n");
  EXPECT_EQ(dig("127.0.0.2", "mailz.test", "MX"), "");
  EXPECT_EQ(dig("127.0.0.2", "_dmarc.mailz.test", "TXT"), "");
  EXPECT_EQ(dig("127.0.0.2", "mail.mailz.test", "A"), "");
  // Nothing left to withdraw: no write, so the serial stays.
  uint32_t serial = b->provider->GetZone("mailz.test")->Serial;
  ASSERT_FALSE(applyMailZoneRecords(ctx, node(), d));
  // An unchanged serial is the evidence that nothing was written, since a write would raise it and
  // trigger needless transfers.
  EXPECT_EQ(b->provider->GetZone("mailz.test")->Serial, serial);
}

// Changes to a domain's nameservers must reach both the NS set and the SOA, but only when the set
// really differs.
TEST_F(ZoneBed, StructureFollowsTheNameserverSet) {
  auto b = providerForZone(ctx, "struct.test");
  ASSERT_TRUE(b);
  state::Domain d = site("struct.test");
  ASSERT_TRUE(createZone(ctx, node(), dnsState(), *b->provider, d, {}, {}, false, false));
  // Same names in another case and order: nothing is written.
  uint32_t serial = a().getZone("struct.test")->Serial;
  d.Nameservers = {"ns1.example.net", "NS2.EXAMPLE.net"};
  // The return value is an error object, so false means success.
  ASSERT_FALSE(applyZoneStructure(a(), node(), dnsState(), d, {}));
  EXPECT_EQ(static_cast<uint32_t>(a().getZone("struct.test")->Serial), serial);
  // Order counts for the SOA, whose primary is the first name given, ns9. The NS answer below
  // lists ns1 first only because dig's output is sorted.
  d.Nameservers = {"ns9.example.org", "ns1.example.net"};
  ASSERT_FALSE(applyZoneStructure(a(), node(), dnsState(), d, {}));
  EXPECT_EQ(dig("127.0.0.2", "struct.test", "NS"), "ns1.example.net.\nns9.example.org.\n");
  EXPECT_TRUE(dig("127.0.0.2", "struct.test", "SOA").starts_with("ns9.example.org. ")) << dig("127.0.0.2", "struct.test", "SOA");
}

// On a secondary the call must leave no trace: no zone, no binding, no change to the domain and no
// message.
TEST_F(ZoneBed, SecondaryLeavesLocalZonesAlone) {
  writeNode("secondary");
  state::Domain d = site("second.test", "local");
  autoCreateZoneFor(ctx, node(), d, {}, false);
  EXPECT_FALSE(a().zoneExists("second.test"));
  EXPECT_FALSE(state::LoadDNSZone("second.test"));
  // DNS was empty from the start, as "local" above is the mail setting; a value here would mean
  // the site had been marked as served locally.
  EXPECT_EQ(d.DNS, "");
  EXPECT_TRUE(logs.empty() && warnings.empty());
}

// Takes one zone through the states of the parent check: no DS at the parent, a matching one, a
// matching one beside a stale one, unsigned with DS left over, and a parent that cannot be asked.
TEST_F(ZoneBed, ParentCheckAgainstAServedTLD) {
  // The registry of "ptest" on B; its nameserver is named by its address, so
  // the system resolver of this process finds it without a lookup.
  dns::pdnsZone tld;
  tld.Name = "ptest.";
  // Server B only has to answer for this zone, with no secondaries to notify, so Native is enough.
  tld.Kind = "Native";
  tld.RRsets = {{.Name = "ptest.", .Type = "SOA", .TTL = 3600,
                 .Records = {{"127.0.0.3. hostmaster.ptest. 1 10800 3600 604800 3600"}}},
                {.Name = "ptest.", .Type = "NS", .TTL = 3600, .Records = {{"127.0.0.3."}}}};
  (void)b().deleteZone("ptest");
  ASSERT_TRUE(b().createZone(tld));
  // Sends the parent lookups to server B. The child zone itself is created on server A through the
  // provider.
  dns::setResolverForTest("127.0.0.3");

  auto p = providerForZone(ctx, "sec.ptest");
  ASSERT_TRUE(p);
  ASSERT_TRUE(createZone(ctx, node(), dnsState(), *p->provider, site("sec.ptest"), {}, {}, false, true));
  auto ours = p->provider->DNSSEC("sec.ptest");
  ASSERT_TRUE(ours && !ours->DS.empty());
  // Reduces our DS line to its rdata, the form a record's content takes.
  std::string rdata = dns::DSRData(ours->DS[0]);

  // Each call gives the full DS set for the parent and replaces the one before, so a step does not
  // build on records left by the last.
  auto setParentDS = [&](std::vector<std::string> ds) {
    dns::RRSet s{.Name = "sec.ptest.", .Type = "DS", .TTL = 3600};
    for (std::string& d : ds) s.Records.push_back({d});
    if (ds.empty()) s.ChangeType = "DELETE";
    ASSERT_TRUE(b().patchRRsets("ptest", {s}));
  };

  // Passed in mixed case with a trailing dot to show that the name is normalised; the result
  // reports sec.ptest.
  auto c = dnssecCheck(ctx, "SEC.ptest.");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Zone, "sec.ptest");
  EXPECT_EQ(c->Parent, "ptest");
  EXPECT_EQ(c->ParentServers, (std::vector<std::string>{"127.0.0.3"}));
  EXPECT_TRUE(c->Signed);
  EXPECT_TRUE(c->AtParent.empty());
  // Signed but not linked from the parent: resolvers treat the zone as unsigned rather than
  // broken, hence a warning and not an error.
  EXPECT_EQ(c->Status, "warning");
  EXPECT_NE(c->Instructions.find("DS records for the registrar of sec.ptest"), std::string::npos);

  setParentDS({rdata});
  c = dnssecCheck(ctx, "sec.ptest");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Matched);
  EXPECT_EQ(c->Status, "ok");
  EXPECT_EQ(c->AtParent, (std::vector<std::string>{normaliseDS("DS " + rdata)}));

  // The second DS matches no key of the zone. One good DS is enough to validate, so Matched stays
  // true while the other counts as stale.
  setParentDS({rdata, "11111 13 2 AAAABBBBCCCCDDDDEEEEFFFF0000111122223333444455556666777788889999"});
  c = dnssecCheck(ctx, "sec.ptest");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Matched);
  EXPECT_EQ(c->Stale.size(), 1u);
  EXPECT_EQ(c->Status, "warning");
  EXPECT_NE(c->Text().find("status   ok, with a stale DS beside it"), std::string::npos);

  // Unsigning leaves both DS records at the parent. Validating resolvers then expect signatures
  // that no longer exist, so this case is an error and both records are stale.
  ASSERT_TRUE(p->provider->SetDNSSEC("sec.ptest", false, false));
  c = dnssecCheck(ctx, "sec.ptest");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Signed);
  EXPECT_EQ(c->Status, "error");
  EXPECT_EQ(c->Stale.size(), 2u);

  // The parent's nameservers cannot be asked: no answer, and it says so.
  dns::setResolverForTest("127.0.0.9");
  c = dnssecCheck(ctx, "sec.ptest");
  // Called before the asserts, because a failing one leaves the test early and would keep the dead
  // resolver set for later tests.
  dns::setResolverForTest("");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Status, "warning");
  EXPECT_TRUE(c->ParentServers.empty());
  ASSERT_EQ(c->Warnings.size(), 1u);
  EXPECT_TRUE(c->Warnings[0].starts_with("The nameservers of ptest could not be asked")) << c->Warnings[0];
}

// The node's server stopped, and started again at the end whatever happened.
TEST_F(ZoneBed, ZZApiDownIsNotTakenForAMissingZone) {
  auto b = providerForZone(ctx, "down.test");
  ASSERT_TRUE(b);
  ASSERT_TRUE(createZone(ctx, node(), dnsState(), *b->provider, site("down.test"), {}, {}, false, false));
  // Runs on every way out of the test, failed asserts included. It also deletes the zone, since
  // the removal tried below cannot succeed while the server is stopped.
  const kelvra::testing::Undo restarted([] {
    Bed& bed = Bed::Shared();
    EXPECT_EQ(bed.Exec({"systemctl", "start", "pdns"}).status, 0) << bed.Diagnose("pdns");
    EXPECT_TRUE(a().waitForAPI(std::chrono::seconds(20))) << bed.Diagnose("pdns");
    bed.Exec({"pdnsutil", "--config-dir=/etc/pdns-z", "delete-zone", "down.test"});
  });
  ASSERT_EQ(Bed::Shared().Exec({"systemctl", "stop", "pdns"}).status, 0);
  auto exists = b->provider->ZoneExists("down.test");
  ASSERT_TRUE(exists);
  // A false answer with no error, although the zone exists: ZoneExists alone cannot prove that a
  // zone is missing.
  EXPECT_FALSE(*exists);
  removeLocalZone(ctx, node(), "down.test");
  // The removal has to report the failed API call. Silence would suggest that the zone was gone.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("[kelvra] warning: DNS zone not removed: powerdns api: ")) << warnings[0];
  EXPECT_NE(warnings[0].find("is pdns running?"), std::string::npos);
}

}  // namespace
}  // namespace kelvra::zone
