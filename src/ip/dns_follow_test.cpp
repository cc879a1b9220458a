// The SPF text and the DNS follow-up of a site's address through the zone
// subsystem's own choice of backend, with the zone on the hosted provider's
// stand-in (a hosted DNS provider cannot run here; the bed tests drive the
// local PowerDNS); and the reverse-name check with its resolver files under
// a private root and its queries answered through the query seam.
#include "ip/dns_follow.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/paths.hpp"
#include "ip/ptr.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/dns.hpp"
#include "testsupport/testsupport.hpp"
#include "zone/hosted_testing.hpp"

namespace kelvra::ip {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

state::NodeState Node() {
  state::NodeState n;
  n.Hostname = "web1.example.test";
  n.Roles = {"web"};
  n.IPv4 = "203.0.113.1";
  n.IPs = {{.Address = "203.0.113.1", .Type = "shared", .Primary = true},
           {.Address = "203.0.113.10", .Type = "shared"},
           {.Address = "2001:db8::1", .Type = "shared", .Primary = true}};
  n.IPv6 = "2001:db8::1";
  return n;
}

TEST(SPF, Terms) {
  state::NodeState n = Node();
  AccountMap accounts;
  state::Domain d;
  d.Name = "shop.test";
  d.IPv4 = "203.0.113.10";
  EXPECT_EQ(spfFor(n, accounts, &d), "v=spf1 a mx ip4:203.0.113.10 ip6:2001:db8::1 -all");
  n.IPv6.clear();
  // Removes the IPv6 entry of Node(), so neither the field nor the list still offers an address
  // for an ip6 term.
  n.IPs.pop_back();
  EXPECT_EQ(spfFor(n, accounts, &d), "v=spf1 a mx ip4:203.0.113.10 -all");
  // The node-wide gateway receives the mail of every domain without an
  // inbound connection of its own.
  n.Mail.Gateway = {.Host = "pmg.gw.test"};
  EXPECT_EQ(spfFor(n, accounts, &d), "v=spf1 a mx ip4:203.0.113.10 a:pmg.gw.test -all");
  // Without a site there are no ip4 or ip6 terms, but the node-wide gateway still counts.
  EXPECT_EQ(spfFor(n, accounts, nullptr), "v=spf1 a mx a:pmg.gw.test -all");
  // One relay client is enough to add the node's own Hostname as an a: term; its fields may stay
  // empty.
  n.Mail.RelayClients.resize(1);
  n.Mail.Gateways = {{.ID = "in", .Hosts = {{"mx1.gw.test", 10, {}}, {"web1.example.test", 20, {}}}},
                     {.ID = "out", .Hosts = {{"out.gw.test", 0, {"2001:db8:9::1", "198.51.100.9"}},
                                             {"mx1.gw.test", 0, {"198.51.100.9"}}}}};
  d.Gateway.Inbound = "in";
  d.Gateway.Outbound = "out";
  EXPECT_EQ(spfFor(n, accounts, &d),
            "v=spf1 a mx ip4:203.0.113.10 a:web1.example.test a:mx1.gw.test a:out.gw.test ip6:2001:db8:9::1 "
            "ip4:198.51.100.9 -all");
  n.Mail.Gateway = {};
  EXPECT_EQ(spfFor(n, accounts, nullptr), "v=spf1 a mx a:web1.example.test -all");
  EXPECT_FALSE(nodeOwnedAddress(n, "127.0.0.1"));
  // A leading part of an owned address must not match, so the comparison is of whole addresses.
  EXPECT_FALSE(nodeOwnedAddress(n, "203.0.113"));
  EXPECT_TRUE(nodeOwnedAddress(n, " 203.0.113.10/24"));
}

// A node without the dns role whose zone example.test is on the hosted
// provider's stand-in; the site shop.example.test lives in it.
class FollowTest : public zone::testing::HostedNodeTest {
 protected:
  void SetUp() override {
    HostedNodeTest::SetUp();
    ASSERT_TRUE(node.Save());
    // Both sinks append to one list, with warnings marked "W ", so a test checks the order and the
    // channel of messages together.
    ctx.Log = [this](const std::string& l) { lines.push_back(l); };
    ctx.Warn = [this](const std::string& l) { lines.push_back("W " + l); };
    site.Name = "shop.example.test";
    site.Account = "ada";
    site.DNS = "local";
    site.Mail = "local";
    site.IPv4 = "203.0.113.10";
  }
  bool Sync() { return syncDomainDNSIPs(&ctx, node, accounts, site); }
  // Two A records at node addresses must merge into one, www points elsewhere and must survive,
  // and the SPF text shares its name and type with a verification text whose TTL differs. An empty
  // provider leaves the choice of backend to inheritance.
  dns::testing::FakeCF::FakeZone& Zone(const std::string& provider = "cloudflare") {
    return hosted.boundZone(
        "example.test",
        {R"({"type":"A","name":"shop.example.test","content":"203.0.113.1","ttl":3600})",
         R"({"type":"A","name":"shop.example.test","content":"203.0.113.10","ttl":3600})",
         R"({"type":"A","name":"www.shop.example.test","content":"192.0.2.80","ttl":3600})",
         R"({"type":"TXT","name":"shop.example.test","content":"v=spf1 a mx ip4:203.0.113.1 -all","ttl":3600})",
         R"({"type":"TXT","name":"shop.example.test","content":"google-site-verification=x","ttl":600})"},
        provider);
  }

