// Aliases in a temporary root. The zone, the certificate and the resolver
// are the test's own (the dns role's zone sets the transient record's dns,
// the certificate order is counted, the clock moves only when the wait
// sleeps); nginx serving them is the bed test's.
#include "web/aliases.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "testsupport/failure_text.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::web {
namespace {

using kelvra::testing::failureOrPlain;

// Holds both sides of the stubs: what they were called with, in call order, and the answers they
// give (resolveAfter and issueErr). Being a plain aggregate, it can be reset in one assignment in
// the middle of a test.
struct AliasCalls {
  std::vector<std::string> zones, removed, issued;
  int sleeps = 0;
  // Measured in sleeps, so with the default 0 the first question is answered yes and the wait ends
  // without sleeping.
  int resolveAfter = 0;  // polls before the name resolves; -1: never
  base::Error issueErr;
};
// The stubs capture nothing and reach the running test through this pointer, so SetUp sets it
// before it installs them.
AliasCalls* calls = nullptr;
base::Time clockNow;

class Aliases : public ::testing::Test {
 protected:
  // Writes the node and site files into the temporary root, then saves the real hooks before
  // replacing them. Reversing those two would make TearDown restore the stubs.
  void SetUp() override {
    testing::FillReconcileSteps();
    node("[web]");
    site("shop.example", "");
    site("other.example", "aliases:\n  - name: taken.example\n");
    calls = &calls_;
    savedCalls_ = domainCalls();
    savedWait_ = aliasWaitCalls();
    // The recorded line shows whose name the record carries, whether it was to be saved, and its
    // mail setting, so one string comparison covers all three.
    domainCalls().autoCreateZoneFor = [](opreg::Ctx&, const state::NodeState&, state::Domain& d,
                                         const account::AccountTable&, bool save) {
      calls->zones.push_back(d.Name + (save ? " saved" : " transient") + " mail=" + d.Mail);
      d.DNS = "local";
    };
    domainCalls().removeLocalZone = [](opreg::Ctx&, const state::NodeState&, const std::string& name) {
      calls->removed.push_back(name);
    };
    // An empty issueErr means the order succeeds. The order is recorded either way.
    domainCalls().sslIssueOpts = [](opreg::Ctx&, state::NodeState&, state::Domain& d, bool, bool) {
      calls->issued.push_back(d.Name);
      return calls->issueErr;
    };
    clockNow = base::Time::Unix(1'800'000'000);
    // Clock, sleep and resolver, in that order. The sleep moves the clock by exactly the time
    // asked for, so a wait runs to its deadline without real time passing.
    aliasWaitCalls() = {[] { return clockNow; },
                        [](base::Duration d) {
                          calls->sleeps++;
                          clockNow = clockNow.Add(d);
                        },
                        [](const state::NodeState&, const std::string&) {
                          // With resolveAfter 2 the answer is no after 0 and 1 sleeps and yes
                          // after 2; a negative value fails the first condition every time.
                          return calls->resolveAfter >= 0 && calls->sleeps >= calls->resolveAfter;
                        }};
    ctx_.Log = [this](const std::string& l) { logs_.push_back(l); };
    ctx_.Warn = [this](const std::string& l) { warns_.push_back(l); };
  }
  void TearDown() override {
    // The hooks outlive the fixture. Left in place, the stubs would write through a pointer to a
    // destroyed calls_ in whatever test runs next.
    domainCalls() = savedCalls_;
    aliasWaitCalls() = savedWait_;
  }
  // Replaces the node file, so a test can call it halfway through to give the node another role
  // for the operations that follow.
  static void node(const std::string& roles) {
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: h\nroles: " + roles + "\nwebserver: nginx\n");
  }
  // Writes the whole file anew, which drops aliases added earlier in the test. extra goes in as
  // raw YAML lines and must end in a newline, because created_at follows it directly.
  static void site(const std::string& name, const std::string& extra) {
    testing::WriteFile(paths::At("/etc/kelvra/domains/" + name + ".yaml"),
                       "name: " + name + "\naccount: bob\nphp: \"84\"\nssl: false\nmail: local\n" + extra +
                           "created_at: \"2026-01-01T00:00:00Z\"\n");
  }
  // Reads the record back from disk, so it shows what was saved and not what an operation
  // returned. The alias must exist, since nothing is checked before the dereference.
  state::DomainAlias stored(const std::string& name) { return *state::LoadDomain("shop.example")->Alias(name); }

  // Declared first, so it is built before the other members and destroyed after them.
  testing::ScopedRoot root_;
  opreg::Ctx ctx_;
  std::vector<std::string> logs_, warns_;
  AliasCalls calls_;
  DomainCalls savedCalls_;
  AliasWaitCalls savedWait_;
};

TEST_F(Aliases, AddRefusesWhatIsNoAliasOfThisSite) {
  // Capitals and the final dot are part of the test: the name must come back in lower case and
  // without the dot.
  auto v = domainAliasAdd(ctx_, {.Domain = "shop.example", .Alias = "WWW2.Shop.Example."});
  ASSERT_TRUE(v) << failureOrPlain(v.error());
  EXPECT_EQ(v->Alias, "www2.shop.example");
  EXPECT_EQ(v->Kind, "alias");
  EXPECT_TRUE(v->Mail);
  EXPECT_EQ(logs_.back(), "www2.shop.example is now an alias of shop.example");
  // No dns role: no zone, the certificate re-issued without waiting.
  EXPECT_EQ(calls_.zones, std::vector<std::string>{});
  // The certificate is ordered under the website's name, not the alias's.
  EXPECT_EQ(calls_.issued, std::vector<std::string>{"shop.example"});
  EXPECT_EQ(calls_.sleeps, 0);
  EXPECT_FALSE(stored("www2.shop.example").Zone);

  // want is the failure as one string, code/field: message. The odd spellings check that names are
  // normalised before they are compared, and that the message shows the normalised form.
  struct Case {
    std::string alias, want;
  } cases[] = {
      {"SHOP.example", "alias_is_domain/alias: shop.example is the website itself, not an alias of it"},
      {"www2.shop.example.", "alias_exists/alias: www2.shop.example is already an alias of shop.example"},
      {"other.example",
       "alias_is_a_website/alias: other.example is a website on this node; remove it first, or point it here with a "
       "redirect of its own"},
      {"Taken.example", "alias_taken/alias: taken.example is already an alias of other.example"},
  };
  for (const Case& c : cases) {
    auto r = domainAliasAdd(ctx_, {.Domain = "shop.example", .Alias = c.alias});
    ASSERT_FALSE(r) << c.alias;
    EXPECT_EQ(failureOrPlain(r.error()), c.want);
  }
  // Only www2.shop.example is there, so no refused add left anything behind.
  EXPECT_EQ(state::LoadDomain("shop.example")->Aliases.size(), 1u);
}

// carol's website carol.example, with the alias alt.example; bob's
// shop.example may not take names inside them, nor a name whose www. is
// carol's.
TEST_F(Aliases, NamesOfAnotherAccountNeedTheAdministratorsOverride) {
  // Carol's aliases are bare names, while SetUp writes taken.example as a map with a name key. The
  // refusals for both show that either form is read.
  testing::WriteFile(paths::At("/etc/kelvra/domains/carol.example.yaml"),
                     "name: carol.example\naccount: carol\nphp: \"84\"\nssl: false\naliases:\n  - alt.example\n"
                     "  - www.parked.example\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
  // Only the refusals an administrator can override end in this hint; those for a name already in
  // use must come without it.
  const std::string how = "; an administrator can allow it with --allow-foreign-parent";
  struct Case {
    // An empty want means the add must succeed.
    std::string alias, want;
  } cases[] = {
      {"mail.carol.example", "conflict/alias: mail.carol.example lies inside carol.example, a website of another account" + how},
      {"WWW.Carol.Example.", "conflict/alias: www.carol.example lies inside carol.example, a website of another account" + how},
      {"shop.alt.example", "conflict/alias: shop.alt.example lies inside alt.example, an alias of a website of another account" + how},
      {"parked.example", "conflict/alias: parked.example would publish www.parked.example, an alias of a website of another account" + how},
      // Carol's own names keep their own refusals.
      {"alt.example", "alias_taken/alias: alt.example is already an alias of carol.example"},
      {"carol.example", "alias_is_a_website/alias: carol.example is a website on this node; remove it first, or point it here with a redirect of its own"},
      {"blog.shop.example", ""},
      {"mycarol.example", ""},
  };
  for (const Case& c : cases) {
    // blog.shop.example lies inside the site's own name. mycarol.example ends in the letters of
    // carol.example but has no dot before them, so it is not inside it and must pass.
    auto r = domainAliasAdd(ctx_, {.Domain = "shop.example", .Alias = c.alias, .NoSSL = true});
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.alias << ": " << failureOrPlain(r.error());
      continue;
    }
    ASSERT_FALSE(r) << c.alias;
    EXPECT_EQ(failureOrPlain(r.error()), c.want);
  }
  // The two are blog.shop.example and mycarol.example.
  EXPECT_EQ(state::LoadDomain("shop.example")->Aliases.size(), 2u);

  // For a website's user the override flag itself is refused, so the failure names
  // allow_foreign_parent and not the alias.
  ctx_.Actor = "user:bob";
  auto user = domainAliasAdd(ctx_, {.Domain = "shop.example", .Alias = "mail.carol.example", .NoSSL = true,
                                    .AllowForeignParent = true});
  ASSERT_FALSE(user);
  EXPECT_EQ(failureOrPlain(user.error()),
            "forbidden/allow_foreign_parent: only an administrator can place a name inside the names of another account");
  ctx_.Actor = "cli";
  auto admin = domainAliasAdd(ctx_, {.Domain = "shop.example", .Alias = "mail.carol.example", .NoSSL = true,
                                     .AllowForeignParent = true});
  ASSERT_TRUE(admin) << failureOrPlain(admin.error());
  // The whole list is compared, so none of the earlier adds, allowed or refused, may have warned.
  EXPECT_EQ(warns_, std::vector<std::string>{"[kelvra] warning: mail.carol.example lies inside carol.example, a "
                                             "website of another account; allowed by --allow-foreign-parent"});
}

TEST_F(Aliases, AZoneOnADNSNodeWaitsForTheNameThenReissues) {
  node("[web, dns]");
  struct Case {
    // In the first row the name resolves after two sleeps. In the second it never does, and the
    // wait gives up after sixteen.
    int resolveAfter, sleeps;
    bool gaveUp;
  } cases[] = {{2, 2, false}, {-1, 16, true}};
  int n = 0;
  for (const Case& c : cases) {
    // Clears the counters of the previous row; sleeps must start at 0 because the resolver stub
    // compares against it.
    calls_ = {.resolveAfter = c.resolveAfter};
    logs_.clear();
    // Gives a0.example and a1.example. Both stay on the site, and the removals below rely on them.
    const std::string alias = "a" + std::to_string(n++) + ".example";
    ASSERT_TRUE(domainAliasAdd(ctx_, {.Domain = "shop.example", .Alias = alias, .NoMail = true}));
    EXPECT_EQ(calls_.zones, std::vector<std::string>{alias + " transient mail=remote"});
    EXPECT_TRUE(stored(alias).Zone);
    EXPECT_EQ(calls_.sleeps, c.sleeps);
    // One order in both rows: giving up on the name does not cancel the certificate.
    EXPECT_EQ(calls_.issued.size(), 1u);
    // Comparing with gaveUp checks both directions: the message must come last after giving up and
    // must not when the name resolved.
    EXPECT_EQ(logs_.back() == alias + " does not answer here yet; the certificate is requested without it and picks it "
                                      "up on the next issue",
              c.gaveUp);
  }
  // The node still has the dns role here, so the missing zone is due to NoDNS alone.
  calls_ = {};
  ASSERT_TRUE(domainAliasAdd(ctx_, {.Domain = "shop.example", .Alias = "b.example", .NoDNS = true, .NoSSL = true}));
  EXPECT_TRUE(calls_.zones.empty());
  EXPECT_TRUE(calls_.issued.empty());

  // keep_zone leaves the zone; otherwise the dns node removes it.
  ASSERT_TRUE(domainAliasRemove(ctx_, {"shop.example", "A0.example", true}));
  ASSERT_TRUE(domainAliasRemove(ctx_, {"shop.example", "a1.example", false}));
  EXPECT_EQ(calls_.removed, std::vector<std::string>{"a1.example"});
  EXPECT_EQ(logs_.back(), "a1.example is no longer an alias of shop.example (shop.example itself is untouched)");
  // This alias was removed above. The message repeats the name as the caller typed it, capital
  // included.
  EXPECT_EQ(failureOrPlain(domainAliasRemove(ctx_, {"shop.example", "A0.example", false}).error()),
            "alias_not_found/alias: A0.example is not an alias of shop.example");
}

TEST_F(Aliases, TheTwoCertificateWarnings) {
  site("shop.example", "cert_source: custom\n");
  // The alias is still added; only the certificate order is left out, and the warning says so.
  ASSERT_TRUE(domainAliasAdd(ctx_, {.Domain = "shop.example", .Alias = "c.example"}));
  EXPECT_TRUE(calls_.issued.empty());
  EXPECT_EQ(warns_, std::vector<std::string>{
                        "[kelvra] shop.example serves an uploaded certificate, so the new name is not added to it.\n"
                        "         Upload a certificate that covers it, or switch to Let's Encrypt with `kelvctl ssl "
                        "issue shop.example`."});
  // Takes cert_source away again, and c.example with it, so the next add reaches the certificate
  // order.
  site("shop.example", "");
  warns_.clear();
  // A failed order must not fail the add: the alias stays and the error becomes a warning.
  calls_.issueErr = base::Errorf("dns_not_pointing_here");
  ASSERT_TRUE(domainAliasAdd(ctx_, {.Domain = "shop.example", .Alias = "d.example"}));
  EXPECT_EQ(warns_, std::vector<std::string>{
                        "[kelvra] the certificate of shop.example was not re-issued: dns_not_pointing_here\n"
                        "         The site keeps the certificate it has; run `kelvctl ssl issue shop.example` once DNS "
                        "is right."});
}

TEST_F(Aliases, ToggleValues) {
  struct Case {
    std::string value;
    // The setting as it stands, which a blank value keeps: an empty string with true gives on, two
    // spaces with false give off.
    bool current;
    std::string want;
  } cases[] = {
      {" YES ", false, "on"}, {"on", false, "on"}, {"1", false, "on"}, {"True", false, "on"},
      {"off", true, "off"},  {"0", true, "off"},  {"No", true, "off"}, {"false", true, "off"},
      {"", true, "on"},      {"  ", false, "off"},
      {"y", false, "invalid_value/mail: --mail takes on or off, not \"y\""},
  };
  for (const Case& c : cases) {
    auto r = aliasToggle("mail", c.value, c.current);
    // Folds value and failure into one string, so accepted and refused inputs share the want
    // column.
    EXPECT_EQ(r ? (*r ? "on" : "off") : failureOrPlain(r.error()), c.want) << c.value;
  }
}

TEST_F(Aliases, UpdateReissuesOnlyWhenTheKindChanges) {
  site("shop.example", "aliases:\n  - www.shop.example\n");
  // Redirect and Zone are left empty and so keep their values. Mail does not alter the kind, hence
  // no certificate order.
  auto v = domainAliasUpdate(ctx_, {.Domain = "shop.example", .Alias = "WWW.shop.example", .Mail = "off"});
  ASSERT_TRUE(v) << failureOrPlain(v.error());
  EXPECT_FALSE(v->Mail);
  EXPECT_TRUE(calls_.issued.empty());
  // The record holds an explicit false, which differs from an absent mail setting.
  EXPECT_EQ(stored("www.shop.example").Mail, std::optional<bool>(false));

  v = domainAliasUpdate(ctx_, {.Domain = "shop.example", .Alias = "www.shop.example", .Redirect = "on"});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Kind, "redirect");
  EXPECT_EQ(calls_.issued.size(), 1u);
  // The kind changes back to alias here, but NoSSL holds the order back and the count stays at 1.
  ASSERT_TRUE(domainAliasUpdate(ctx_, {.Domain = "shop.example", .Alias = "www.shop.example", .Redirect = "off",
                                       .NoSSL = true}));
  EXPECT_EQ(calls_.issued.size(), 1u);

