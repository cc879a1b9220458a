/*
 * Calls the zone operations directly, without the registry, and checks their results, messages and
 * the state they leave behind. Two plain tests cover the text forms. The others share a fixture
 * with a private configuration root and a fake hosted provider: they write node, account and
 * website records, call an operation, then look at the saved records, the logs and warnings, and
 * the requests the fake received. The fixture's node has no dns role, so a test first binds some
 * zone to the hosted provider where the operations would otherwise refuse to run.
 */
#include "zone/zone_ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/paths.hpp"
#include "dns/cffake_testing.hpp"
#include "dns/cloudflare.hpp"
#include "dns/credentials.hpp"
#include "dns/replication.hpp"
#include "opreg/failure.hpp"
#include "state/domain.hpp"
#include "testsupport/testsupport.hpp"
#include "zone/hosted_testing.hpp"
#include "zone/provider.hpp"
#include "zone/register.hpp"
#include "zone/zone_testing.hpp"
#include "zone/record_views.hpp"

namespace kelvra::zone {
namespace {

using testing::failureCode;
using testing::failureField;

TEST(RecordViews, SortedRowsAndTheirTable) {
  std::vector<dns::RRSet> sets = {
      {.Name = "example.com.", .Type = "MX", .TTL = 300, .Records = {{"10 mail.example.com.", false}}},
      {.Name = "example.com.", .Type = "A", .TTL = 300, .Records = {{"192.0.2.9", false}, {"192.0.2.1", true}}},
      // Sorts before the apex: names compare as whole absolute strings.
      {.Name = "a.example.com.", .Type = "CNAME", .TTL = 60, .Records = {{"example.com.", false}}},
      {.Name = "www.example.com.", .Type = "A", .TTL = 1, .Records = {{"192.0.2.3", true}}, .Proxied = true},
      {.Name = "empty.example.com.", .Type = "TXT", .TTL = 60},
  };
  // recordViews sorts the vector it is given, so the caller's own order is lost; the check on
  // sets[0] pins that. The five sets become five rows: the A set yields two, and the set without
  // records yields none.
  DNSRecordList rows = recordViews(sets);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(sets[0].Name, "a.example.com.");
  EXPECT_EQ(rows[0].Name, "a.example.com");
  EXPECT_EQ(rows[1].Content, "192.0.2.9");  // stored order inside a set
  EXPECT_EQ(rows[2].Content, "192.0.2.1");
  EXPECT_TRUE(rows[2].Disabled);
  EXPECT_EQ(rows[3].Type, "MX");
  EXPECT_TRUE(rows[4].Proxied);
  EXPECT_EQ(rows.Text(),
            "NAME                                     TTL      TYPE     CONTENT\n"
            "a.example.com                            60       CNAME    example.com.\n"
            "example.com                              300      A        192.0.2.9\n"
            "example.com                              300      A        192.0.2.1 (disabled)\n"
            "example.com                              300      MX       10 mail.example.com.\n"
            "www.example.com                          1        A        192.0.2.3 (disabled) (proxied)");
  // The header stands alone, without a newline at the end.
  EXPECT_EQ(DNSRecordList{}.Text(), "NAME                                     TTL      TYPE     CONTENT");
}

TEST(ZoneTexts, ListDetailExportCreated) {
  EXPECT_EQ(DNSZoneList{}.Text(), "no zones");
  DNSZoneList list;
  list.push_back({"example.com", "powerdns", "Master", 2026010101, true, "alice"});
  // A hosted zone has no serial to show. Its empty account leaves the padding of the column before
  // it, so the row ends in blanks.
  list.push_back({"hosted.test", "cloudflare", "hosted", 0, false, ""});
  EXPECT_EQ(list.Text(),
            "ZONE                                 PROVIDER    KIND       SERIAL       DNSSEC   ACCOUNT\n"
            "example.com                          powerdns    Master     2026010101   signed   alice\n"
            "hosted.test                          cloudflare  hosted     -            -        ");

  // Catalog, Nameservers and Records are left empty to show what the text puts in their place.
  DNSZoneDetail d{.Zone = "example.com", .Provider = "powerdns", .Kind = "Native", .Serial = 7};
  EXPECT_EQ(d.Text(),
            "zone     example.com\nprovider powerdns\nkind     Native\nserial   7\ndnssec   false\ncatalog  -\n"
            "ns       -\n\nNAME                                     TTL      TYPE     CONTENT");
  d.Catalog = "catalog.invalid";
  d.Nameservers = {"ns1.example.net", "ns2.example.net"};
  d.DNSSEC = true;
  EXPECT_NE(d.Text().find("dnssec   true\ncatalog  catalog.invalid\nns       ns1.example.net, ns2.example.net\n"),
            std::string::npos);

  // Both newlines at the end go; the one between the lines stays.
  EXPECT_EQ((DNSZoneExport{"example.com", "a\nb\n\n"}.Text()), "a\nb");
  // Three states in turn: signed without a DS, signed with one, and a DS on an unsigned zone. Only
  // the middle one prints the registrar block.
  DNSZoneCreated c{.Zone = "example.com", .Signed = true};
  EXPECT_EQ(c.Text(), "");
  c.DS = {"example.com. IN DS 1 13 2 AB"};
  EXPECT_NE(c.Text().find("example.com. IN DS 1 13 2 AB"), std::string::npos);
  c.Signed = false;
  EXPECT_EQ(c.Text(), "");
}

// A node whose zones are at the hosted provider: the real client over the
// in-process provider stand-in, in a private root.
class HostedZones : public testing::HostedNodeTest {
 protected:
  void SetUp() override {
    // The base class comes first, since node() writes below paths::Etc().
    HostedNodeTest::SetUp();
    // With the web role alone the local DNS server is out of reach, so only zones bound to the
    // hosted provider can be worked on.
    node("[web]", "primary");
  }

