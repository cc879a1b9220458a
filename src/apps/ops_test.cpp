// The application operations over the test-only fixture recipe (a marker
// file stands for the application) in a temporary root: scan, attach,
// detach, inspect, every text, what each caller may see through the account
// socket's server, and account removal through the recipes.
#include "apps/ops.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "account/removal.hpp"
#include "appengine/stage.hpp"
#include "apps/engine.hpp"
#include "apps/fixture_testing.hpp"
#include "apps/socket_testing.hpp"
#include "apps/register.hpp"
#include "base/paths.hpp"
#include "nodelock/lock.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry_testing.hpp"
#include "opreg/validator.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/scope_testing.hpp"
#include "state/node.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::apps {
namespace {

namespace fs = std::filesystem;
using apps::testing::Fixture;
using apps::testing::PlaceFixtureApp;
using kelvra::testing::said;

// The four entries cover the shapes of a PHP range: a lower bound, both bounds, an upper bound and
// none. The install and updates lines appear for `legacy` alone, whose InstallDepth is
// "setup-pending" and whose Upgrade is "owner"; the entries with "full" and "platform" get no such
// lines.
TEST(AppTexts, RecipeList) {
  EXPECT_EQ(AppRecipeList{}.Text(), "APPLICATIONS\n  (this build has no recipes)");
  AppRecipeList list;
  // Versions are held as digits without a dot and split after the first one for display, so "74"
  // prints as "PHP 7.4+".
  list.push_back({.Slug = "phpbb", .Name = "phpBB", .Summary = "A forum.", .NeedsDB = true, .CardDepth = "full",
                  .MinPHP = "74", .InstallDepth = "full", .Upgrade = "platform"});
  list.push_back({.Slug = "legacy", .Name = "Legacy", .Summary = "Old.", .CardDepth = "installed-only", .MinPHP = "72",
                  .MaxPHP = "81", .InstallDepth = "setup-pending", .Upgrade = "owner"});
  list.push_back({.Slug = "any", .Name = "Any", .Summary = "S.", .CardDepth = "full", .MaxPHP = "81",
                  .InstallDepth = "full", .Upgrade = "platform"});
  list.push_back({.Slug = "free", .Name = "Free", .Summary = "F.", .CardDepth = "full", .InstallDepth = "full",
                  .Upgrade = "platform"});
  EXPECT_EQ(list.Text(),
            "APPLICATIONS THIS NODE CAN INSTALL\n"
            "  phpbb        phpBB        database       PHP 7.4+     card: full\n"
            "               A forum.\n"
            "  legacy       Legacy       no database    PHP 7.2-8.1  card: installed-only\n"
            "               Old.\n"
            "               install: this platform places it; the application's own wizard is finished in a browser\n"
            "               updates: owned by whoever wrote the application, not by this platform\n"
            "  any          Any          no database    PHP <=8.1    card: full\n"
            "               S.\n"
            "  free         Free         no database    any PHP      card: full\n"
            "               F.");
  // With a single digit there is no minor part to split off, so no dot is printed.
  EXPECT_EQ(appPHPRange("7", ""), "PHP 7+");
}

TEST(AppTexts, ListsAndResults) {
  EXPECT_EQ(AppList{}.Text(), "APPLICATIONS\n  (none managed — run `kelvctl app scan`)");
  // A default list has its Records unset, which serialises as null and not as an empty array. The
  // socket cases further down look for that "null" when a caller has nothing to see.
  EXPECT_EQ(base::ToJSON(AppList{}), "null");
  // The rows cover three states of a card. Without a card the version is "?" and the check time
  // "never". The second row's "upd:2" matches one pending update of the application itself plus
  // one of a component. The third has a card with a version but no CheckedAt, and still prints
  // "never".
  AppList list{.Records = std::vector<AppRecord>{
                   {.ID = "phpbb:a.example/forum", .Account = "bob"},
                   {.ID = "drupal:b.example",
                    .Account = "carol",
                    .Card = AppCard{.CheckedAt = base::Time::Now().Add(base::Duration(-3 * base::Duration::Hour)),
                                    .Depth = "full",
                                    .Version = "10.2.1",
                                    .Update = "10.2.2",
                                    .Components = {{.Update = "2"}}}},
                   {.ID = "joomla:c.example", .Account = "dave", .Card = AppCard{.Depth = "installed-only", .Version = "5.0"}}}};
  EXPECT_EQ(list.Text(),
            "APPLICATIONS\n"
            "  phpbb:a.example/forum                    ?          upd:-    -               bob        never\n"
            "  drupal:b.example                         10.2.1     upd:2    full            carol      3h ago\n"
            "  joomla:c.example                         5.0        upd:-    installed-only  dave       never");

  AppScanResult none;
  EXPECT_EQ(none.Text(), "APPLICATION SCAN — 0 installation(s)\n\n  attached now: 0   already managed: 0");
  EXPECT_EQ(base::ToJSON(none), R"({"found":null})");
  // The star in the text comes from Attached on the single find. The "attached now" figure of 1
  // agrees with the one id in the result's own Attached list.
  AppScanResult scan{.Found = std::vector<AppFound>{{.ID = "phpbb:a.example", .Account = "bob", .Version = "3.3.11",
                                                     .Attached = true},
                                                    {.ID = "phpbb:a.example/old", .Account = "bob", .Version = "3.2"}},
                     .Attached = {"phpbb:a.example"},
                     .Missing = {"phpbb:gone.example", "phpbb:x.example"}};
  EXPECT_EQ(scan.Text(),
            "APPLICATION SCAN — 2 installation(s)\n"
            " * phpbb:a.example                              3.3.11     bob\n"
            "   phpbb:a.example/old                          3.2        bob\n"
            "\n  attached now: 1   already managed: 0"
            "\n  missing (in the registry, not on disk): phpbb:gone.example, phpbb:x.example"
            "\n  (they are kept; `kelvctl app scan --prune` detaches them)");
  // Once something is pruned, the count line gains "detached: 1" and the hint about --prune is
  // dropped. Checking with ends_with proves the hint is gone, because the missing line must now be
  // the last. That line still names both ids, the pruned one included.
  scan.Pruned = {"phpbb:gone.example"};
  EXPECT_TRUE(scan.Text().ends_with("already managed: 0   detached: 1"
                                    "\n  missing (in the registry, not on disk): phpbb:gone.example, phpbb:x.example"));

  EXPECT_EQ((AppAttachResult{.Instance = {.ID = "phpbb:a.example", .Account = "bob", .Label = "staging"}, .Added = true}
                 .Text()),
            "[kelvra] phpbb:a.example is now managed (staging, account bob)");
  // Added is left false here, which selects the "already managed" wording; the label and account
  // are then not shown.
  EXPECT_EQ((AppAttachResult{.Instance = {.ID = "phpbb:a.example"}}.Text()), "[kelvra] phpbb:a.example was already managed");
  EXPECT_EQ((AppDetachResult{.Instance = "phpbb:a.example", .Detached = true}.Text()),
            "[kelvra] phpbb:a.example is no longer managed. Nothing inside the installation was touched.");
  EXPECT_EQ((AppDetachResult{.Instance = "phpbb:a.example"}.Text()), "[kelvra] phpbb:a.example was not managed; nothing to do");
}

// bob owns shop.test, carol blog.test; the reseller res owns the account
// cust, which serves cust.test. The fixture "phpbb" sits in shop.test's
// root and its forum/ directory, and in blog.test's root.
class AppOps : public ::testing::Test {
 protected:
  // The order matters: docroot() loads a domain to learn its account, so SaveScopeAccounts has to
  // run before the first fixture is placed.
  void SetUp() override {
    phpbb_ = Fixture({.Slug = "phpbb", .Name = "phpBB", .MinPHP = "74"});
    drupal_ = Fixture({.Slug = "drupal", .Name = "Drupal"});
    // The fixture keeps its own shared pointers to these recipes, so a test can later change how
    // they behave, for example through cardError or toolHook.
    apps::testing::UseRecipes({phpbb_, drupal_});
    state::NodeState node;
    node.Hostname = "node1.host.test";
    node.Roles = {"web"};
    node.Webserver = "nginx";
    ASSERT_TRUE(node.Save());
    state::testing::SaveScopeAccounts();
    // The four installations carry different versions, so a result can be traced to its site by
    // version alone. The places that must not be searched get version "1", which would stand out
    // in a scan.
    PlaceFixtureApp(docroot("shop.test"), "phpbb", "3.3.11");
    PlaceFixtureApp(docroot("shop.test") + "/forum", "phpbb", "3.2.0");
    PlaceFixtureApp(docroot("blog.test"), "phpbb", "3.3.10");
    PlaceFixtureApp(docroot("cust.test"), "phpbb", "3.3.9");
    // Never searched: a hidden directory, two levels down, a link.
    PlaceFixtureApp(docroot("shop.test") + "/.old", "phpbb", "1");
    PlaceFixtureApp(docroot("shop.test") + "/deep/er", "phpbb", "1");
    // The link leads to carol's document root, which does hold an installation. A scan that
    // followed it would report phpbb:shop.test/linked under bob.
    fs::create_directory_symlink(paths::At(docroot("blog.test")), paths::At(docroot("shop.test") + "/linked"));
    admin_.Actor = "cli";
    // The callback writes to a member of the fixture, and lines pile up across calls. Tests that
    // compare logs_ exactly clear it just before the call in question.
    admin_.Log = [this](const std::string& l) { logs_.push_back(l); };
  }
  // Returns the path as the node would name it, without the temporary root; wrap it in paths::At
  // before touching the file system directly. The loaded domain is dereferenced unchecked, so the
  // domain must already be saved.
  static std::string docroot(const std::string& domain) { return "/home/" + state::LoadDomain(domain)->Account + "/domains/" + domain + "/public_html"; }
  // Keeps the order of the rows, so comparisons against a literal list check the sorting as well
  // as the contents.
  std::vector<std::string> ids(const std::vector<AppRecord>& rows) {
    std::vector<std::string> out;
    for (const AppRecord& r : rows) out.push_back(r.ID);
    return out;
  }