  state::NodeState node = Node();
  AccountMap accounts;
  state::Domain site;
  std::vector<std::string> lines;
};

TEST_F(FollowTest, RewritesWhatPointsHereOnTheZonesOwnBackend) {
  // Bound to the hosted provider, or inheriting it from the account that
  // owns the zone's domain.
  for (const bool inherited : {false, true}) {
    SCOPED_TRACE(inherited ? "inherited" : "bound");
    if (inherited) {
      // The account carries the provider and the domain ties the zone to the account; inheritance
      // needs both saved before the sync runs.
      ASSERT_TRUE(state::Account({.Username = "ada", .DNSProvider = "cloudflare"}).Save());
      ASSERT_TRUE(state::Domain({.Name = "example.test", .Account = "ada"}).Save());
    }
    // The second pass needs the old records again, since the first one has rewritten them.
    hosted.fake.zones.clear();
    lines.clear();
    auto& z = Zone(inherited ? "" : "cloudflare");
    // The write counter runs on across both passes, so each compares with its own starting value.
    const int before = hosted.writes();
    // False although the records were written: the www record was skipped, and a skipped record
    // denies full success.
    EXPECT_FALSE(Sync());
    // The A and the TXT change go out together as a single write.
    EXPECT_EQ(hosted.writes(), before + 1);
    EXPECT_EQ(hosted.records("shop.example.test", "A"), "3600 203.0.113.10");
    EXPECT_EQ(hosted.records("www.shop.example.test", "A"), "3600 192.0.2.80");
    EXPECT_THAT(hosted.records("shop.example.test", "TXT"),
                ::testing::AllOf(::testing::HasSubstr("3600 v=spf1 a mx ip4:203.0.113.10 ip6:2001:db8::1 -all"),
                                 ::testing::HasSubstr("600 google-site-verification=x")));
    EXPECT_THAT(lines, ElementsAre("www.shop.example.test A points somewhere other than this node and was left alone",
                                   "DNS updated on cloudflare: shop.example.test A, shop.example.test TXT"));
    // The provider's id of the zone is kept in its binding, which keeps
    // whatever it said about the backend.
    auto b = state::LoadDNSZone("example.test");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->ZoneID, z.id);
    EXPECT_EQ(b->Provider, inherited ? "" : "cloudflare");

    // Read back: nothing left to write, and no www record is created.
    std::erase_if(z.records, [](const base::Node& r) { return r.Find("name")->text == "www.shop.example.test"; });
    lines.clear();
    // With www gone nothing is skipped, and records that already match cost no write but still
    // count as success.
    EXPECT_TRUE(Sync());
    EXPECT_EQ(hosted.writes(), before + 1);
    EXPECT_EQ(hosted.records("www.shop.example.test", "A"), "none");
    EXPECT_THAT(lines, IsEmpty());
  }
}