  // Can be called again within a test to change the role or mode. The two primary addresses let a
  // test check that both are quoted in the refusal.
  void node(const std::string& roles, const std::string& mode) {
    kelvra::testing::WriteFile(paths::Etc() + "/node.yaml",
                               "hostname: node1.example.net\nroles: " + roles + "\nipv4: 198.51.100.7\n");
    kelvra::testing::WriteFile(paths::Etc() + "/dns.yaml",
                               "mode: " + mode + "\nprimaries:\n  - host: ns1.primary.test\n    ips: [192.0.2.1, "
                               "192.0.2.2]\nnameservers: [ns1.example.net]\ndnssec: false\n");
  }
  // Writes only the binding record. Nothing is created at the fake provider, and no ZoneID is
  // stored. The ASSERT returns from this helper alone, so the test goes on after a failed save.
  void bind(const std::string& zone, const std::string& provider, const std::string& cred = "") {
    ASSERT_TRUE(state::DNSZone({.Zone = zone, .Provider = provider, .Credential = cred, .Account = "alice"}).Save());
  }
  // Looks for a whole line, not a part of one.
  bool has(const std::string& line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }
};

// Six operations, one answer: with neither the dns role nor a hosted binding, the refusal comes
// before parameters or zone records matter. Even the comparison with an explicit server stops
// there.
TEST_F(HostedZones, NeitherRoleNorBindingIsRefusedEverywhere) {
  EXPECT_EQ(failureCode(dnsZoneList(ctx, {}).error()), "role_required");
  EXPECT_EQ(failureCode(dnsZoneShow(ctx, {"example.com"}).error()), "role_required");
  EXPECT_EQ(failureCode(dnsZoneExport(ctx, {"example.com"}).error()), "role_required");
  EXPECT_EQ(failureCode(dnsZoneDiff(ctx, {"example.com", "192.0.2.53"}).error()), "role_required");
  EXPECT_EQ(failureCode(dnsZoneAdd(ctx, {.Domain = "example.com"}).error()), "role_required");
  EXPECT_EQ(failureCode(dnsZoneRemove(ctx, {"example.com"}).error()), "role_required");
}

// Bound out of order to show that the list is sorted. local.test is left out because its backend
// is the local server, which this node does not run.
TEST_F(HostedZones, ListShowsOnlyHostedBindingsWithoutTheRole) {
  bind("zeta.test", "cloudflare");
  bind("alpha.test", "cloudflare");
  bind("local.test", "powerdns");
  auto list = dnsZoneList(ctx, {});
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Zone, "alpha.test");
  EXPECT_EQ((*list)[0].Kind, "hosted");
  EXPECT_EQ((*list)[0].Account, "alice");
  EXPECT_EQ((*list)[1].Zone, "zeta.test");
  EXPECT_TRUE(fake.requests.empty());  // the provider is not asked
  // A zone of this node that resolves to the local server needs the role.
  auto show = dnsZoneShow(ctx, {"local.test"});
  ASSERT_FALSE(show);
  EXPECT_EQ(failureCode(show.error()), "role_required");
}

TEST_F(HostedZones, AdoptShowExportDetachAndPurge) {
  // No credential is named in the add below, so the one called "default" is taken, and its name is
  // saved in the binding.
  ASSERT_TRUE(dns::Store().Put("default", "cloudflare", "tok", "", "", ""));
  auto& z = fake.addZone("hosted.test");
  fake.addRecord(z, R"({"type":"A","name":"www.hosted.test","content":"192.0.2.1","ttl":300,"proxied":true})");
  fake.addRecord(z, R"({"type":"MX","name":"hosted.test","content":"mx.hosted.test","priority":10,"ttl":300})");
  // A website of the same name lets the test follow the DNS mark and the nameservers as add sets
  // them and remove clears them.
  state::Domain site{.Name = "hosted.test", .Account = "alice"};
  ASSERT_TRUE(site.Save());
  bind("other.test", "cloudflare");  // the node serves something hosted, so the surface passes

  // Mixed case, a final dot and a blank list entry, all of which the operation has to normalise
  // itself on a direct call.
  auto made = dnsZoneAdd(ctx, {.Domain = "Hosted.Test.", .NS = "ns1.x.test, ,ns2.x.test", .Provider = "cloudflare"});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Zone, "hosted.test");
  EXPECT_EQ(made->Provider, "cloudflare");
  // The A and the MX set already at the provider. They are adopted where they stand, not written
  // again.
  EXPECT_EQ(made->Imported, 2);
  EXPECT_FALSE(made->Signed);
  EXPECT_TRUE(has("adopting the existing hosted.test zone at cloudflare (2 rrsets)")) << logs.front();
  EXPECT_TRUE(has("hosted.test is not signed — enable it per domain once the registrar can take a DS: kelvctl dns "
                  "dnssec enable hosted.test"));
  // The advice to verify before switching the delegation belongs to an import; an adopted zone is
  // already where it is served.
  EXPECT_FALSE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) { return l.starts_with("verify"); }));
  auto d = state::LoadDomain("hosted.test");
  EXPECT_EQ(d->DNS, "local");
  EXPECT_EQ(d->Nameservers, (std::vector<std::string>{"ns1.x.test", "ns2.x.test"}));
  auto b = state::LoadDNSZone("hosted.test");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Provider, "cloudflare");
  EXPECT_EQ(b->Credential, "default");
  // The binding keeps the provider's own id of the zone, not just its name.
  EXPECT_EQ(b->ZoneID, z.id);

  // The import file does not exist, but the error must be about the zone. The name is checked
  // before any import is read.
  auto again = dnsZoneAdd(ctx, {.Domain = "hosted.test", .ImportFile = "/nonexistent"});
  ASSERT_FALSE(again);
  EXPECT_EQ(failureCode(again.error()), "zone_exists");
  EXPECT_EQ(failureField(again.error()), "domain");
  EXPECT_EQ(again.error().Message(),
            "zone hosted.test is already managed here on cloudflare (kelvctl dns zone show hosted.test)");

  auto show = dnsZoneShow(ctx, {"hosted.test"});
  ASSERT_TRUE(show) << show.error().Message();
  EXPECT_EQ(show->Provider, "cloudflare");
  ASSERT_FALSE(show->Records.empty());
  auto www = std::find_if(show->Records.begin(), show->Records.end(),
                          [](const DNSRecordView& r) { return r.Name == "www.hosted.test"; });
  ASSERT_NE(www, show->Records.end());
  EXPECT_TRUE(www->Proxied);
  auto exported = dnsZoneExport(ctx, {"hosted.test."});
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->Zone, "hosted.test");
  // Body is handed on exactly as the provider returned it, final newline included; only Text()
  // trims.
  EXPECT_EQ(exported->Body, "; zone file of hosted.test\n");

  logs.clear();
  // Without purge the local side is undone: the binding goes and the website's DNS mark is
  // cleared. The check on fake.zones shows that the provider still has the zone.
  auto detached = dnsZoneRemove(ctx, {"hosted.test"});
  ASSERT_TRUE(detached) << detached.error().Message();
  EXPECT_EQ(detached->Zone, "hosted.test");
  EXPECT_EQ(detached->Provider, "cloudflare");
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "zone hosted.test detached from this node — it stays in the cloudflare account",
                      "delete it there as well with: kelvctl dns zone remove hosted.test --purge"}));
  EXPECT_FALSE(state::LoadDNSZone("hosted.test"));
  EXPECT_EQ(state::LoadDomain("hosted.test")->DNS, "");
  EXPECT_EQ(fake.zones.count(z.id), 1u);

  // Bound again, then removed for good.
  bind("hosted.test", "cloudflare");
  logs.clear();
  // The new binding has no ZoneID, so the zone has to be found at the provider by its name. The
  // purge erases the entry that z refers to, so z must not be used from here on.
  auto purged = dnsZoneRemove(ctx, {"hosted.test", true});
  ASSERT_TRUE(purged) << purged.error().Message();
  EXPECT_EQ(logs, std::vector<std::string>{"zone hosted.test deleted at cloudflare"});
  EXPECT_TRUE(fake.zones.empty());
  EXPECT_FALSE(state::LoadDNSZone("hosted.test"));
}