  // Declared first, so the temporary root exists before the other members are built and outlives
  // them on destruction.
  kelvra::testing::ScopedRoot root_;
  std::shared_ptr<apps::testing::FixtureRecipe> phpbb_, drupal_;
  opreg::Ctx admin_;
  std::vector<std::string> logs_;
};

TEST_F(AppOps, ScanFindsAttachesAndPrunes) {
  // Attach off: found and listed, nothing written.
  auto look = appScan(admin_, {.Attach = false});
  ASSERT_TRUE(look) << said(look.error());
  ASSERT_TRUE(look->Found);
  std::vector<std::string> found;
  // Flattens a find to "id=version", with a star if it is attached. The expected values carry no
  // star, and the missing "=1" entries show that the hidden, deeper and linked places were
  // skipped.
  for (const AppFound& f : *look->Found) found.push_back(f.ID + "=" + f.Version + (f.Attached ? "*" : ""));
  EXPECT_EQ(found, (std::vector<std::string>{"phpbb:blog.test=3.3.10", "phpbb:cust.test=3.3.9",
                                             "phpbb:shop.test=3.3.11", "phpbb:shop.test/forum=3.2.0"}));
  EXPECT_TRUE(look->Attached.empty());
  EXPECT_FALSE(fs::exists(paths::At("/var/lib/kelvra/apps/registry.json")));
  // Index 3 is the forum by the order just asserted. Dir is the node path without the temporary
  // root.
  EXPECT_EQ((*look->Found)[3].Dir, docroot("shop.test") + "/forum");
  EXPECT_EQ((*look->Found)[3].URL, "https://shop.test/forum");

  // One account only, attaching.
  logs_.clear();
  auto bob = appScan(admin_, {.Account = "bob"});
  ASSERT_TRUE(bob);
  // Attach was not given in the parameters, and the finds are attached: attaching is the default
  // and looking without writing has to be asked for.
  EXPECT_EQ(bob->Attached, (std::vector<std::string>{"phpbb:shop.test", "phpbb:shop.test/forum"}));
  // Two lines are logged for an attached installation: a short one with the id and a longer one
  // with the name, version and account.
  EXPECT_EQ(logs_, (std::vector<std::string>{"attached phpbb:shop.test", "attached phpbb:shop.test (phpBB 3.3.11, account bob)",
                                             "attached phpbb:shop.test/forum",
                                             "attached phpbb:shop.test/forum (phpBB 3.2.0, account bob)"}));
  // Reads the registry back from disk, so the checks below cover what was stored and not what the
  // scan returned.
  auto registry = LoadAppRegistry();
  ASSERT_TRUE(registry);
  const AppRecord* stored = registry->Get("phpbb:shop.test/forum");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->Source, "scan");
  EXPECT_EQ(stored->Label, "production");
  EXPECT_EQ(stored->Path, "forum");

