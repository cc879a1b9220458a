/*
 * Calls the provider and credential operations directly, against an in-process provider and a
 * private root, and compares results, refusal codes, log lines and files on disk. The first two
 * tests need no node: they cover the source of a zone's setting and the text forms. In the fixture
 * tests later blocks build on the state, logs and fake provider left by earlier ones, so their
 * order matters. Bindings come either from bind(), which writes state directly, or from
 * dnsProviderSet, which asks the provider first. The last test covers registration and the masking
 * of the token.
 */
#include "zone/provider_ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/paths.hpp"
#include "dns/cffake_testing.hpp"
#include "dns/cloudflare.hpp"
#include "dns/credentials.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "opreg/stdin_forms.hpp"
#include "state/account.hpp"
#include "task/params.hpp"
#include "testsupport/testsupport.hpp"
#include "zone/hosted_testing.hpp"
#include "zone/provider.hpp"
#include "zone/zone_testing.hpp"

namespace kelvra::zone {
namespace {

using testing::failureCode;
using testing::failureField;

using testing::acct;

// The settings are tried from the nearest to the farthest: the zone's binding, the website's
// account, the accounts above it, dns.yaml, and then the built-in default. The first that names a
// provider gives the source.
TEST(ProviderSource, EachSettingAndTheChainLimit) {
  account::AccountTable accounts;
  // user has no provider but points to res, which has one, so a site of user must report
  // "reseller"; plain has neither and falls through to the node.
  for (const state::Account& a : {acct("own", "", "cloudflare"), acct("user", "res"), acct("res", "", "cloudflare"),
                                  acct("plain", "")})
    accounts.emplace(a.Username, a);
  // A chain of 9: the backend is named only on the ninth account.
  for (int i = 1; i <= 9; i++)
    accounts.emplace("c" + std::to_string(i),
                     acct("c" + std::to_string(i), i < 9 ? "c" + std::to_string(i + 1) : "", i == 9 ? "cloudflare" : ""));
  state::DNSState st, withDefault;
  withDefault.Provider = "cloudflare";
  state::DNSZone bound{.Zone = "x.test", .Provider = "cloudflare"}, empty{.Zone = "x.test"};
  auto site = [](const std::string& account) { return state::Domain{.Name = "x.test", .Account = account}; };
  state::Domain own = site("own"), user = site("user"), plain = site("plain"), chain = site("c1");
  // A binding without a provider and a null binding behave alike: both pass the question on. For
  // c1 the walk goes up through c2 and c3 but has to give up before c9, so its cloudflare is not
  // seen and the result is "default", or "node" when dns.yaml names a provider.
  struct Case {
    const state::DNSZone* binding;
    const state::Domain* domain;
    const state::DNSState* st;
    std::string want;
  } cases[] = {
      {&bound, &own, &st, "zone"},        {&empty, &own, &st, "account"},       {nullptr, &user, &st, "reseller"},
      {nullptr, &plain, &withDefault, "node"}, {nullptr, &plain, &st, "default"}, {nullptr, nullptr, &st, "default"},
      {nullptr, &chain, &st, "default"},  {nullptr, &chain, &withDefault, "node"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(providerSource(c.binding, c.domain, accounts, *c.st), c.want)
        << (c.domain ? c.domain->Account : "no site");
}

TEST(ProviderTexts, ViewListDefaultCredentials) {
  DNSProviderView v{.Zone = "x.test", .Provider = "cloudflare", .Source = "account", .Credential = "alice",
                    .ZoneID = "z1", .Reachable = true};
  EXPECT_EQ(v.Text(),
            "zone        x.test\nprovider    cloudflare (from the account setting)\ncredential  alice\nzone id     z1\n"
            "status      reachable");
  // Reachable is still true here, yet the holding zone takes over the status line; the next step
  // adds Error, which in turn wins over both. The checks rely on v being carried along.
  v.HoldingZone = "parent.test";
  EXPECT_TRUE(v.Text().ends_with("\nstatus      no zone of its own; its records live in parent.test"));
  v.Error = "cloudflare does not have this zone";
  EXPECT_TRUE(v.Text().ends_with("\nstatus      unreachable: cloudflare does not have this zone"));
  // With neither Reachable nor Error nor a holding zone there is no status line, and an empty
  // credential and zone id lose their lines as well.
  EXPECT_EQ((DNSProviderView{.Zone = "y.test", .Provider = "powerdns", .Source = "default"}.Text()),
            "zone        y.test\nprovider    powerdns (from the default setting)");

  EXPECT_EQ(DNSProviderList{}.Text(), "no zones");
  DNSProviderList list;
  list.push_back({.Zone = "x.test", .Provider = "cloudflare", .Source = "zone", .Credential = "alice"});
  list.push_back({.Zone = "y.test", .Provider = "powerdns", .Source = "default"});
  EXPECT_EQ(list.Text(),
            "ZONE                                 PROVIDER    SOURCE     CREDENTIAL\n"
            "x.test                               cloudflare  zone       alice\n"
            "y.test                               powerdns    default    ");
  EXPECT_EQ((DNSProviderDefault{"cloudflare", ""}.Text()), "new zones are created on cloudflare");

  kelvra::testing::ScopedRoot root;
  EXPECT_EQ(DNSCredentialList{}.Text(), "no DNS provider credentials (kelvctl dns credential set default --token-stdin)");
  DNSCredentialList creds;
  creds.push_back({"default", "cloudflare", "acc1", "http://api.invalid", "2026-01-01T00:00:00Z"});
  EXPECT_EQ(creds.Text(), "NAME                     PROVIDER     ACCOUNT                            CREATED\n"
                          "default                  cloudflare   acc1                               2026-01-01T00:00:00Z"
                          "\n\nTokens are stored encrypted in " + paths::Secrets() + "/dns-providers.");
}

// A node with bindings in a private root; the hosted backend is the real
// client over the in-process provider stand-in.
class ProviderOps : public testing::HostedNodeTest {
 protected:
  // Saves a binding without asking the provider, so a test can bind zones the fake does not hold
  // or name credentials that are not stored. The ASSERT leaves just this helper on failure, not
  // the calling test.
  static void bind(const std::string& zone, const std::string& provider, const std::string& cred = "") {
    ASSERT_TRUE(state::DNSZone({.Zone = zone, .Provider = provider, .Credential = cred,
                                .CreatedAt = "2025-01-01T00:00:00Z"}).Save());
  }
};

// Without the dns role and without one bound zone the operations refuse, even for a hosted
// provider that would need no local server.
TEST_F(ProviderOps, NeitherRoleNorBinding) {
  EXPECT_EQ(failureCode(dnsProviderList(ctx, {}).error()), "role_required");
  EXPECT_EQ(failureCode(dnsProviderShow(ctx, {"x.test"}).error()), "role_required");
  EXPECT_EQ(failureCode(dnsProviderSet(ctx, {.Domain = "x.test", .Provider = "cloudflare"}).error()), "role_required");
}

TEST_F(ProviderOps, SetRefusalsInTheirOrderThenBindWithTheLearnedId) {
  // This unrelated binding is what lets the node past the role_required refusal of the test above;
  // shop.test itself is not bound yet.
  bind("other.test", "cloudflare", "other");
  ASSERT_TRUE(state::Domain({.Name = "shop.test", .Account = "alice"}).Save());

  // Named after the website's account; neither token nor stored credential.
  auto none = dnsProviderSet(ctx, {.Domain = "shop.test", .Provider = "cloudflare"});
  // No credential is named in the call, so its name is taken from the website's account, alice.
  // The field is token because that is what the caller can add to the same call.
  ASSERT_FALSE(none);
  EXPECT_EQ(failureCode(none.error()), "parameter_required");
  EXPECT_EQ(failureField(none.error()), "token");
  EXPECT_EQ(none.error().Message(),
            "no credential named \"alice\" yet — pass the API token with --token-stdin, or store it first: kelvctl "
            "dns credential set alice --token-stdin");

  // A token given with the call is stored first; the provider does not hold the zone yet.
  auto missing = dnsProviderSet(ctx, {.Domain = "shop.test", .Provider = "cloudflare", .Token = "  tok-alice \n"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(failureCode(missing.error()), "not_found");
  EXPECT_EQ(failureField(missing.error()), "domain");
  EXPECT_EQ(missing.error().Message(),
            "cloudflare does not have a zone for shop.test — add it there first, or create it from here: kelvctl dns "
            "zone add shop.test --provider cloudflare");
  // The call failed, but the token it brought stays stored, trimmed, under alice. Binding and
  // website are untouched, so the call can be repeated without a token, as the next ones are.
  EXPECT_EQ(dns::Store().Get("alice")->Token, "tok-alice");
  EXPECT_EQ(logs.front(), "credential \"alice\" stored encrypted in " + paths::Secrets() + "/dns-providers");
  EXPECT_FALSE(state::LoadDNSZone("shop.test"));
  EXPECT_EQ(state::LoadDomain("shop.test")->DNS, "");

  // A refused token: the provider's own words.
  fake.tokenStatus = "disabled";
  auto refused = dnsProviderSet(ctx, {.Domain = "shop.test", .Provider = "cloudflare"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "cloudflare: the API token is disabled");
  fake.tokenStatus = "active";

  std::string id = fake.addZone("shop.test").id;
  fake.addRecord(fake.zones[id], R"({"type":"A","name":"shop.test","content":"192.0.2.1","ttl":300})");
  logs.clear();
  // Capital and trailing dot are normalised: "Shop.test." has to end up in the binding of
  // shop.test. The zone id comes from the provider's lookup, and the count in the log is the one
  // record added above.
  auto bound = dnsProviderSet(ctx, {.Domain = "Shop.test.", .Provider = "cloudflare"});
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ(bound->Source, "zone");
  EXPECT_EQ(bound->Credential, "alice");
  EXPECT_EQ(bound->Account, "alice");
  EXPECT_EQ(bound->ZoneID, id);
  EXPECT_TRUE(bound->Reachable);
  EXPECT_EQ(logs, std::vector<std::string>{"shop.test is managed here on cloudflare (1 rrsets)"});
  auto b = state::LoadDNSZone("shop.test");
  EXPECT_EQ(b->ZoneID, id);
  EXPECT_EQ(b->Credential, "alice");
  EXPECT_EQ(state::LoadDomain("shop.test")->DNS, "local");

  // Bound again to another credential: creation time and id stay.
  ASSERT_TRUE(dns::Store().Put("second", "cloudflare", "tok2", "", "", ""));
  // The date is moved to one that the first bind cannot have stamped, so that a binding written
  // anew with the current time would be noticed.
  state::DNSZone before = *state::LoadDNSZone("shop.test");
  before.CreatedAt = "2024-05-05T00:00:00Z";
  ASSERT_TRUE(before.Save());
  ASSERT_TRUE(dnsProviderSet(ctx, {.Domain = "shop.test", .Provider = "cloudflare", .Credential = "second"}));
  EXPECT_EQ(state::LoadDNSZone("shop.test")->CreatedAt, "2024-05-05T00:00:00Z");
  EXPECT_EQ(state::LoadDNSZone("shop.test")->Credential, "second");

  // Local PowerDNS on a node without the role: buildProvider's refusal.
  auto local = dnsProviderSet(ctx, {.Domain = "shop.test", .Provider = "powerdns"});
  ASSERT_FALSE(local);
  EXPECT_EQ(failureCode(local.error()), "role_required");
}

TEST_F(ProviderOps, ListAndShowWithoutTheRole) {
  // held.test and gone.test name no credential and alice has none stored, so this one serves them.
  // Of the three bindings, only held.test exists at the provider, and the credential of
  // nocred.test is not stored.
  ASSERT_TRUE(dns::Store().Put("default", "cloudflare", "tok", "", "", ""));
  std::string id = fake.addZone("held.test").id;
  bind("held.test", "cloudflare");
  bind("gone.test", "cloudflare");
  bind("nocred.test", "cloudflare", "missing");
  ASSERT_TRUE(state::Domain({.Name = "held.test", .Account = "alice"}).Save());
  ASSERT_TRUE(state::Domain({.Name = "www.held.test", .Account = "alice"}).Save());

  auto list = dnsProviderList(ctx, {});
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Zone, "gone.test");
  EXPECT_EQ((*list)[1].Zone, "held.test");
  EXPECT_EQ((*list)[1].Source, "zone");
  EXPECT_EQ((*list)[1].Credential, "default");
  EXPECT_EQ((*list)[2].Credential, "missing");
  EXPECT_TRUE(fake.requests.empty());  // list asks no backend

  // Unlike the list, show goes to the provider. The binding was saved without a zone id, so the id
  // in the result and in the state file must come from this read.
  auto held = dnsProviderShow(ctx, {"held.test"});
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->Reachable);
  EXPECT_EQ(held->ZoneID, id);  // learned by the read
  EXPECT_EQ(state::LoadDNSZone("held.test")->ZoneID, id);
  EXPECT_EQ(held->Contract.Provider, "Cloudflare");

  auto gone = dnsProviderShow(ctx, {"gone.test"});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Error, "cloudflare does not have this zone");
  auto nocred = dnsProviderShow(ctx, {"nocred.test"});
  ASSERT_TRUE(nocred);
  EXPECT_TRUE(nocred->Error.starts_with("no DNS provider credential named \"missing\"")) << nocred->Error;

  // Without the dns role the local server cannot be asked: the build's refusal is the error.
  auto local = dnsProviderShow(ctx, {"www.held.test"});
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->Error.starts_with("zone www.held.test is on provider powerdns, but this node does not have"))
      << local->Error;

  // A website below a bound zone of the same owner lives in that zone.
  kelvra::testing::WriteFile(paths::Etc() + "/dns.yaml", "mode: primary\nprovider: cloudflare\n");
  auto sub = dnsProviderShow(ctx, {"www.held.test"});
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->HoldingZone, "held.test");
  EXPECT_EQ(sub->Error, "");
  ASSERT_TRUE(state::Domain({.Name = "www.held.test", .Account = "bob"}).Save());
  EXPECT_EQ(dnsProviderShow(ctx, {"www.held.test"})->Error, "cloudflare does not have this zone");

  // Unset: the binding goes, the zone stays at the provider, the show follows.
  logs.clear();
  auto unset = dnsProviderUnset(ctx, {"held.test"});
  ASSERT_TRUE(unset) << unset.error().Message();
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "held.test inherits its DNS backend again (kelvctl dns provider show held.test)",
                      "nothing was deleted at the old backend; the zone is only no longer bound here"}));
  // With the binding gone the source falls to dns.yaml, which names cloudflare since the step
  // above. The provider therefore stays the same and the zone is still found.
  EXPECT_EQ(unset->Source, "node");
  EXPECT_EQ(unset->Provider, "cloudflare");
  EXPECT_TRUE(unset->Reachable);
  EXPECT_EQ(fake.zones.count(id), 1u);
  // Unset on an unbound zone is no error.
  ASSERT_TRUE(dnsProviderUnset(ctx, {"never.test"}));
}

