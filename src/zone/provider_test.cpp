/*
 * Checks how a zone gets its DNS provider and credential, how a parent zone is found, how
 * delegation records are built, and when a zone id is written back to a binding. The first four
 * tests call functions on values built in memory. The others run on the ZoneBackends fixture:
 * bind() saves a binding to the node's state, the call under test reads it, and the test then
 * loads the state again or looks at the warnings and tokens gathered by the fixture. Order matters
 * there, since later steps build on the bindings and credentials saved by earlier ones.
 */
#include "zone/provider.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "dns/cffake_testing.hpp"
#include "dns/cloudflare.hpp"
#include "nodelock/lock.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "testsupport/testsupport.hpp"
#include "zone/hosted_testing.hpp"
#include "zone/zone_testing.hpp"

namespace kelvra::zone {
namespace {

using testing::acct;
using testing::failureCode;

// The arguments of acct run username, owner, provider, credential. So u1 has nothing of its own
// and gets cloudflare with "resell" from its owner r1, while c1 to c8 own one another in a ring
// that names no provider.
TEST(ResolveProvider, Chain) {
  account::AccountTable accounts;
  for (auto a : {acct("u1", "r1"), acct("r1", "", "cloudflare", "resell"), acct("u2", ""),
                 acct("u3", "", "cloudflare"), acct("c1", "c2"), acct("c2", "c3"), acct("c3", "c4"),
                 acct("c4", "c5"), acct("c5", "c6"), acct("c6", "c7"), acct("c7", "c8"), acct("c8", "c1"),
                 acct("l9", "", "cloudflare", "deep")})
    accounts.emplace(a.Username, a);
  // l1 → l2 → … → l9: from l1 the ninth account is out of reach, from l2 it decides.
  for (int i = 1; i <= 8; i++) {
    std::string u = "l" + std::to_string(i);
    accounts.emplace(u, acct(u, "l" + std::to_string(i + 1)));
  }
  // Three node states tell the sources apart: none sets nothing, node sets both values, and
  // credOnly sets just the credential. With credOnly a result can take its provider from one place
  // and its credential from another.
  state::DNSState none, node;
  node.Provider = "cloudflare";
  node.Credential = "nodecred";
  state::DNSState credOnly;
  credOnly.Credential = "nodecred";

  auto binding = [](std::string p, std::string c) { return state::DNSZone{.Zone = "z", .Provider = p, .Credential = c}; };
  auto domain = [](std::string a) { return state::Domain{.Name = "d", .Account = a}; };
  // The binding called empty carries the credential "x" but no provider. Its case expects
  // "resell", so a binding without a provider must not lend its credential either.
  state::DNSZone cfBound = binding("cloudflare", "zcred"), cfBare = binding("cloudflare", ""), empty = binding("", "x");
  // No account named "ghost" is in the table, so dm exercises an owner lookup that finds nothing.
  state::Domain d1 = domain("u1"), d2 = domain("u2"), d3 = domain("u3"), dc = domain("c1"), dm = domain("ghost"),
                l1 = domain("l1"), l2 = domain("l2");
  // A null b means the zone has no binding, and a null d means no domain is known for it. The last
  // row has neither and an empty node state, which leaves the built-in pair powerdns and default.
  struct {
    const char* name;
    const state::DNSZone* b;
    const state::Domain* d;
    const state::DNSState* st;
    Resolved want;
  } cases[] = {
      {"binding with credential", &cfBound, &d1, &none, {"cloudflare", "zcred"}},
      {"binding without credential takes the node's", &cfBare, &d2, &credOnly, {"cloudflare", "nodecred"}},
      {"binding without any credential", &cfBare, nullptr, &none, {"cloudflare", "default"}},
      {"empty binding provider is ignored", &empty, &d1, &none, {"cloudflare", "resell"}},
      {"reseller decides with its credential", nullptr, &d1, &node, {"cloudflare", "resell"}},
      {"own account without credential", nullptr, &d3, &credOnly, {"cloudflare", "nodecred"}},
      {"owner cycle falls to the node default", nullptr, &dc, &node, {"cloudflare", "nodecred"}},
      {"ninth account is never looked at", nullptr, &l1, &none, {"powerdns", "default"}},
      {"eighth account decides", nullptr, &l2, &none, {"cloudflare", "deep"}},
      {"missing account falls to the node default", nullptr, &dm, &node, {"cloudflare", "nodecred"}},
      {"plain account, node default", nullptr, &d2, &node, {"cloudflare", "nodecred"}},
      {"fallback", nullptr, &d2, &credOnly, {"powerdns", "nodecred"}},
      {"nothing at all", nullptr, nullptr, &none, {"powerdns", "default"}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveProvider(c.b, c.d, accounts, *c.st), c.want) << c.name;
}

TEST(EnclosingZoneIn, NearestStrictParentAtALabelBoundary) {
  // The Slave and Producer rows are here to be passed over: names below them must get no parent
  // although the suffix matches.
  std::vector<hostedZone> zones = {
      {"example.com", "Master", "powerdns"},    {"shop.example.com", "Native", "powerdns"},
      {"ample.com", "Master", "powerdns"},      {"slave.net", "Slave", "powerdns"},
      {"cat.invalid", "Producer", "powerdns"},  {"hosted.org", "Master", "cloudflare"},
      {"Same.Len", "Master", "powerdns"},       {"same.len", "Master", "cloudflare"},
  };
  // An empty want means that no listed zone is a parent of the name.
  struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"a.b.shop.example.com", "shop.example.com"},  // deeper zone wins
      {"b.example.com.", "example.com"},
      {"EXAMPLE.COM", ""},                           // never its own parent
      {"shop.example.com", "example.com"},
      {"xexample.com", ""},                          // ends in "ample.com", but not at a label boundary
      {"shop.ample.com", "ample.com"},
      {"www.slave.net", ""},                         // secondary copies are no parents
      {"x.cat.invalid", ""},
      {"www.hosted.org", "hosted.org"},              // known from a binding
      {"a.same.len", "same.len"},                    // equal length keeps the first
      {"other.org", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(enclosingZoneIn(zones, c.name), c.want) << c.name;
}

TEST(DelegationSets, NSAndDS) {
  // One server is given without its final dot and one with it, and both must come out with exactly
  // one. The owner gains a dot too but keeps its upper-case letter.
  dns::RRSet ns = nsSet("Shop.example.com", {"ns1.example.net", "ns2.example.net."});
  EXPECT_EQ(ns.Name, "Shop.example.com.");
  EXPECT_EQ(ns.Type, "NS");
  EXPECT_EQ(ns.TTL, 3600);
  ASSERT_EQ(ns.Records.size(), 2u);
  EXPECT_EQ(ns.Records[0].Content, "ns1.example.net.");
  EXPECT_EQ(ns.Records[1].Content, "ns2.example.net.");

  // Three input shapes: a whole record line with a trailing comment, a line without DS data, and a
  // bare lower-case "ds". The first yields just "2371 13 2 1c1d", the second is dropped without an
  // error, so two records remain.
  dns::RRSet ds = dsSet("shop.example.com", {"shop.example.com. 3600 IN DS 2371 13 2 1c1d ; ( SHA256 digest )",
                                             "no rdata here", "ds 5 8 1 ab"});
  EXPECT_EQ(ds.Type, "DS");
  EXPECT_EQ(ds.TTL, 3600);
  ASSERT_EQ(ds.Records.size(), 2u);
  EXPECT_EQ(ds.Records[0].Content, "2371 13 2 1c1d");
  EXPECT_EQ(ds.Records[1].Content, "5 8 1 ab");
}

TEST(NowStamp, UTCWholeSeconds) {
  // A zone away from UTC makes a stamp with a local offset visible: "-05:00" in place of "Z" would
  // give 25 characters, not 20. The C library picks up the changed TZ through tzset().
  setenv("TZ", "America/New_York", 1);
  tzset();
  std::string s = nowStamp();
  // TZ is cleared before the checks, because a failed ASSERT leaves the test at once and later
  // tests would inherit the setting.
  unsetenv("TZ");
  tzset();
  ASSERT_EQ(s.size(), 20u) << s;
  EXPECT_EQ(s[10], 'T');
  EXPECT_EQ(s.back(), 'Z');
}

// A node with bindings and credentials in a private root; the hosted
// backend is the real client over the in-process provider stand-in.
class ZoneBackends : public testing::HostedNodeTest {
 protected:
  // Saving a zone that is already bound replaces its binding, which later tests use to change or
  // clear fields. A failed ASSERT here ends just this helper; the calling test is marked failed
  // but runs on.
  static void bind(const std::string& zone, const std::string& provider, const std::string& cred = "",
                   const std::string& id = "") {
    ASSERT_TRUE(state::DNSZone({.Zone = zone, .Provider = provider, .Credential = cred, .ZoneID = id}).Save());
  }
};

TEST_F(ZoneBackends, SurfaceAndBuildRefusals) {
  // With no binding saved and no dns role there is nothing to serve. The single cloudflare binding
  // saved below is enough to turn this refusal into success.
  auto none = dnsSurface();
  ASSERT_FALSE(none);
  EXPECT_EQ(failureCode(none.error()), "role_required");

  bind("hosted.test", "cloudflare");
  ASSERT_TRUE(dnsSurface());
  // A zone of this node that resolves to the local server needs the dns role.
  auto local = providerForZone(ctx, "other.test");
  ASSERT_FALSE(local);
  EXPECT_EQ(failureCode(local.error()), "role_required");
  EXPECT_NE(local.error().Message().find("zone other.test is on provider powerdns"), std::string::npos);

  // An explicit provider name is matched by exact case, so "PowerDNS" is refused although
  // "powerdns" is in the list of the message.
  auto unknown = providerForZone(ctx, "hosted.test", "PowerDNS");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(failureCode(unknown.error()), "invalid_parameter");
  EXPECT_EQ(unknown.error().Message(), "unknown DNS provider \"PowerDNS\" (one of: powerdns, cloudflare)");

  // The binding is found despite the capitals and the final dot. It names no credential, and this
  // test stores none, so opening the provider fails at that step.
  auto nocred = providerForZone(ctx, "HOSTED.test.");
  ASSERT_FALSE(nocred);
  EXPECT_NE(nocred.error().Message().find("no DNS provider"), std::string::npos) << nocred.error().Message();
}

TEST_F(ZoneBackends, BindingFoundCaseAndDotIgnoredIdHandedIn) {
  // Two credentials with different tokens let the check on tokens show which one each opened
  // client was given.
  ASSERT_TRUE(dns::Store().Put("zc", "cloudflare", "tok-zc", "", "", "2026-01-01T00:00:00Z"));
  ASSERT_TRUE(dns::Store().Put("other", "cloudflare", "tok-other", "", "", "2026-01-01T00:00:00Z"));
  fake.addZone("hosted.test");
  bind("hosted.test", "cloudflare", "zc", "preset-id");
  auto b = providerForZone(ctx, "Hosted.TEST.");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->provider->Name(), "cloudflare");
  ASSERT_TRUE(b->binding);
  // The id is reached through a separate interface of the provider object. The cast borrows the
  // pointer; b keeps ownership.
  auto* ref = dynamic_cast<dns::ZoneReferencer*>(b->provider.get());
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(*ref->ZoneID("hosted.test"), "preset-id");
  // An explicit credential replaces only the credential.
  ASSERT_TRUE(providerForZone(ctx, "hosted.test", "", "other"));
  EXPECT_EQ(tokens, (std::vector<std::string>{"tok-zc", "tok-other"}));
}

TEST_F(ZoneBackends, ReadKeepsTheIdOnlyWhileTheBindingStands) {
  // The binding below names no credential and so resolves to "default", which has to be stored
  // under that name.
  ASSERT_TRUE(dns::Store().Put("default", "cloudflare", "tok", "", "", ""));
  std::string id = fake.addZone("hosted.test").id;
  bind("hosted.test", "cloudflare");

  // The show read the binding, then an unset removed it before the id was kept.
  auto b = providerForZone(ctx, "hosted.test");
  ASSERT_TRUE(b);
  ASSERT_TRUE(state::RemoveDNSZone("hosted.test"));
  // b still holds the binding as it was read. Writing the id from that copy would bring the
  // removed zone back, so nothing may be saved.
  rememberZoneIDRead(b->provider.get(), &*b->binding);
  EXPECT_FALSE(state::LoadDNSZone("hosted.test"));

  // Rebound to another credential in between: the new binding is left as it is.
  bind("hosted.test", "cloudflare", "newcred");
  // The copy in b has an empty credential and the stored binding has "newcred". That difference
  // alone must stop the write.
  rememberZoneIDRead(b->provider.get(), &*b->binding);
  EXPECT_EQ(state::LoadDNSZone("hosted.test")->ZoneID, "");

  // Unchanged and the lock free: the id is kept.
  bind("hosted.test", "cloudflare");
  auto again = providerForZone(ctx, "hosted.test");
  ASSERT_TRUE(again);
  {
    // While a mutation holds the lock, a read does not wait for it and writes nothing.
    auto held = nodelock::AcquireWait(paths::Tasks(), base::Duration(0));
    ASSERT_TRUE(held);
    rememberZoneIDRead(again->provider.get(), &*again->binding);
    EXPECT_EQ(state::LoadDNSZone("hosted.test")->ZoneID, "");
    // The mutation itself writes directly.
    state::DNSZone copy = *again->binding;
    rememberZoneID(again->provider.get(), &copy);
    EXPECT_EQ(state::LoadDNSZone("hosted.test")->ZoneID, id);
  }
  // The direct write has just stored the id. Saving the binding again without one makes the final
  // check prove that the read itself stores it.
  ASSERT_TRUE(state::DNSZone({.Zone = "hosted.test", .Provider = "cloudflare"}).Save());
  rememberZoneIDRead(again->provider.get(), &*again->binding);
  EXPECT_EQ(state::LoadDNSZone("hosted.test")->ZoneID, id);
}

TEST_F(ZoneBackends, ReconcileWarnsAndKeepsNewIds) {
  // No bindings: nothing to do, not even the surface.
  ASSERT_FALSE(reconcileDNSProviders(ctx));
  EXPECT_TRUE(warnings.empty());

  ASSERT_TRUE(dns::Store().Put("default", "cloudflare", "tok", "", "", ""));
  std::string id = fake.addZone("found.test").id;
  // Six bindings take different paths: found, absent at the provider, local, unknown provider,
  // credential not stored, and id already known.
  bind("found.test", "cloudflare");
  bind("missing.test", "cloudflare");
  bind("local.test", "powerdns");
  bind("odd.test", "route53");
  bind("nocred.test", "cloudflare", "gone");
  bind("known.test", "cloudflare", "", "kept-id");
  ASSERT_FALSE(reconcileDNSProviders(ctx));
  // Warnings come in order of zone name, not of saving: nocred.test precedes odd.test. Comparing
  // the whole list also proves that the other three zones stay silent.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "[kelvra] warning: cloudflare does not have a zone for missing.test",
                          "[kelvra] warning: zone nocred.test uses credential \"gone\", which is not stored on this "
                          "node (kelvctl dns credential set gone --token-stdin)",
                          "[kelvra] warning: zone odd.test names an unknown DNS provider \"route53\"",
                      }));
  EXPECT_EQ(state::LoadDNSZone("found.test")->ZoneID, id);
  // known.test was not added to the fake provider, yet it draws no warning and keeps its id.
  EXPECT_EQ(state::LoadDNSZone("known.test")->ZoneID, "kept-id");
}

TEST_F(ZoneBackends, HostedZonesAndHolding) {
  bind("b.test", "cloudflare");
  // A binding with an empty provider is still listed. It is saved second but comes out first, as
  // the list is ordered by name.
  bind("a.test", "");
  auto zones = hostedZones(nullptr);
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[0].Name, "a.test");
  EXPECT_EQ(zones[0].Kind, "Master");
  EXPECT_EQ(zones[1].Provider, "cloudflare");
  // Unlike enclosingZoneIn, a zone counts as holding its own name, again whatever the case or
  // final dot.
  EXPECT_EQ(zoneHolding(nullptr, "B.test."), "b.test");
  EXPECT_EQ(zoneHolding(nullptr, "www.b.test"), "b.test");
  EXPECT_EQ(zoneHolding(nullptr, "c.test"), "");
}

}  // namespace
}  // namespace kelvra::zone