  // The whole node: the known ones are already managed.
  auto all = appScan(admin_, {});
  ASSERT_TRUE(all);
  // Attached and Already split the four finds between them: bob's two were stored by the previous
  // scan, the other two are new.
  EXPECT_EQ(all->Attached, (std::vector<std::string>{"phpbb:blog.test", "phpbb:cust.test"}));
  EXPECT_EQ(all->Already, (std::vector<std::string>{"phpbb:shop.test", "phpbb:shop.test/forum"}));

  // The forum goes away: missing, kept; with --prune, detached.
  fs::remove_all(paths::At(docroot("shop.test") + "/forum"));
  auto kept = appScan(admin_, {.Account = "bob"});
  ASSERT_TRUE(kept);
  // A missing entry is one that the registry holds but the scan did not find. The scan covers bob
  // alone, and the entries of carol and cust are not reported as missing.
  EXPECT_EQ(kept->Missing, (std::vector<std::string>{"phpbb:shop.test/forum"}));
  EXPECT_TRUE(kept->Pruned.empty());
  EXPECT_NE(LoadAppRegistry()->Get("phpbb:shop.test/forum"), nullptr);
  // The plain scan before left the entry in the registry, so this one finds it missing again and
  // can detach it.
  auto pruned = appScan(admin_, {.Account = "bob", .Prune = true});
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->Pruned, (std::vector<std::string>{"phpbb:shop.test/forum"}));
  EXPECT_EQ(LoadAppRegistry()->Get("phpbb:shop.test/forum"), nullptr);
  // Four were attached and one pruned, which leaves three; pruning under bob did not touch the
  // others.
  EXPECT_EQ(LoadAppRegistry()->Apps.size(), 3u);
}

