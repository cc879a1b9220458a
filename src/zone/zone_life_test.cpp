/*
 * Checks how zones are created, bound and edited, with a backend kept in memory in place of a real
 * DNS service. The comparison, nameserver and text functions take plain values, so they run
 * without the fixture, the first and third of them from tables of cases. The fixture tests pass a
 * MemoryProvider to the code and then look at the zones it holds, the sets it was sent, the NOTIFY
 * calls and the collected log and warning lines. These pile up within a test, so later
 * expectations count on the calls made before them.
 */
#include "zone/zone_life.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/ascii.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"
#include "zone/nameservers.hpp"
#include "zone/provider.hpp"
#include "zone/zone_testing.hpp"

namespace kelvra::zone {
namespace {

using testing::failureCode;

// A backend in memory: the rrsets of each zone, and every write.
class MemoryProvider : public dns::Provider {
 public:
  // Not constant, because bindZone picks the credential by provider name and its test switches
  // between "powerdns" and "cloudflare".
  std::string name = "memory";
  // With apex set, the backend reports that it manages the apex and CreateZone hands back
  // nameservers of its own.
  bool apex = false, notifies = true;
  // Keyed by the name exactly as passed, with no folding of case or trailing dot: "parent.test"
  // and "parent.test." would be two zones.
  std::map<std::string, dns::Zone> zones;
  // One entry for each Apply call, even an empty one, so its size shows whether a write took
  // place. CreateZone adds nothing here.
  std::vector<std::vector<dns::RRSet>> applied;
  std::vector<std::string> notified;