TEST_F(FollowTest, TheCasesThatWriteNothing) {
  auto& z = Zone();
  site.Mail = "remote";
  EXPECT_FALSE(Sync());  // the www record is still elsewhere
  EXPECT_EQ(hosted.records("shop.example.test", "TXT"),
            "3600 v=spf1 a mx ip4:203.0.113.1 -all, 600 google-site-verification=x");
  site.Mail = "local";
  std::erase_if(z.records, [](const base::Node& r) {
    return r.Find("type")->text == "TXT" || r.Find("name")->text == "www.shop.example.test";
  });
  hosted.fake.addRecord(z, R"({"type":"TXT","name":"shop.example.test","content":"v=spf1 include:_spf.example.net -all","ttl":300})");
  const int writes = hosted.writes();
  lines.clear();
  EXPECT_TRUE(Sync());
  EXPECT_EQ(hosted.writes(), writes);  // an SPF record that is not ours stays

  // A name outside the zones gives a quiet false here because the node does have a hosted zone.
  // With no binding at all, the same lookup ends in a warning, as the next test shows.
  site.Name = "shop.example.org";  // no zone here holds it
  EXPECT_FALSE(Sync());
  site.Name = "shop.example.test";
  // A site without DNS handling is turned away without a message, even though its zone is bound.
  site.DNS = "";
  EXPECT_FALSE(Sync());
  EXPECT_THAT(lines, IsEmpty());
  EXPECT_EQ(hosted.writes(), writes);
}

TEST_F(FollowTest, WarningsNameTheSiteOrTheZone) {
  // The trailing dot must not reach the warning, which the first case expects to name
  // shop.example.test. Once a holding zone is found, the warning names the zone instead.
  site.Name = "shop.example.test.";
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string warning;
  } cases[] = {
      {"no dns role and no binding", [] {},
       "DNS records for shop.example.test were not updated: this node has no dns role (kelvctl role add dns) and no "
       "zone on a hosted DNS provider"},
      {"the local server without the dns role", [this] { Zone("powerdns"); },
       "DNS records for example.test were not updated: zone example.test is on provider powerdns, but this node does "
       "not have the dns role"},
      {"the zone gone from the provider",
       [this] {
         Zone();
         // The binding on the node stays while the provider loses the zone, so the failure comes
         // from the provider. Its text is not fixed here, which is why warnings are matched by
         // their beginning.
         hosted.fake.zones.clear();
       },
       "DNS records for example.test were not updated: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)state::RemoveDNSZone("example.test");
    lines.clear();
    c.arrange();
    EXPECT_FALSE(Sync());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("W [kelvra] warning: " + c.warning));
    EXPECT_NE(lines[0].back(), '\n');  // the sink ends the line
  }
}

TEST(ReverseNames, LookupNames) {
  // IPv4 octets are reversed whole. IPv6 is expanded to 32 hex digits first, so 89ab at the end
  // becomes b.a.9.8 at the front, and text that is no address gives an empty name.
  EXPECT_EQ(reverseLookupName("198.51.100.7"), "7.100.51.198.in-addr.arpa.");
  EXPECT_EQ(reverseLookupName("2001:db8::567:89ab"),
            "b.a.9.8.7.6.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.");
  EXPECT_EQ(reverseLookupName("nope"), "");
}