TEST_F(HostedZones, UnresolvableBackendIsDetachedOnly) {
  // No credential of that name is stored, so no client for the provider can be built.
  bind("gone.test", "cloudflare", "missing-cred");
  state::Domain site{.Name = "gone.test", .DNS = "local"};
  ASSERT_TRUE(site.Save());
  auto r = dnsZoneRemove(ctx, {"gone.test"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Zone, "gone.test");
  // No backend was resolved, so the view names none.
  EXPECT_EQ(r->Provider, "");
  ASSERT_EQ(warnings.size(), 1u);
  // Only the start is compared, up to the name of the credential that was not found.
  EXPECT_TRUE(warnings[0].starts_with("[kelvra] warning: gone.test: no DNS provider credential named \"missing-cred\""))
      << warnings[0];
  // Removal must still succeed here, or a zone whose credential is gone could never be cleared
  // from the node. The log says plainly that the provider was not touched.
  EXPECT_EQ(logs, std::vector<std::string>{"detaching gone.test here; nothing was deleted at the provider"});
  EXPECT_FALSE(state::LoadDNSZone("gone.test"));
  EXPECT_EQ(state::LoadDomain("gone.test")->DNS, "");
}

TEST_F(HostedZones, AddRefusals) {
  ASSERT_TRUE(dns::Store().Put("default", "cloudflare", "tok", "", "", ""));
  bind("other.test", "cloudflare");
  // The enum tag would stop this name in the registry. On a direct call the operation has to
  // refuse it itself, with the field named.
  auto unknown = dnsZoneAdd(ctx, {.Domain = "new.test", .Provider = "route53"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(failureCode(unknown.error()), "invalid_parameter");
  EXPECT_EQ(failureField(unknown.error()), "provider");
  EXPECT_EQ(unknown.error().Message(), "unknown DNS provider \"route53\" (one of: powerdns, cloudflare)");

  auto fromDomain = dnsZoneAdd(ctx, {.Domain = "new.test", .FromDomain = true, .Provider = "cloudflare"});
  ASSERT_FALSE(fromDomain);
  EXPECT_EQ(fromDomain.error().Message(), "--from-domain: domain \"new.test\" does not exist");

  // The import comes before anything is created.
  auto noFile = dnsZoneAdd(ctx, {.Domain = "new.test", .ImportFile = "/nonexistent.zone", .Provider = "cloudflare"});
  ASSERT_FALSE(noFile);
  EXPECT_EQ(noFile.error().Message(), "open /nonexistent.zone: no such file or directory");
  // Counts the exact request line that creates a zone. It must be 0 after the three refusals and 1
  // after the bare add.
  auto creations = [&] { return std::count(fake.requests.begin(), fake.requests.end(), "POST /zones"); };
  EXPECT_EQ(creations(), 0);

  // A bare name: the zone is made, no website record is written.
  auto bare = dnsZoneAdd(ctx, {.Domain = "new.test", .Provider = "cloudflare"});
  ASSERT_TRUE(bare) << bare.error().Message();
  // The zone was created new, with nothing to adopt or import.
  EXPECT_EQ(bare->Imported, 0);
  EXPECT_FALSE(state::LoadDomain("new.test"));
  EXPECT_EQ(state::LoadDNSZone("new.test")->Provider, "cloudflare");
  EXPECT_EQ(creations(), 1);
}

// carol's website carol.test and ali's ali.test: a zone takes no name of
// another account, as a website would not, whoever would own it; carol's
// own subzone is hers, and the administrator's override is said aloud.
TEST_F(HostedZones, ZonesStayOutOfAnotherAccountsNames) {
  ASSERT_TRUE(dns::Store().Put("default", "cloudflare", "tok", "", "", ""));
  // The account records must exist, since an add for an unknown account fails with the store's own
  // error, as the "nobody1" case shows.
  for (const char* a : {"carol", "ali"})
    kelvra::testing::WriteFile(paths::Etc() + "/accounts/" + a + ".yaml", std::string("username: ") + a + "\n");
  for (auto [site, account] : {std::pair{"carol.test", "carol"}, {"ali.test", "ali"}}) {
    state::Domain d{.Name = site, .Account = account};
    ASSERT_TRUE(d.Save());
  }
  bind("other.test", "cloudflare");  // the node serves something hosted, so the surface passes
  // The shared end of the conflict messages. The warning given when the override is used does not
  // have it.
  const std::string how = "; an administrator can allow it with --allow-foreign-parent";
  struct Case {
    DNSZoneAddParams p;
    std::string fail, message, owner;  // code/field ("/": the store's own error); empty: made, owned by `owner`
  } cases[] = {
      {{.Domain = "mail.carol.test"}, "conflict/domain",
       "mail.carol.test lies inside carol.test, a website of another account" + how, ""},
      {{.Domain = "shop.carol.test", .Account = "ali"}, "conflict/domain",
       "shop.carol.test lies inside carol.test, a website of another account" + how, ""},
      {{.Domain = "carol.test", .Account = "ali"}, "account_mismatch/account",
       "carol.test is a domain of carol, not of ali", ""},
      {{.Domain = "www.carol.test", .Account = "ali"}, "conflict/domain",
       "www.carol.test lies inside carol.test, a website of another account" + how, ""},
      {{.Domain = "x.test", .Account = "nobody1"}, "/", "account \"nobody1\" does not exist", ""},
      // The neighbours: carol's own subzone, ali's own website's zone, a
      // name nobody holds, and the override.
      {{.Domain = "mail.carol.test", .Account = "carol"}, "", "", "carol"},
      {{.Domain = "ali.test"}, "", "", "ali"},
      {{.Domain = "free.test"}, "", "", ""},
      {{.Domain = "dev.carol.test", .AllowForeignParent = true}, "", "", ""},
  };
  // The cases run in order on one node. mail.carol.test is refused first and accepted later for
  // carol, which works only if the refusal left no binding behind.
  for (Case& c : cases) {
    c.p.Provider = "cloudflare";
    // Cleared for each case, so what is left after the loop comes from the last one, the override.
    warnings.clear();
    auto r = dnsZoneAdd(ctx, c.p);
    if (!c.fail.empty()) {
      ASSERT_FALSE(r) << c.p.Domain;
      EXPECT_EQ(failureCode(r.error()) + "/" + failureField(r.error()), c.fail) << c.p.Domain;
      EXPECT_EQ(r.error().Message(), c.message) << c.p.Domain;
      EXPECT_FALSE(state::LoadDNSZone(c.p.Domain)) << c.p.Domain;
      continue;
    }
    ASSERT_TRUE(r) << c.p.Domain << ": " << r.error().Message();
    auto b = state::LoadDNSZone(c.p.Domain);
    ASSERT_TRUE(b) << c.p.Domain;
    // An owner is taken from the parameter or from a website of exactly that name, as for
    // ali.test. It is not taken from the parent: dev.carol.test, allowed by the override, belongs
    // to no account.
    EXPECT_EQ(b->Account, c.owner) << c.p.Domain;
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"[kelvra] warning: dev.carol.test lies inside carol.test, a website of "
                                               "another account; allowed by --allow-foreign-parent"});
  // An account user cannot ask for the override.
  ctx.Actor = "user:ali";
  // The answer is "forbidden" and not the conflict of the cases above: the use of the override
  // itself is refused.
  auto asUser = dnsZoneAdd(ctx, {.Domain = "x.carol.test", .Provider = "cloudflare", .AllowForeignParent = true});
  ASSERT_FALSE(asUser);
  EXPECT_EQ(failureCode(asUser.error()), "forbidden");
}

TEST_F(HostedZones, SecondaryRefusesLocalZonesButNotHostedOnes) {
  node("[dns]", "secondary");
  ASSERT_TRUE(dns::Store().Put("default", "cloudflare", "tok", "", "", ""));
  // local.test is bound nowhere. The mode is checked before the zone is looked up, so both calls
  // give the same error.
  for (auto err : {dnsZoneAdd(ctx, {.Domain = "local.test"}).error(), dnsZoneRemove(ctx, {"local.test"}).error()}) {
    EXPECT_EQ(failureCode(err), "not_a_primary");
    EXPECT_EQ(err.Message(),
              "this node is a dns secondary; its zones are transferred from 192.0.2.1, 192.0.2.2 and cannot be "
              "edited here");
  }
  // Being a secondary concerns only the local server. A hosted zone is not transferred from the
  // primaries, so it can be added and purged here.
  auto hosted = dnsZoneAdd(ctx, {.Domain = "hosted.test", .Provider = "cloudflare"});
  ASSERT_TRUE(hosted) << hosted.error().Message();
  ASSERT_TRUE(dnsZoneRemove(ctx, {"hosted.test", true}));
  EXPECT_TRUE(fake.zones.empty());
}

// dns.sync and dns.notify through the hooks this subsystem lends them, on a
// zone at the hosted provider of a secondary: the provider owns the apex
// authority, so only the missing www address is written, and it has no NOTIFY.
TEST_F(HostedZones, SyncAndNotifyAHostedZone) {
  // The hooks are global to the process. The last line of this test empties them again, so other
  // tests do not run with them set.
  registerZoneSyncHooks();
  node("[web]", "secondary");
  ASSERT_TRUE(dns::Store().Put("default", "cloudflare", "tok", "", "", ""));
  auto& z = fake.addZone("hosted.test");
  // The address is the node's own ipv4, so the apex already agrees although its TTL is 3600, and
  // the sync has only www to add.
  fake.addRecord(z, R"({"type":"A","name":"hosted.test","content":"198.51.100.7","ttl":3600})");
  fake.addRecord(z, R"({"type":"NS","name":"hosted.test","content":"ada.ns.cloudflare.com","ttl":3600})");
  ASSERT_TRUE(state::Domain({.Name = "hosted.test", .Account = "alice"}).Save());
  bind("hosted.test", "cloudflare");

  auto synced = dns::dnsSync(ctx, {.Domain = "hosted.test"});
  ASSERT_TRUE(synced) << synced.error().Message();
  EXPECT_EQ(synced->Updated, 1);
  EXPECT_TRUE(synced->Kept.empty());
  // The change goes out as one batch request.
  EXPECT_EQ(fake.count("POST /zones/" + z.id + "/dns_records/batch"), 1);
  // z refers to the fake's own zone, so records written by the sync show up in it.
  auto www = std::find_if(z.records.begin(), z.records.end(), [](const base::Node& r) {
    return r.Find("name") && r.Find("name")->text == "www.hosted.test";
  });
  EXPECT_NE(www, z.records.end());
  // A second run finds nothing to change and says so, which shows that the first one left the zone
  // as the sync wants it.
  auto again = dns::dnsSync(ctx, {.Domain = "hosted.test"});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Text(), "[kelvra] hosted.test is up to date");

  bind("nosite.test", "cloudflare");
  fake.addZone("nosite.test");
  // The zone is bound and exists at the provider, but without a website record the sync has
  // nothing to work from.
  auto orphan = dns::dnsSync(ctx, {.Domain = "nosite.test"});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Message(), "domain \"nosite.test\" does not exist");

  // Having no NOTIFY to send is a success with an explanation in the log, not an error.
  auto notified = dns::dnsNotify(ctx, {.Domain = "hosted.test"});
  ASSERT_TRUE(notified) << notified.error().Message();
  EXPECT_EQ(notified->Provider, "cloudflare");
  EXPECT_EQ(logs.back(), "cloudflare serves hosted.test from its own network; there is no NOTIFY to send");
  dns::zoneSyncHooks() = {};
}

}  // namespace
}  // namespace kelvra::zone