  base::Result<void> Apply(std::string_view zone, const std::vector<dns::RRSet>& sets) override {
    applied.push_back(sets);
    // An unknown zone is created empty here instead of failing, unlike in GetZone.
    dns::Zone& z = zones[std::string(zone)];
    for (const dns::RRSet& s : sets) {
      // A set replaces the stored one of the same name and type as a whole. Names match whatever
      // their case or final dot, since test and code may spell them differently; types must match
      // exactly.
      std::erase_if(z.RRsets, [&](const dns::RRSet& o) {
        return base::ascii::EqualFold(dns::FQDN(o.Name), dns::FQDN(s.Name)) && o.Type == s.Type;
      });
      // A set marked deleted has done its work with the erase above. Storing it would leave a
      // removed name in the zone.
      if (!s.Deleted()) z.RRsets.push_back(s);
    }
    return base::Ok();
  }
  base::Result<dns::Zone> CreateZone(const dns::NewZone& n) override {
    dns::Zone z{.Name = n.Name, .Provider = name, .RRsets = n.RRsets};
    if (apex) z.Nameservers = {"ada.ns.hosted.example", "bob.ns.hosted.example"};
    zones[n.Name] = z;
    return z;
  }
  base::Result<dns::DNSSECState> DNSSEC(std::string_view) override { return dns::DNSSECState{}; }
  base::Result<void> DeleteZone(std::string_view zone) override {
    zones.erase(std::string(zone));
    return base::Ok();
  }
  base::Result<std::string> Export(std::string_view) override { return std::string(); }
  // Returns a copy, so a caller changes the stored zone only through Apply. An unknown zone is an
  // error, not an empty result.
  base::Result<dns::Zone> GetZone(std::string_view zone) override {
    auto it = zones.find(std::string(zone));
    if (it == zones.end()) return base::Fail(base::Errorf("no zone %s", zone));
    return it->second;
  }
  base::Result<std::vector<dns::Zone>> ListZones() override { return std::vector<dns::Zone>{}; }
  bool ManagesApex() const override { return apex; }
  std::string Name() const override { return name; }
  base::Result<void> Notify(std::string_view zone) override {
    notified.emplace_back(zone);
    return base::Ok();
  }
  base::Result<dns::DNSSECState> SetDNSSEC(std::string_view, bool, bool) override { return dns::DNSSECState{}; }
  bool SupportsNotify() const override { return notifies; }
  bool SupportsProxied() const override { return false; }
  base::Result<bool> ZoneExists(std::string_view zone) override { return zones.count(std::string(zone)) > 0; }
};

// The first row differs in order, case and disabled flag and is still the same. The second has two
// records on each side, and each left one occurs on the right, so only counting the copies of "a."
// (2 against 1) tells them apart.
TEST(SameRecords, Cases) {
  using R = std::vector<dns::Record>;
  struct {
    R a, b;
    bool same;
  } cases[] = {
      {{{"NS1.example.net."}, {"ns2.example.net."}}, {{"ns2.example.net.", true}, {"ns1.example.net."}}, true},
      {{{"a."}, {"a."}}, {{"a."}, {"b."}}, false},
      {{{"a."}}, {{"a."}, {"a."}}, false},
      {{}, {}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(sameRecords(c.a, c.b), c.same);
}

// Account u1 has no set of its own, so b.test takes that of its owner r1. Account u2 has no owner,
// which ends the chain and leaves the node's set.
TEST(NameserverSet, DomainThenChainThenNode) {
  account::AccountTable accounts;
  accounts["u1"].Owner = "r1";
  accounts["r1"].Nameservers = {"ns1.reseller.example", "ns2.reseller.example"};
  accounts["u2"].Owner = "";
  state::DNSState st;
  st.Nameservers = {"ns1.node.example"};
  state::Domain own{.Name = "a.test", .Account = "u1", .Nameservers = {"ns.own.example"}};
  state::Domain viaReseller{.Name = "b.test", .Account = "u1"};
  state::Domain plain{.Name = "c.test", .Account = "u2"};
  EXPECT_EQ(nameserverSet(own, accounts, st), own.Nameservers);
  EXPECT_EQ(nameserverSet(viaReseller, accounts, st), accounts["r1"].Nameservers);
  EXPECT_EQ(nameserverSet(plain, accounts, st), st.Nameservers);
}

// Commas and spaces separate names, while a tab does not and shows up escaped in the message. One
// final dot is dropped, so "ns1.example.net.." is refused with one dot left. Duplicates are kept,
// and the message names only the first bad entry. The long name has 4+62+1+62+1+62+1+58+4 = 255
// characters, two past the limit.
TEST(ParseNameservers, SplittingAndPattern) {
  using V = std::vector<std::string>;
  // A name past DNS's 253 octets, each label within its 63.
  const std::string long_name = "ns1." + std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') +
                                "." + std::string(58, 'd') + ".net";
  struct {
    std::string in;
    V want;
    std::string err;
  } cases[] = {
      {"NS1.Example.NET. ns2.example.net", {"ns1.example.net", "ns2.example.net"}, ""},
      {"ns1.example.net,ns2.example.net", {"ns1.example.net", "ns2.example.net"}, ""},
      {"ns1.example.net , ns2.example.net", {"ns1.example.net", "ns2.example.net"}, ""},
      {"ns1.example.net ns1.example.net", {"ns1.example.net", "ns1.example.net"}, ""},
      {", ,", {}, "parameter_required"},
      {"ns1.example.net..", {}, "invalid nameserver \"ns1.example.net.\""},
      {"localhost", {}, "invalid nameserver \"localhost\""},
      {"ns_1.example.net ns2", {}, "invalid nameserver \"ns_1.example.net\""},
      {"ns1.example.n3t", {}, "invalid nameserver \"ns1.example.n3t\""},
      {"ns1.example.net\tns2.example.net", {}, "invalid nameserver \"ns1.example.net\\tns2.example.net\""},
      // The one domain pattern the node hosts sites by: an A-label at the top.
      {"ns1.example.xn--p1ai ns2.xn--mnchen-3ya.xn--p1ai", {"ns1.example.xn--p1ai", "ns2.xn--mnchen-3ya.xn--p1ai"}, ""},
      {"ns1.example.xn--a", {}, "invalid nameserver \"ns1.example.xn--a\""},
      {long_name, {}, "invalid nameserver \"" + long_name + "\""},
  };
  // The err column picks the check: empty expects the parsed list, "parameter_required" only that
  // code, and other text the exact message under the code invalid_parameter.
  for (const auto& c : cases) {
    auto r = parseNameservers(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else if (c.err == "parameter_required") {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(failureCode(r.error()), "parameter_required");
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(failureCode(r.error()), "invalid_parameter");
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// The entry with an empty account name is the node, and a missing set prints as "(none set)".
// Account names fill 12 columns plus a space: "reseller1" (9) is followed by four spaces, while
// the 17 letters of "averyverylongname" push the column out instead of being cut.
TEST(NameserverListText, NodeFirstThenAccounts) {
  DNSNameserverList l;
  l.push_back({"", std::nullopt});
  l.push_back({"reseller1", std::vector<std::string>{"ns1.r.example", "ns2.r.example"}});
  l.push_back({"averyverylongname", std::vector<std::string>{"ns.x.example"}});
  EXPECT_EQ(l.Text(),
            "node          (none set)\n"
            "account reseller1    ns1.r.example, ns2.r.example\n"
            "account averyverylongname ns.x.example");
}

// The node has an IPv4 address only and no nameserver set. The tests below rely on both: address
// records come out as A sets alone, and createZone finds no nameservers unless the backend brings
// them.
class ZoneLife : public ::testing::Test {
 protected:
  void SetUp() override {
    node.Hostname = "node1.example.net";
    node.IPv4 = "198.51.100.7";
    st.Mode = "primary";
    st.SOAContact = "hostmaster.example.net";
    // Both callbacks capture this and append to the fixture's vectors, so lines from several calls
    // in one test stay in order.
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
    ctx.Warn = [this](const std::string& l) { warnings.push_back(l); };
  }
  kelvra::testing::ScopedRoot root;
  state::NodeState node;
  state::DNSState st;
  MemoryProvider p;
  opreg::Ctx ctx;
  std::vector<std::string> logs, warnings;
};

// Both calls take the same input, and only the apex flag changes between them. The refused call
// must leave neither a zone nor a log line; otherwise logs.front() would not be the creation
// message of the second call.
TEST_F(ZoneLife, CreateZoneNeedsNameserversUnlessTheBackendOwnsTheApex) {
  state::Domain d{.Name = "shop.test", .Account = "u1"};
  auto refused = createZone(ctx, node, st, p, d, {}, {}, false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(failureCode(refused.error()), "no_nameservers");
  EXPECT_TRUE(refused.error().Message().starts_with("no nameservers configured — run: kelvctl dns nameserver set "));
  EXPECT_TRUE(p.zones.empty());

  p.apex = true;
  auto ns = createZone(ctx, node, st, p, d, {}, {}, false, false);
  ASSERT_TRUE(ns) << ns.error().Message();
  EXPECT_EQ(*ns, (std::vector<std::string>{"ada.ns.hosted.example", "bob.ns.hosted.example"}));
  EXPECT_EQ(logs.back(), "memory serves shop.test from ada.ns.hosted.example bob.ns.hosted.example");
  EXPECT_TRUE(logs.front().starts_with("zone shop.test created on memory (3 rrsets, serial ")) << logs.front();
}

// PowerDNS drops the credential of the old binding. For a hosted provider a given credential wins,
// then that of the old binding, then "default". The creation time of an old binding is kept;
// without one a new 20-character time is written.
TEST_F(ZoneLife, BindZoneCredentials) {
  kelvra::testing::WriteFile(paths::Etc() + "/node.yaml", "hostname: node1.example.net\nroles: [dns]\n");
  p.name = "powerdns";
  state::DNSZone old{.Zone = "a.test", .Provider = "cloudflare", .Credential = "left", .CreatedAt = "then"};
  bindZone(ctx, p, &old, "a.test", "", "");
  auto b = state::LoadDNSZone("a.test");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Provider, "powerdns");
  EXPECT_EQ(b->Credential, "");
  EXPECT_EQ(b->CreatedAt, "then");

  p.name = "cloudflare";
  bindZone(ctx, p, &old, "a.test", "u1", "");
  EXPECT_EQ(state::LoadDNSZone("a.test")->Credential, "left");
  EXPECT_EQ(state::LoadDNSZone("a.test")->Account, "u1");
  bindZone(ctx, p, nullptr, "b.test", "", "");
  b = state::LoadDNSZone("b.test");
  EXPECT_EQ(b->Credential, "default");
  EXPECT_EQ(b->CreatedAt.size(), 20u);
  bindZone(ctx, p, nullptr, "c.test", "", "given");
  EXPECT_EQ(state::LoadDNSZone("c.test")->Credential, "given");
  // bindZone returns nothing and turns a failed save into a warning, so an empty list is the proof
  // that the saves worked.
  EXPECT_TRUE(warnings.empty());
}

TEST_F(ZoneLife, SubdomainRecordsWrittenAndRemoved) {
  state::Domain d{.Name = "blog.parent.test", .Account = "u1"};
  // A TTL of 0 means none is set; the written sets are expected to carry 3600 instead.
  st.TTL = 0;
  p.zones["parent.test"] = {.Name = "parent.test"};
  ASSERT_FALSE(addSubdomainRecords(ctx, node, st, p, d, "parent.test"));
  ASSERT_EQ(p.applied.size(), 1u);
  ASSERT_EQ(p.applied[0].size(), 2u);  // apex and www, IPv4 only
  EXPECT_EQ(p.applied[0][1].Name, "www.blog.parent.test.");
  EXPECT_EQ(p.applied[0][1].TTL, 3600);
  EXPECT_EQ(logs.back(), "DNS: blog.parent.test added to the parent.test zone (2 rrsets)");
  EXPECT_EQ(p.notified, (std::vector<std::string>{"parent.test"}));

  // Nothing to write: no call, no line, no NOTIFY.
  node.IPv4.clear();
  // Cleared so that a line from the earlier add cannot be taken for one from this call.
  logs.clear();
  ASSERT_FALSE(addSubdomainRecords(ctx, node, st, p, d, "parent.test"));
  EXPECT_EQ(p.applied.size(), 1u);
  EXPECT_TRUE(logs.empty());

  // Removal must take the site's mail name too, but leave other.blog.parent.test, which only
  // happens to lie below the site.
  p.zones["parent.test"].RRsets.push_back({.Name = "mail.blog.parent.test.", .Type = "CNAME"});
  p.zones["parent.test"].RRsets.push_back({.Name = "other.blog.parent.test.", .Type = "A"});
  p.notifies = false;
  ASSERT_FALSE(removeSubdomainRecords(ctx, p, "blog.parent.test", "parent.test"));
  ASSERT_EQ(p.applied.size(), 2u);
  std::vector<std::string> removed;
  for (const dns::RRSet& s : p.applied[1]) removed.push_back(s.Name + " " + s.Type + " " + s.ChangeType);
  EXPECT_EQ(removed, (std::vector<std::string>{"blog.parent.test. A DELETE", "www.blog.parent.test. A DELETE",
                                               "mail.blog.parent.test. CNAME DELETE"}));
  // Still the one NOTIFY from the first add: the backend no longer supports it, so the removal
  // must not send one.
  EXPECT_EQ(p.notified.size(), 1u);
  ASSERT_EQ(p.zones["parent.test"].RRsets.size(), 1u);
  // A second removal finds nothing and writes nothing.
  ASSERT_FALSE(removeSubdomainRecords(ctx, p, "blog.parent.test", "parent.test"));
  EXPECT_EQ(p.applied.size(), 2u);
}

}  // namespace
}  // namespace kelvra::zone