TEST_F(AppOps, AttachRefusals) {
  struct Case {
    AppAttachParams p;
    std::string want;
  } cases[] = {
      {{.App = "typo3", .Domain = "shop.test"},
       "not_found/app: \"typo3\" is not an application this node knows; `kelvctl app recipes` lists them"},
      {{.App = "phpbb", .Domain = "none.test"}, "domain \"none.test\" does not exist"},
      // The account is checked before the path.
      {{.App = "phpbb", .Domain = "shop.test", .Path = "../blog", .Account = "carol"},
       "account_mismatch/account: shop.test is served by account bob, so an installation in it can only be adopted "
       "under bob — not under carol"},
      {{.App = "phpbb", .Domain = "shop.test", .Path = "forum/../../x"},
       "invalid_parameter/path: path must be one or more plain directory names below the document root, got "
       "\"forum/../../x\""},
      {{.App = "drupal", .Domain = "shop.test"},
       "not_found/app: there is no Drupal installation at /home/bob/domains/shop.test/public_html"},
  };
  // The cases follow the path of an attach: the recipe, the domain, the account, the shape of the
  // path, and last whether the application is really on disk. The drupal case passes the first
  // four, and fails because shop.test's root holds the other fixture.
  for (const Case& c : cases) {
    auto r = appAttach(admin_, c.p);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(said(r.error()), c.want);
  }
  // None of the refusals may leave a registry file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(paths::At("/var/lib/kelvra/apps/registry.json")));

  // The input is normalised before it is used: " PhpBB " becomes "phpbb" and "/forum/" becomes
  // "forum", giving the id phpbb:shop.test/forum. Naming the account is allowed when it is the one
  // that serves the domain.
  auto added = appAttach(admin_, {.App = " PhpBB ", .Domain = "shop.test", .Path = "/forum/", .Label = "staging", .Account = "bob"});
  ASSERT_TRUE(added) << said(added.error());
  EXPECT_TRUE(added->Added);
  EXPECT_EQ(added->Instance.ID, "phpbb:shop.test/forum");
  EXPECT_EQ(added->Instance.Label, "staging");
  logs_.clear();
  // Attaching again is a success with Added false, not an error. It leaves the stored record
  // alone: no label is given here, and "staging" survives, as the last check shows.
  auto again = appAttach(admin_, {.App = "phpbb", .Domain = "shop.test", .Path = "forum"});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Added);
  EXPECT_EQ(again->Text(), "[kelvra] phpbb:shop.test/forum was already managed");
  EXPECT_TRUE(logs_.empty());
  EXPECT_EQ(again->Instance.Label, "staging");
}

TEST_F(AppOps, DetachRefusalsAndForgetting) {
  ASSERT_TRUE(appAttach(admin_, {.App = "phpbb", .Domain = "shop.test"}));
  struct Case {
    std::string id, want;
  } cases[] = {
      {"shop.test", "invalid_parameter/instance: \"shop.test\" is not an installation id; they look like "
                    "`wordpress:example.com` or `phpbb:example.com/forum`"},
      {"typo3:shop.test",
       "not_found/app: \"typo3\" is not an application this node knows; `kelvctl app recipes` lists them"},
      {"phpbb:blog.test", "not_found/instance: phpbb:blog.test is not a managed application; `kelvctl app list` shows "
                          "them and `kelvctl app scan` finds new ones"},
  };
  // The refusals go from the form of the id to the recipe and then to the registry. blog.test does
  // have an installation on disk, but it was not attached in this test, so detaching depends on
  // the registry and not on the files.
  for (const Case& c : cases) {
    auto r = appDetach(admin_, {.Instance = c.id});
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(said(r.error()), c.want);
  }
  const std::string before = kelvra::testing::ReadFile(paths::At("/var/lib/kelvra/apps/registry.json"));
  logs_.clear();
  // Spaces are trimmed and both halves of the id are lowercased before the lookup; the result and
  // the log carry the normalised id.
  auto gone = appDetach(admin_, {.Instance = " PHPBB:Shop.Test "});
  ASSERT_TRUE(gone) << said(gone.error());
  EXPECT_TRUE(gone->Detached);
  EXPECT_EQ(gone->Instance, "phpbb:shop.test");
  EXPECT_EQ(logs_, (std::vector<std::string>{"detached phpbb:shop.test"}));
  EXPECT_TRUE(LoadAppRegistry()->Apps.empty());
  // The files are untouched.
  EXPECT_TRUE(fs::exists(paths::At(docroot("shop.test") + "/" + apps::testing::FixtureMarker("phpbb"))));
  // A store detach of an unknown id leaves the file as it was.
  ASSERT_TRUE(appAttach(admin_, {.App = "phpbb", .Domain = "shop.test"}));
  const std::string now = kelvra::testing::ReadFile(paths::At("/var/lib/kelvra/apps/registry.json"));
  // Calls the recipe's store directly, because appDetach would refuse this id before getting that
  // far. At this level an unknown id is a successful call that yields false.
  auto none = phpbb_->detach(admin_, "phpbb:none.test");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(kelvra::testing::ReadFile(paths::At("/var/lib/kelvra/apps/registry.json")), now);
  (void)before;
}

TEST_F(AppOps, InspectStoresCardsAndKeepsFailuresOut) {
  // An inspection works on managed installations, so the scan has to fill the registry first.
  ASSERT_TRUE(appScan(admin_, {}));
  auto r = appInspect(admin_, {.Account = "bob"});
  ASSERT_TRUE(r) << said(r.error());
  ASSERT_EQ(r->Measured.size(), 2u);
  EXPECT_EQ(r->Measured[0].Card->Version, "3.3.11");
  // The card must be both returned and stored; the line above checks the returned copy, this one
  // the registry.
  EXPECT_EQ(LoadAppRegistry()->Get("phpbb:shop.test")->Card->Version, "3.3.11");

  // From here on measuring fails. The message has two lines to show that just the first one ends
  // up in the card's Errors.
  phpbb_->cardError = "the catalogue is missing\nsecond line";
  const std::string before = kelvra::testing::ReadFile(paths::At("/var/lib/kelvra/apps/registry.json"));
  auto failed = appInspect(admin_, {.Instance = "phpbb:blog.test"});
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->Measured.size(), 1u);
  // A failed measurement is still reported as a card, with the lesser depth, the error and a check
  // time, so the caller sees what happened without the operation itself failing.
  EXPECT_EQ(failed->Measured[0].Card->Depth, "installed-only");
  EXPECT_EQ(failed->Measured[0].Card->Errors, (std::vector<std::string>{"the catalogue is missing"}));
  EXPECT_FALSE(failed->Measured[0].Card->CheckedAt.IsZero());
  // Comparing the whole file shows that the failed card was not stored and that bob's cards from
  // the first inspection were left as they were.
  EXPECT_EQ(kelvra::testing::ReadFile(paths::At("/var/lib/kelvra/apps/registry.json")), before);

  // An id that matches nothing gives an empty result, not an error. Here the list is set but
  // empty, so the JSON is [] and not null.
  auto nothing = appInspect(admin_, {.Instance = "phpbb:none.test"});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(base::ToJSON(*nothing), R"({"measured":[]})");
}