TEST_F(ProviderOps, DefaultNeedsADefaultCredentialUnlessOneIsNamed) {
  kelvra::testing::WriteFile(paths::Etc() + "/dns.yaml", "mode: primary\nttl: 600\n");
  auto refused = dnsProviderDefault(ctx, {"cloudflare", ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(failureCode(refused.error()), "parameter_required");
  EXPECT_EQ(failureField(refused.error()), "credential");
  EXPECT_EQ(refused.error().Message(),
            "no \"default\" credential stored yet — kelvctl dns credential set default --token-stdin");
  // A credential named outright is saved without a look at whether it exists; the check applies
  // when the name is left empty and "default" has to serve.
  auto named = dnsProviderDefault(ctx, {"cloudflare", "unchecked"});
  ASSERT_TRUE(named);
  auto node = state::LoadNode();
  auto st = state::LoadDNS(*node);
  EXPECT_EQ(st->Provider, "cloudflare");
  EXPECT_EQ(st->Credential, "unchecked");
  EXPECT_EQ(st->TTL, 600);
  EXPECT_EQ(logs.back(), "existing zones keep the backend they were created on");
  ASSERT_TRUE(dns::Store().Put("default", "cloudflare", "tok", "", "", ""));
  ASSERT_TRUE(dnsProviderDefault(ctx, {"cloudflare", ""}));
  ASSERT_TRUE(dnsProviderDefault(ctx, {"powerdns", "kept-as-given"}));
  EXPECT_EQ(state::LoadDNS(*node)->Credential, "kept-as-given");
}

TEST_F(ProviderOps, CredentialsCheckedStoredListedAndRemoved) {
  // A token of blanks counts as none and is refused with its own message, not passed on as a bad
  // token.
  auto empty = dnsCredentialSet(ctx, {.Name = "default", .Token = " \n"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(failureCode(empty.error()), "parameter_required");
  EXPECT_EQ(empty.error().Message(), "no token given (--token-stdin reads it from stdin, which keeps it out of argv)");

  fake.tokenStatus = "expired";
  auto refused = dnsCredentialSet(ctx, {.Name = "default", .Token = "bad-token"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(failureCode(refused.error()), "invalid_parameter");
  EXPECT_EQ(failureField(refused.error()), "token");
  EXPECT_EQ(refused.error().Message(),
            "Cloudflare did not accept this token: cloudflare: the API token is expired. It needs Zone:Read + "
            "Zone:Edit and DNS:Read + DNS:Edit on the zones it manages, and it must not have expired.");
  EXPECT_FALSE(dns::Store().Has("default"));
  // The count covers both attempts so far, so the blank token caused no request at all.
  EXPECT_EQ(fake.count("GET /user/tokens/verify"), 1);

  fake.tokenStatus = "active";
  auto stored = dnsCredentialSet(ctx, {.Name = "default", .Token = " good-token\n", .AccountID = "acc1"});
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->Provider, "cloudflare");
  EXPECT_EQ(stored->AccountID, "acc1");
  // The length of a UTC time to the second, as in 2026-01-01T00:00:00Z: 10 for the date, T, 8 for
  // the time, Z.
  EXPECT_EQ(stored->CreatedAt.size(), 20u);
  EXPECT_EQ(tokens.back(), "good-token");
  EXPECT_EQ(dns::Store().Get("default")->Token, "good-token");
  EXPECT_EQ(logs.front(), "credential \"default\" stored encrypted in " + paths::Secrets() + "/dns-providers (0600, root)");
  struct stat file{}, dir{};
  ASSERT_EQ(stat((paths::Secrets() + "/dns-providers/default.enc").c_str(), &file), 0);
  ASSERT_EQ(stat((paths::Secrets() + "/dns-providers").c_str(), &dir), 0);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);

  // A file that does not open is listed as unreadable.
  kelvra::testing::WriteFile(paths::Secrets() + "/dns-providers/broken.enc", "not sealed\n");
  auto list = dnsCredentialList(ctx, {});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "broken");
  EXPECT_EQ((*list)[0].Provider, "unreadable");
  EXPECT_EQ((*list)[1].AccountID, "acc1");

  // Only zone bindings count as uses.
  bind("b.test", "cloudflare", "default");
  bind("a.test", "cloudflare", "default");
  // Bound in the order b, a, but the message lists the zones sorted. Both bindings are removed
  // before the next attempt.
  auto inUse = dnsCredentialRemove(ctx, {"default"});
  ASSERT_FALSE(inUse);
  EXPECT_EQ(failureCode(inUse.error()), "in_use");
  EXPECT_EQ(failureField(inUse.error()), "name");
  EXPECT_EQ(inUse.error().Message(), "credential \"default\" is still used by a.test, b.test — rebind those zones first");
  ASSERT_TRUE(state::RemoveDNSZone("a.test"));
  ASSERT_TRUE(state::RemoveDNSZone("b.test"));
  // dns.yaml names the credential as the node default, and the removal goes through all the same.
  kelvra::testing::WriteFile(paths::Etc() + "/dns.yaml", "mode: primary\ncredential: default\n");
  auto removed = dnsCredentialRemove(ctx, {"default"});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Name, "default");
  EXPECT_FALSE(dns::Store().Has("default"));
  EXPECT_TRUE(dnsCredentialRemove(ctx, {"never-stored"}));
}

}  // namespace
}  // namespace kelvra::zone