  // Zone on without the dns role: stays off, and the update succeeds.
  v = domainAliasUpdate(ctx_, {.Domain = "shop.example", .Alias = "www.shop.example", .Zone = "on"});
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Zone);
  node("[web, dns]");
  ASSERT_TRUE(domainAliasUpdate(ctx_, {.Domain = "shop.example", .Alias = "www.shop.example", .Zone = "on"})->Zone);
  // Switching the zone off also removes it from the dns node, which the next line checks.
  ASSERT_FALSE(domainAliasUpdate(ctx_, {.Domain = "shop.example", .Alias = "www.shop.example", .Zone = "off"})->Zone);
  EXPECT_EQ(calls_.removed, std::vector<std::string>{"www.shop.example"});

  // The first bad switch refuses before anything changes.
  const std::string before = testing::ReadFile(paths::At("/etc/kelvra/domains/shop.example.yaml"));
  // Mail "on" is valid and would change the stored off, so an unchanged file proves nothing is
  // saved before every switch is read. The failure names redirect although zone is bad too.
  auto bad = domainAliasUpdate(ctx_, {.Domain = "shop.example", .Alias = "www.shop.example", .Mail = "on",
                                      .Redirect = "sometimes", .Zone = "y"});
  EXPECT_EQ(failureOrPlain(bad.error()), "invalid_value/redirect: --redirect takes on or off, not \"sometimes\"");
  EXPECT_EQ(testing::ReadFile(paths::At("/etc/kelvra/domains/shop.example.yaml")), before);
  EXPECT_EQ(failureOrPlain(domainAliasUpdate(ctx_, {.Domain = "shop.example", .Alias = "nope.example"}).error()),
            "alias_not_found/alias: nope.example is not an alias of shop.example");
}

TEST_F(Aliases, TheList) {
  // A website that does not exist gives an empty list, not a failure.
  EXPECT_EQ(domainAliasList(ctx_, {"ghost.example"})->Text(), "no aliases");
  ASSERT_TRUE(domainAliasAdd(ctx_, {.Domain = "shop.example", .Alias = "old.example", .Redirect = true, .NoMail = true}));
  // Without a domain the list covers the aliases of all websites.
  auto all = domainAliasList(ctx_, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Text(),
            "DOMAIN                           ALIAS                            KIND      MAIL  ZONE  SSL\n"
            "other.example                    taken.example                    alias     on    off   off\n"
            "shop.example                     old.example                      redirect  off   off   off");
  EXPECT_EQ(domainAliasList(ctx_, {"SHOP.example"})->Aliases.size(), 1u);
}

}  // namespace
}  // namespace kelvra::web