// A recipe whose own update pipeline runs the site's own tools (as
// WordPress's does): the run it reports is green, behind a restore point.
class OwnUpgrade : public apps::testing::FixtureRecipe, public appSafeUpgrader {
 public:
  // Uses the same slug as the plain fixture recipe, so the two are alternatives: a test puts one
  // or the other into UseRecipes.
  OwnUpgrade() : FixtureRecipe({.Slug = "phpbb", .Name = "phpBB", .MinPHP = "74"}) {}
  appUpgradeOutcome safeUpgrade(opreg::Ctx&, appInstance& inst, const appChangeOptions&) const override {
    // The hook stands for the time the site's tools take. The test below blocks in it to hold the
    // update at this point.
    if (toolHook) toolHook();
    return {AppRun{.ID = "run-own", .Instance = inst.rec->ID, .Snapshot = "own-point", .Verdict = "green"}, nullptr};
  }
};

// The site's own tools run as long as they take (a card's measuring, an
// update, an installer): each operation runs them beside the node write
// lock, so an administrator's change takes the lock at once meanwhile. An
// inspection takes the lock afterwards to store the card, so the card waits
// for the administrator; an update or an install needs no more of the node
// and ends while the administrator still holds it.
TEST_F(AppOps, AnApplicationsOwnToolsNeverHoldTheNode) {
  // The operations are called by name through the socket server, so they have to be registered
  // first.
  apps::testing::RegisterAppOpsOnce();
  auto own = std::make_shared<OwnUpgrade>();
  auto installer = std::make_shared<apps::testing::InstallingFixture>(
      AppRecipeMeta{.Slug = "phpbb", .Name = "phpBB", .MinPHP = "74"});
  // Reads the version from the registry on disk at the moment of the call. "none" covers a failed
  // load, an unknown id and a record without a card. The string is copied out before the loaded
  // registry, which owns the record, goes away.
  auto card = [] {
    auto reg = LoadAppRegistry();
    const AppRecord* rec = reg ? reg->Get("phpbb:shop.test") : nullptr;
    return rec && rec->Card ? rec->Card->Version : std::string("none");
  };
  struct Case {
    const char* name;
    std::shared_ptr<apps::testing::FixtureRecipe> recipe;
    std::string actor, op, params;
    std::function<void()> arrange;
    bool storesUnderTheNode;  // the result waits for the administrator
    // May be null, as for the update, where the answer alone is checked. `before` is compared just
    // for cases that store under the node lock; `after` wherever this is set.
    std::function<std::string()> stored;
    std::string before, after;
  } cases[] = {
      {"inspect", phpbb_, "user:bob", "app.inspect", R"({"instance":"phpbb:shop.test"})",
       [&] { PlaceFixtureApp(docroot("shop.test"), "phpbb", "3.3.12"); }, true, card, "none", "3.3.12"},
      {"update", own, "root", "app.update", R"({"instance":"phpbb:shop.test"})",
       [] {
         // Moves the site to PHP "83", the build whose files are placed further down.
         auto shop = state::LoadDomain("shop.test");
         ASSERT_TRUE(shop);
         shop->PHP = "83";
         ASSERT_TRUE(shop->Save());
       },
       false, nullptr, "", ""},
      {"install", installer, "root", "app.install", R"({"app":"phpbb","domain":"inst.test","admin_email":"a@b.test"})",
       [&] {
         // The scan has already run when this site is created, so finding phpbb:inst.test managed
         // afterwards can only be the work of the install.
         auto site = apps::testing::SaveInstallSite("nobody", "inst.test", "83", {"web"});
         ASSERT_TRUE(site);
         fs::create_directories(paths::At(site->Docroot()));
         // Replaces choosing and staging a release, so the install works from a tree made here.
         // PlaceFixtureApp gets the node path, while the staged release gets paths already mapped
         // into the temporary root.
         appengine::appSetMirrorOverrideForTesting(
             {.SelectRelease = [](std::string_view, std::string_view) -> base::Result<appengine::AppRelease> {
                return appengine::AppRelease{.Version = "3.3.11"};
              },
              .StageRelease = [](opreg::Ctx&, const appengine::AppRelease& r,
                                 std::string_view) -> base::Result<appengine::appStagedRelease> {
                const std::string root = "/var/lib/kelvra/apps/stage/stage-" + r.Version;
                PlaceFixtureApp(root + "/tree", "phpbb", r.Version);
                return appengine::appStagedRelease::ForTesting(paths::At(root + "/tree"), r, paths::At(root));
              }});
       },
       false,
       [] {
         // Two checks are needed: the lookup itself may fail, or it may succeed with nothing
         // found.
         auto rec = appFindInstance("phpbb:inst.test");
         return rec && *rec ? std::string("managed") : std::string("none");
       },
       "", "managed"},
  };
  // The PHP build the sites' tools would run on.
  kelvra::testing::WriteFile(paths::At("/opt/kelvra/php/83/sbin/php-fpm"), "");
  // The command-line PHP is a script with nothing but its first line, so running it does nothing
  // and exits with 0. It needs the execute permission set below; the php-fpm file is an empty
  // placeholder.
  kelvra::testing::WriteFile(paths::At("/opt/kelvra/php/83/bin/php"), "#!/bin/sh\n");
  fs::permissions(paths::At("/opt/kelvra/php/83/bin/php"), fs::perms::owner_all);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The three recipes share one slug, so the list is swapped in each round to decide which one
    // serves the call.
    apps::testing::UseRecipes({c.recipe, drupal_});
    // Runs before arrange, so the installation is managed but has no card yet, which is the "none"
    // that the inspect case expects.
    ASSERT_TRUE(appScan(admin_, {}));
    if (c.arrange) c.arrange();
    // A handshake in two directions: `running` tells the test that the tool has started, `finish`
    // lets the tool return.
    std::promise<void> running, finish;
    std::shared_future<void> finished = finish.get_future().share();
    std::atomic<bool> entered{false};
    c.recipe->toolHook = [&] {
      // The hook may be entered more than once in a single call, and setting a promise a second
      // time throws, so just the first entry signals.
      if (!entered.exchange(true)) running.set_value();
      // The limit lets the tool's thread end even if nobody signals. Once `finish` is set, later
      // entries pass straight through.
      finished.wait_for(std::chrono::seconds(20));
    };
    usersock::testing::SocketCaller socket;
    std::pair<int, std::string> answer;
    // The call blocks until the operation is over, so it gets a thread of its own. `answer` is
    // written there without a lock and may be read only after the join in `ended`.
    std::thread call([&] { answer = socket.call(c.actor, c.op, c.params); });
    const bool began = running.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    bool waited = false;
    // The tool is still held in its hook here, so getting the lock at once shows that the
    // operation does not hold it. The callback records having to wait. If the tool did not start
    // in time, an error is made instead, so both failures share one way out.
    auto admin = began ? nodelock::AcquireWait(paths::Tasks(), base::Duration(3 * base::Duration::Second),
                                               [&] { waited = true; })
                       : base::Result<std::unique_ptr<nodelock::Handle>>(base::Fail(base::New("the tool never ran")));
    // Set whether or not the lock was obtained, and before the join; otherwise the join would sit
    // out the hook's 20 seconds.
    finish.set_value();
    // Must run once on each way out, since destroying a joinable std::thread terminates the
    // program. The join comes first: the hook refers to locals of this round, and the call's
    // thread may still be using it.
    auto ended = [&] {
      call.join();
      c.recipe->toolHook = nullptr;
      appengine::appSetMirrorOverrideForTesting({});
    };
    if (!admin) {
      ended();
      ADD_FAILURE() << said(admin.error()) << ": " << answer.first << " " << answer.second;
      continue;
    }
    EXPECT_FALSE(waited) << "the tool ran under the node write lock";
    if (c.storesUnderTheNode) {
      // The tool has been let go, so this gives the operation time to reach the lock. The card
      // must still be absent, because this thread holds the node. The release has to come before
      // the join, or the two would wait on each other.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(c.stored(), c.before);
      (*admin)->Release();
      ended();
    } else {
      // Joining with the lock held is the point of the check: an operation that wanted the lock
      // now would be waiting for this thread, which is waiting for it.
      ended();  // while the administrator holds the node
      if (c.stored) {
        EXPECT_EQ(c.stored(), c.after);
      }
      (*admin)->Release();
    }
    EXPECT_EQ(answer.first, 200) << answer.second;
    // The status alone does not settle the outcome, so the answer is also searched for "done".
    EXPECT_NE(answer.second.find("\"done\""), std::string::npos) << answer.second;
    if (c.stored) {
      EXPECT_EQ(c.stored(), c.after);
    }
  }
}

