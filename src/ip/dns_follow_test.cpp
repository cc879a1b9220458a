// The SPF text and the DNS follow-up of a site's address, with the zone held
// by an in-memory backend behind the zone layer; and the reverse-name check
// with its resolver files under a private root and its queries answered
// through the query seam.
#include "ip/dns_follow.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "ip/ip_testing.hpp"
#include "ip/ptr.hpp"
#include "opreg/ctx.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::ip {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

state::NodeState Node() {
  state::NodeState n;
  n.Hostname = "web1.example.test";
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
  n.IPs.pop_back();
  EXPECT_EQ(spfFor(n, accounts, &d), "v=spf1 a mx ip4:203.0.113.10 -all");
  n.Mail.RelayClients.resize(1);
  n.Mail.Gateways = {{.ID = "in", .Hosts = {{"mx1.gw.test", 10, {}}, {"web1.example.test", 20, {}}}},
                     {.ID = "out", .Hosts = {{"out.gw.test", 0, {"2001:db8:9::1", "198.51.100.9"}},
                                             {"mx1.gw.test", 0, {"198.51.100.9"}}}}};
  d.Gateway.Inbound = "in";
  d.Gateway.Outbound = "out";
  EXPECT_EQ(spfFor(n, accounts, &d),
            "v=spf1 a mx ip4:203.0.113.10 a:web1.example.test a:mx1.gw.test a:out.gw.test ip6:2001:db8:9::1 "
            "ip4:198.51.100.9 -all");
  EXPECT_EQ(spfFor(n, accounts, nullptr), "v=spf1 a mx a:web1.example.test -all");
  EXPECT_FALSE(nodeOwnedAddress(n, "127.0.0.1"));
  EXPECT_FALSE(nodeOwnedAddress(n, "203.0.113"));
  EXPECT_TRUE(nodeOwnedAddress(n, " 203.0.113.10/24"));
}

dns::RRSet Set(std::string name, std::string type, std::vector<dns::Record> records) {
  return dns::RRSet{.Name = std::move(name), .Type = std::move(type), .TTL = 3600, .Records = std::move(records)};
}

class FollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = zoneLayer();
    zoneLayer() = ZoneLayer{
        .surface = [this]() -> base::Result<std::pair<state::NodeState, state::DNSState>> {
          state::DNSState st;
          st.Mode = mode;
          return std::pair{node, st};
        },
        .holdingZone = [this](const opreg::Ctx*, const state::NodeState&, const state::DNSState&,
                              std::string_view name) { return name.ends_with("example.test") ? holding : ""; },
        .provider = [this](const opreg::Ctx*, std::string_view) -> base::Result<std::unique_ptr<dns::Provider>> {
          return std::unique_ptr<dns::Provider>(std::make_unique<MemoryZone>(mem));
        },
        .rememberZoneID = [](dns::Provider&, std::string_view) {}};
    ctx.Log = [this](const std::string& l) { lines.push_back(l); };
    ctx.Warn = [this](const std::string& l) { lines.push_back("W " + l); };
    site.Name = "shop.example.test";
    site.DNS = "local";
    site.Mail = "local";
    site.IPv4 = "203.0.113.10";
  }
  void TearDown() override { zoneLayer() = saved; }
  bool Sync() { return syncDomainDNSIPs(&ctx, node, accounts, site); }

  ZoneLayer saved;
  state::NodeState node = Node();
  AccountMap accounts;
  state::Domain site;
  std::string mode = "primary", holding = "example.test";
  std::shared_ptr<ZoneState> mem = std::make_shared<ZoneState>();
  std::vector<std::string> lines;
  opreg::Ctx ctx;
};

TEST_F(FollowTest, RewritesWhatPointsHereAndLeavesTheRest) {
  // A subdomain site in its parent's zone.
  mem->zone.RRsets = {
      Set("shop.example.test.", "A", {{"203.0.113.1", false}, {"203.0.113.10", false}}),
      Set("www.shop.example.test.", "A", {{"192.0.2.80", false}}),
      Set("shop.example.test.", "TXT",
          {{"\"v=spf1 a mx ip4:203.0.113.1 -all\"", false}, {"\"google-site-verification=x\"", true}}),
  };
  EXPECT_FALSE(Sync());
  ASSERT_EQ(mem->applied.size(), 1u);
  const auto& changes = mem->applied[0];
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].Name, "shop.example.test.");
  EXPECT_EQ(changes[0].TTL, 3600);
  ASSERT_EQ(changes[0].Records.size(), 1u);
  EXPECT_EQ(changes[0].Records[0].Content, "203.0.113.10");
  EXPECT_EQ(changes[1].Type, "TXT");
  ASSERT_EQ(changes[1].Records.size(), 2u);
  EXPECT_EQ(changes[1].Records[0].Content, "\"v=spf1 a mx ip4:203.0.113.10 ip6:2001:db8::1 -all\"");
  EXPECT_FALSE(changes[1].Records[0].Disabled);
  EXPECT_EQ(changes[1].Records[1].Content, "\"google-site-verification=x\"");
  EXPECT_TRUE(changes[1].Records[1].Disabled);
  EXPECT_EQ(mem->notified, 1);
  EXPECT_THAT(lines, ElementsAre("www.shop.example.test A points somewhere other than this node and was left alone",
                                 "DNS updated on powerdns: shop.example.test A, shop.example.test TXT"));

  // Read back: the apex already holds the address and the SPF text; no AAAA set
  // and no www AAAA set, so nothing is created for IPv6.
  mem->applied.clear();
  lines.clear();
  mem->zone.RRsets[1] = Set("www.shop.example.test.", "A", {{"203.0.113.10", false}});
  EXPECT_TRUE(Sync());
  EXPECT_THAT(mem->applied, IsEmpty());
  EXPECT_THAT(lines, IsEmpty());
}