namespace kelvra::zone {
namespace {

// The token is a secret: read from standard input by its --token-stdin form,
// and "***" in every task record the runner writes.
TEST(ProviderRegistration, TokenIsASecretWithItsStdinForm) {
  // The registry is global to the process: cleared first so that the exact list below holds, and
  // again at the end so that no other test finds these operations.
  opreg::ResetRegistryForTesting();
  registerDNSProviders();
  std::vector<std::string> names;
  for (const opreg::Op* op : opreg::Registered()) names.push_back(op->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"dns.provider.list", "dns.provider.show", "dns.provider.set",
                                             "dns.provider.unset", "dns.provider.default", "dns.credential.list",
                                             "dns.credential.set", "dns.credential.remove"}));
  for (const char* name : {"dns.provider.set", "dns.credential.set"}) {
    const opreg::Op* op = opreg::Lookup(name);
    ASSERT_NE(op, nullptr);
    auto forms = opreg::StdinForms(*op->Fields());
    ASSERT_TRUE(forms);
    ASSERT_EQ(forms->size(), 1u) << name;
    EXPECT_EQ((*forms)[0].Flag, "token-stdin");
    EXPECT_EQ((*forms)[0].Secret.Name, "token");
  }
  // Takes the operation along with the values: token comes out as stars while name stays readable,
  // so the mask goes by field and not over the whole record.
  auto params = task::redactedParams(*opreg::Lookup("dns.credential.set"),
                                     base::Any::Of(DNSCredentialSetParams{.Name = "default", .Token = "tok-1"}));
  ASSERT_TRUE(params);
  EXPECT_EQ(*params->at("token").Get<std::string>(), "***");
  EXPECT_EQ(*params->at("name").Get<std::string>(), "default");
  EXPECT_TRUE(opreg::Lookup("dns.provider.default")->AIHidden);
  EXPECT_TRUE(opreg::Lookup("dns.credential.remove")->AIHidden);
  EXPECT_FALSE(opreg::Lookup("dns.provider.set")->AIHidden);
  // The registered name ends in remove; delete resolves as a second spelling of the command.
  EXPECT_NE(opreg::LookupCommand("dns credential delete"), nullptr);
  opreg::ResetRegistryForTesting();
}

}  // namespace
}  // namespace kelvra::zone