TEST_F(AppOps, ListingFiltersAndOpening) {
  ASSERT_TRUE(appScan(admin_, {}));
  EXPECT_EQ(ids(*appListOp(admin_, {}).value().Records),
            (std::vector<std::string>{"phpbb:blog.test", "phpbb:cust.test", "phpbb:shop.test", "phpbb:shop.test/forum"}));
  // Filtering by an application that is not among the recipes is no error; Records simply stays
  // unset.
  EXPECT_FALSE(appListOp(admin_, {.App = "wordpress"})->Records);
  // The id given as a filter is matched without regard to case.
  EXPECT_EQ(ids(*appListOp(admin_, {.Instance = "PHPBB:SHOP.TEST/FORUM"})->Records),
            (std::vector<std::string>{"phpbb:shop.test/forum"}));

  // Copies the record, because the registry it belongs to is a temporary that ends with this
  // statement.
  AppRecord rec = *LoadAppRegistry()->Get("phpbb:shop.test/forum");
  auto inst = appOpenInstance(admin_, rec);
  // Without a PHP for the tools here, opening ends at the PHP choice.
  if (inst) {
    EXPECT_EQ(inst->dir, docroot("shop.test") + "/forum");
    // The record's URL is https, but the domain has no SSL yet, so the probe goes over http.
    EXPECT_EQ(inst->probeBase(), "http://shop.test/forum");
    // The instance points at the caller's record and does not copy it, so `rec` must outlive
    // `inst`.
    EXPECT_EQ(inst->rec, &rec);
  } else {
    EXPECT_EQ(base::As<opreg::Failure>(inst.error())->Code, "php_not_installed") << said(inst.error());
  }
  // The marker file is what makes the directory an installation, so removing it is enough to make
  // the application vanish.
  fs::remove(paths::At(docroot("shop.test") + "/forum/" + apps::testing::FixtureMarker("phpbb")));
  auto gone = appOpenInstance(admin_, rec);
  ASSERT_FALSE(gone);
  EXPECT_EQ(said(gone.error()),
            "not_found/app: phpbb:shop.test/forum: there is no phpBB at /home/bob/domains/shop.test/public_html/forum "
            "any more (`kelvctl app scan --prune` clears entries like this)");
  // Just the domain is changed, so the message still names the old id while reporting that the
  // domain is unknown.
  rec.Domain = "none.test";
  EXPECT_EQ(said(appOpenInstance(admin_, rec).error()),
            "not_found/app: phpbb:shop.test/forum: the domain is not on this node any more");

  appInstance secure{.rec = &rec, .dom = *state::LoadDomain("shop.test")};
  // The record still has Path "forum" and Domain "none.test", so the result below can come from
  // nothing but this URL, with its trailing slash removed.
  rec.URL = "https://shop.test/";
  secure.dom.SSL = true;
  EXPECT_EQ(secure.probeBase(), "https://shop.test");
  EXPECT_EQ(appInstance{.rec = &rec}.probeBase(), "https://shop.test");
  // Spaces and outer slashes do not matter in a path, and "/" alone means the document root
  // itself.
  EXPECT_EQ(appDirFor(secure.dom, " /forum/ "), appDirFor(secure.dom, "forum"));
  EXPECT_EQ(appDirFor(secure.dom, "/"), docroot("shop.test"));
  EXPECT_EQ(appURLFor("shop.test", "/forum/"), "https://shop.test/forum");
}