TEST_F(FollowTest, TheCasesThatWriteNothing) {
  mem->zone.RRsets = {Set("shop.example.test.", "A", {{"203.0.113.1", false}}),
                     Set("shop.example.test.", "TXT", {{"\"v=spf1 include:_spf.example.net -all\"", false}})};
  site.Mail = "remote";
  EXPECT_TRUE(Sync());
  ASSERT_EQ(mem->applied.size(), 1u);
  EXPECT_EQ(mem->applied[0].size(), 1u);  // the A set only: TXT of a site whose mail is elsewhere
  lines.clear();
  site.Mail = "local";
  mem->zone.RRsets.pop_back();
  mem->zone.RRsets.push_back(Set("shop.example.test.", "TXT", {{"\"v=spf1 include:_spf.example.net -all\"", false}}));
  mem->zone.RRsets[0] = Set("shop.example.test.", "A", {{"203.0.113.10", false}});
  mem->applied.clear();
  EXPECT_TRUE(Sync());
  EXPECT_THAT(mem->applied, IsEmpty());  // an SPF record that is not ours stays

  mode = "secondary";
  EXPECT_FALSE(Sync());
  mode = "primary";
  holding = "";
  EXPECT_FALSE(Sync());
  holding = "example.test";
  site.DNS = "";
  EXPECT_FALSE(Sync());
  EXPECT_THAT(lines, IsEmpty());

  site.DNS = "local";
  mem->zone.RRsets[0] = Set("shop.example.test.", "A", {{"203.0.113.1", false}});
  mem->failApply = true;
  EXPECT_FALSE(Sync());
  EXPECT_THAT(lines, ElementsAre("W [kelvra] warning: DNS records for example.test were not updated: refused\n"));
}

TEST(ReverseNames, LookupNames) {
  EXPECT_EQ(reverseLookupName("198.51.100.7"), "7.100.51.198.in-addr.arpa.");
  EXPECT_EQ(reverseLookupName("2001:db8::567:89ab"),
            "b.a.9.8.7.6.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.");
  EXPECT_EQ(reverseLookupName("nope"), "");
}

TEST(ReverseNames, ResolversAndConfirmation) {
  testing::ScopedRoot root;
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
  EXPECT_THAT(nodeResolvers(), ElementsAre("192.0.2.53", "198.51.100.53"));
  EXPECT_EQ(reverseName("198.51.100.7"), "mail.example.test");
  EXPECT_THAT(asked, ElementsAre("192.0.2.53 PTR 7.100.51.198.in-addr.arpa.",
                                 "198.51.100.53 PTR 7.100.51.198.in-addr.arpa.", "198.51.100.53 A gone.example.test",
                                 "198.51.100.53 AAAA gone.example.test", "198.51.100.53 A mail.example.test"));
  // Only loopback resolvers anywhere: the fallback pair, and nothing else.
  testing::WriteFile(paths::At("/etc/resolv.conf"), "nameserver 127.0.0.1\nnameserver ::1\n");
  EXPECT_THAT(nodeResolvers(), ElementsAre("9.9.9.9", "1.1.1.1"));
  asked.clear();
  EXPECT_EQ(reverseName("198.51.100.8"), "");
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
  warnPTR(&ctx, "198.51.100.7", "mail.example.test", nullptr);
  warnPTR(&ctx, "198.51.100.7", "", &web);
  warnPTR(&ctx, "198.51.100.7", "", nullptr);
  EXPECT_THAT(lines, ElementsAre("L 198.51.100.7 has no forward-confirmed reverse name; harmless for a web-only site",
                                 "W [kelvra] warning: 198.51.100.7 has no forward-confirmed reverse name (PTR).\n"
                                 "         outgoing mail from this address will be marked as spam by most receivers.\n"
                                 "         Ask the network's owner to set rDNS, then: kelvctl ip list --refresh\n"));
}

}  // namespace
}  // namespace kelvra::ip