TEST(ReverseNames, ResolversAndConfirmation) {
  testing::ScopedRoot root;
  // The query seam is a global, so it must be put back at the end. The checks in between are
  // EXPECTs, which do not leave the test early and skip that.
  auto saved = recurse;
  std::vector<std::string> asked;
  recurse = [&](std::string_view server, std::string_view name, std::string_view type) {
    asked.push_back(std::string(server) + " " + std::string(type) + " " + std::string(name));
    std::vector<Answer> out;
    if (server == "192.0.2.53") return out;  // REFUSED or silent: no records
    if (type == "PTR" && name == "7.100.51.198.in-addr.arpa.")
      out = {{"CNAME", "x."}, {"PTR", "gone.example.test."}, {"PTR", "mail.example.test."}};
    if (type == "A" && name == "mail.example.test") out = {{"A", "198.51.100.7"}};
    if (type == "A" && name == "gone.example.test") out = {{"A", "198.51.100.8"}};
    return out;
  };
  testing::WriteFile(paths::At("/run/systemd/resolve/resolv.conf"), "# stub\nnameserver 127.0.0.53\n");
  testing::WriteFile(paths::At("/etc/resolv.conf"),
                     "nameserver 127.0.0.1\nnameserver ::1\nnameserver 192.0.2.53\nnameserver   198.51.100.53 x\n"
                     "nameserverx 10.0.0.1\nnameserver\n");
  // The stub file holds just a loopback address, so the list comes from /etc/resolv.conf. Loopback
  // entries, the misspelled keyword and the line without an address drop out, and text after an
  // address is ignored.
  EXPECT_THAT(nodeResolvers(), ElementsAre("192.0.2.53", "198.51.100.53"));
  EXPECT_EQ(reverseName("198.51.100.7"), "mail.example.test");
  // The silent server is asked once and passed over; the server that answered the PTR query also
  // gets the forward ones. gone.example.test is tried as A and then AAAA, while mail.example.test
  // is confirmed by its A record, so no AAAA query follows.
  EXPECT_THAT(asked, ElementsAre("192.0.2.53 PTR 7.100.51.198.in-addr.arpa.",
                                 "198.51.100.53 PTR 7.100.51.198.in-addr.arpa.", "198.51.100.53 A gone.example.test",
                                 "198.51.100.53 AAAA gone.example.test", "198.51.100.53 A mail.example.test"));
  // Only loopback resolvers anywhere: the fallback pair, and nothing else.
  testing::WriteFile(paths::At("/etc/resolv.conf"), "nameserver 127.0.0.1\nnameserver ::1\n");
  EXPECT_THAT(nodeResolvers(), ElementsAre("9.9.9.9", "1.1.1.1"));
  asked.clear();
  EXPECT_EQ(reverseName("198.51.100.8"), "");
  // Without a PTR name there is nothing to confirm, so both servers get the PTR query and no
  // forward query is sent.
  EXPECT_THAT(asked, ElementsAre("9.9.9.9 PTR 8.100.51.198.in-addr.arpa.", "1.1.1.1 PTR 8.100.51.198.in-addr.arpa."));
  recurse = saved;
}

TEST(ReverseNames, Warning) {
  std::vector<std::string> lines;
  opreg::Ctx ctx;
  ctx.Log = [&](const std::string& l) { lines.push_back("L " + l); };
  ctx.Warn = [&](const std::string& l) { lines.push_back("W " + l); };
  state::Domain web;
  web.Mail = "remote";
  // A confirmed name produces no message at all.
  warnPTR(&ctx, "198.51.100.7", "mail.example.test", nullptr);
  warnPTR(&ctx, "198.51.100.7", "", &web);
  // A null site is treated as one that may send mail, so it gets the full warning, whereas the
  // site with remote mail gets a mild log line.
  warnPTR(&ctx, "198.51.100.7", "", nullptr);
  EXPECT_THAT(lines, ElementsAre("L 198.51.100.7 has no forward-confirmed reverse name; harmless for a web-only site",
                                 "W [kelvra] warning: 198.51.100.7 has no forward-confirmed reverse name (PTR).\n"
                                 "         outgoing mail from this address will be marked as spam by most receivers.\n"
                                 "         Ask the network's owner to set rDNS, then: kelvctl ip list --refresh\n"));
}

}  // namespace
}  // namespace kelvra::ip