TEST_F(AppOps, TheRecipeRegistry) {
  EXPECT_EQ((*appRecipeFor(" PhpBB "))->meta().Name, "phpBB");
  // The lookup ignores case and outer spaces, but the message quotes the name as it was typed,
  // here with its trailing space.
  EXPECT_EQ(said(appRecipeFor("Typo3 ").error()),
            "not_found/app: \"Typo3 \" is not an application this node knows; `kelvctl app recipes` lists them");
  std::vector<std::string> slugs;
  for (const appRecipe* r : appRecipeList()) slugs.push_back(r->meta().Slug);
  // The list is sorted by slug; the recipes were registered in the opposite order.
  EXPECT_EQ(slugs, (std::vector<std::string>{"drupal", "phpbb"}));
  // The generic store's capabilities.
  ASSERT_TRUE(appAttach(admin_, {.App = "phpbb", .Domain = "shop.test"}));
  AppRecord rec{.ID = "PHPBB:shop.test"};
  // These calls return an error value, so false means success. The id is written in capitals and
  // still reaches the stored record. The database name is set in the caller's copy too, as the
  // next line checks.
  ASSERT_FALSE(phpbb_->recordDatabase(rec, "bob_phpbb", "bob_phpbb"));
  EXPECT_EQ(rec.Database, "bob_phpbb");
  ASSERT_FALSE(phpbb_->updatePolicy(rec, [](AppPolicy& p) { p.Updates = "all"; }));
  EXPECT_EQ(LoadAppRegistry()->Get("phpbb:shop.test")->Policy->Updates, "all");
  // The database user was stored before the policy changed, so this also shows that the policy
  // update kept the rest of the record.
  EXPECT_EQ(LoadAppRegistry()->Get("phpbb:shop.test")->DBUser, "bob_phpbb");
  AppRecord gone{.ID = "phpbb:none.test"};
  // The two calls differ for an id that is not managed: saving a card passes without an error,
  // while changing the policy reports not_found.
  EXPECT_FALSE(phpbb_->saveCard(gone, {}));
  EXPECT_EQ(said(phpbb_->updatePolicy(gone, [](AppPolicy&) {})), "not_found/app: phpbb:none.test is not managed");
}

// Through the account socket's server: what each account may see.
TEST_F(AppOps, AccountScopeOverTheSocket) {
  apps::testing::RegisterAppOpsOnce();
  apps::testing::UseRecipes({phpbb_, drupal_});
  ASSERT_TRUE(appScan(admin_, {}));
  // A run is saved for both bob and carol, so the app.runs cases could show one account's run
  // leaking to the other. The slug turns the id's colon into an underscore, giving
  // "run-phpbb_shop.test".
  for (const char* id : {"phpbb:shop.test", "phpbb:blog.test"})
    ASSERT_FALSE(SaveAppRun({.ID = "run-" + AppInstanceSlug(id), .Instance = id, .Action = "upgrade", .Verdict = "green"}));
  // A row holds the caller, operation, parameters and status, then a text the answer should
  // contain and one it should not. Refusal takes several forms: naming another account gives 403,
  // asking for another's runs by instance 404, while listing or inspecting another's instance
  // succeeds with nothing in it.
  apps::testing::ExpectSocketCases({
      {"user:bob", "app.list", "{}", 200, "phpbb:shop.test/forum", "blog.test"},
      {"user:bobby", "app.list", "{}", 200, "null", "shop.test"},
      {"user:res", "app.list", R"({"account":"cust"})", 200, "phpbb:cust.test", "shop.test"},
      {"user:carol", "app.list", R"({"account":"bob"})", 403, "not yours", "shop.test"},
      {"user:cust", "app.list", R"({"instance":"phpbb:shop.test"})", 200, "null", "forum"},
      {"user:bob", "app.inspect", R"({"instance":"phpbb:blog.test"})", 200, "measured", "3.3.10"},
      {"user:bob", "app.inspect", "{}", 200, "3.2.0", "3.3.10"},
      {"user:bob", "app.scan", "{}", 200, "phpbb:shop.test/forum", "blog.test"},
      {"user:bob", "app.scan", R"({"account":"carol"})", 403, "not yours", "blog.test"},
      {"user:bob", "app.recipes", "{}", 200, "phpbb", "no such"},
      {"user:bob", "app.detach", R"({"instance":"phpbb:blog.test"})", 403, "is not something a hosting account may do",
       "detached"},
      {"user:bob", "app.attach", R"({"app":"phpbb","domain":"blog.test"})", 403,
       "is not something a hosting account may do", "managed"},
      {"user:bob", "app.runs", "{}", 200, "run-phpbb_shop.test", "blog.test"},
      {"user:bob", "app.runs", R"({"account":"carol"})", 403, "not yours", "blog.test\","},
      {"user:bob", "app.runs", R"({"instance":"phpbb:blog.test"})", 404, "is not a managed application", "run-"},
      {"user:bob", "app.update", R"({"instance":"phpbb:shop.test"})", 403, "is not something a hosting account may do",
       "verdict"},
      {"root", "app.list", "{}", 200, "phpbb:blog.test", "no such"},
  });
  // The handlers' own scope: another account's name is not_found, a user
  // whose account is gone is forbidden.
  opreg::Ctx bob{.Actor = "user:bob"};
  // Calling the handler directly goes past the server's own check, which answers 403 for the same
  // request above.
  EXPECT_EQ(said(appVisibleRows(bob, "carol", "", "").error()),
            "not_found/account: there is no WordPress site here that belongs to carol");
  // The wording is the same as for an id that is not managed at all, so bob cannot tell from it
  // that carol's installation exists.
  EXPECT_EQ(said(appResolve(bob, "phpbb:blog.test").error()),
            "not_found/instance: phpbb:blog.test is not a managed application; `kelvctl app list` shows them and "
            "`kelvctl app scan` finds new ones");
  opreg::Ctx ghost{.Actor = "user:ghost"};
  EXPECT_EQ(said(appVisibleRows(ghost, "bob", "", "").error()),
            "forbidden/account: ghost is not a hosting account on this node");
  opreg::Ctx res{.Actor = "user:res"};
  // A reseller may look into an account it owns, but the next check shows that this does not
  // extend to bob.
  EXPECT_EQ(ids(*appVisibleRows(res, "cust", "", "")), (std::vector<std::string>{"phpbb:cust.test"}));
  EXPECT_FALSE(appVisibleRows(res, "bob", "", ""));
  // A prefix of another account's name is another account.
  opreg::Ctx bobby{.Actor = "user:bobby"};
  EXPECT_TRUE(appVisibleRows(bobby, "", "", "")->empty());
  EXPECT_FALSE(appVisibleRows(bobby, "bob", "", ""));
  // The handler refuses this by itself, without the server's rule against hosting accounts
  // attaching.
  EXPECT_FALSE(appAttach(bobby, {.App = "phpbb", .Domain = "shop.test"}));
}

TEST_F(AppOps, AccountRemovalForgetsOnlyThatAccount) {
  ASSERT_TRUE(appScan(admin_, {}));
  // The steps are shared by the whole process. They are copied, extended by the hooks, and put
  // back before the first assertion, because a failing ASSERT leaves the test at once and would
  // otherwise carry the hooks into later tests.
  account::RemovalSteps saved = account::removalSteps();
  registerAccountHooks();
  auto n = account::dropAccountInstallations(admin_, "bob");
  account::removalSteps() = saved;
  ASSERT_TRUE(n) << n.error().Message();
  // bob has two installations, the root of shop.test and its forum/ directory.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(ids(LoadAppRegistry()->List("", "")), (std::vector<std::string>{"phpbb:blog.test", "phpbb:cust.test"}));
  // Removing the account's entries changes the registry only; the files stay in place.
  EXPECT_TRUE(fs::exists(paths::At(docroot("shop.test") + "/forum/" + apps::testing::FixtureMarker("phpbb"))));
}

}  // namespace
}  // namespace kelvra::apps
