// The Drupal recipe in the recipes' bed, run inside it as root: the real
// account user, Debian's php8.2-cli through the engine's runner, the bed's
// MariaDB for the site's database login. drush is the stand-in of
// standin_testing.hpp (Drupal is packaged neither in Debian 12 nor in the
// npm registry), so these cases show the recipe's drush calls, their
// arguments and environment and its reading of the answers, and what root
// itself does to the tree: the mode of sites/default, the trusted-host edit
// of settings.php, a link planted in the tree refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "appengine/catalog.hpp"
#include "apps/maintenance.hpp"
#include "apps/recipe.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "recipes/drupal.hpp"
#include "recipes/standin_testing.hpp"
#include "sys/account.hpp"

namespace kelvra::recipes {
namespace {

namespace fs = std::filesystem;
using apps::testing::FailureText;
using testing::BedShell;
using testing::CallLines;
using testing::CallValue;
using testing::ToolAnswer;
using testing::ToolCalls;

constexpr std::string_view kOldSettings = "<?php\n$databases = [];\n";
constexpr std::string_view kTrustLines =
    "\n// Added by Kelvra: the host name this website is served under.\n"
    "$settings['trusted_host_patterns'] = ['^%s$'];\n";

// A drush command as the stand-in's answers and call lines name it.
std::string drushCall(const std::string& command) { return std::string(kDrushScript) + " " + command; }

class DrupalBed : public testing::RecipeBed {
 protected:
  // A website of its own with a Drupal tree of `version` in its document
  // root, owned by the account (sites/default at 0555, as a finished
  // install leaves it), drush's stand-in scripted with `answers`.
  void site(const std::string& account, const std::map<std::string, ToolAnswer>& answers = {},
            const std::string& version = "10.3.1") {
    s_ = testing::BedSite(account, account + ".test");
    placeTree(s_.Docroot, version);
    testing::ScriptTools(account, answers);
    BedShell("chown -R " + account + ": " + s_.Docroot + " && chmod 0555 " + s_.Docroot + "/sites/default");
    recipe_ = std::make_shared<drupalRecipe>();
    apps::testing::UseRecipes({recipe_});
  }
  static void placeTree(const std::string& dir, const std::string& version) {
    ASSERT_FALSE(base::MkdirAll(dir + "/core/lib", 0755));
    ASSERT_FALSE(base::MkdirAll(dir + "/sites/default", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/core/lib/Drupal.php",
                                      "<?php\nclass Drupal {\n  const VERSION = '" + version + "';\n}\n", 0644));
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/index.php", "<?php // Drupal " + version + "\n", 0644));
    testing::PlaceStandIn(dir, {std::string(kDrushScript)});
  }
  // The installation under management, opened.
  apps::appInstance& open() {
    rec_ = testing::ManagedBy<drupalRecipe>(s_.Domain);
    opreg::Ctx ctx;
    auto inst = apps::appOpenInstance(ctx, rec_);
    EXPECT_TRUE(inst) << (inst ? "" : FailureText(inst.error()));
    if (inst) inst_ = *inst;
    return inst_;
  }
  apps::AppInstallRequest request(const std::string& dbPassword = "db-pass-12",
                                  const std::string& adminPassword = "admin-pass-1") {
    return testing::BedInstallRequest(s_, s_.Docroot, "https://" + s_.Domain, dbPassword, adminPassword);
  }
  std::string root() const { return "--root=" + s_.Docroot; }
  std::vector<std::string> calls() const { return CallLines(s_.Account); }

  testing::BedSiteInfo s_;
  std::shared_ptr<drupalRecipe> recipe_;
  apps::AppRecord rec_;
  apps::appInstance inst_;
};

TEST_F(DrupalBed, InstallRunsDrushAsTheAccountAndTrustsTheHost) {
  if (!kelvra::testing::InBed()) return;
  site("drpin",
       {{drushCall("site:install"), {.files = {{"sites/default/settings.php", {std::string(kOldSettings), "444"}}}}}});
  apps::AppInstallRequest req =
      testing::BedInstallRequest(s_, s_.Docroot, "https://" + s_.Domain + "/", "p:a@s/s%w rd~-._", "admin-pass-1");
  std::vector<std::string> logs;
  opreg::Ctx ctx{.Log = [&](const std::string& l) { logs.push_back(l); }};
  auto out = recipe_->install(ctx, req);
  ASSERT_TRUE(out) << FailureText(out.error());
  EXPECT_EQ(out->Version, "10.3.1");
  EXPECT_EQ(out->AdminURL, "https://drpin.test/user/login");
  EXPECT_TRUE(out->AdminUser.empty() && out->AdminPassword.empty()) << "the engine reports the login it chose";
  EXPECT_EQ(out->Warnings, std::vector<std::string>{});
  EXPECT_EQ(logs, std::vector<std::string>{"running the Drupal installer"});

  auto recorded = ToolCalls("drpin");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(calls(), std::vector<std::string>{drushCall(
                         "site:install standard --db-url=mysql://drpin_app:p%3Aa%40s%2Fs%25w%20rd~-._@localhost/drpin_app "
                         "--account-name=chief --account-mail=chief@drpin.test --account-pass=admin-pass-1 "
                         "--site-name=A Site --site-mail=chief@drpin.test --locale=de --yes " + root())});
  EXPECT_EQ(recorded[0].Find("args")->items.size(), 11u);
  EXPECT_EQ(CallValue(recorded[0], {"drush_php"}), "/opt/kelvra/php/82/bin/php");
  EXPECT_EQ(CallValue(recorded[0], {"sites_default_mode"}), "755") << "the installer may write sites/default";
  EXPECT_EQ(CallValue(recorded[0], {"db"}), "ok") << "the escaped URL decodes to the real login";

  const std::string settings = s_.Docroot + "/sites/default/settings.php";
  EXPECT_EQ(base::ReadFile(settings).value_or(""), std::string(kOldSettings) + base::Sprintf(kTrustLines, "drpin\\.test"));
  EXPECT_EQ(testing::OwnerOf(settings).mode, 0444u) << "read-only again";
  EXPECT_FALSE(testing::WorkDirsLeft("drpin"));
}

TEST_F(DrupalBed, SettingsFileOutcomes) {
  if (!kelvra::testing::InBed()) return;
  const std::string trustFailed = "the site's own host name could not be added to trusted_host_patterns: ";
  const std::string writable =
      "sites/default/settings.php is still writable by the site; Drupal normally makes it read-only after an install "
      "and a writable settings file is a way into the database";
  const std::string outside = "/srv/recipes/drupal-outside-settings.php";
  struct Case {
    std::string name;
    ToolAnswer answer;
    std::vector<std::string> warnings;  // one ending in ": " is matched as a start
    bool appended;
    bool hardLinked = false;  // settings.php is a second name of the outside file
  };
  const std::vector<Case> cases = {
      {"writable", {.files = {{"sites/default/settings.php", {std::string(kOldSettings), "644"}}}}, {writable}, true},
      {"missing", {}, {trustFailed, writable}, false},
      // A link the site can point anywhere is no locked settings file.
      {"linked", {.links = {{"sites/default/settings.php", outside}}}, {trustFailed, writable}, false},
      {"hard-linked",
       {},
       {trustFailed + "sites/default/settings.php has 2 names; a file linked in from elsewhere is not changed"},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BedShell("mkdir -p /srv/recipes && rm -f " + outside + " && printf 'outside' > " + outside + " && chmod 0444 " +
             outside);
    site("drpset", {{drushCall("site:install"), c.answer}});
    if (c.hardLinked) BedShell("ln " + outside + " " + s_.Docroot + "/sites/default/settings.php");
    opreg::Ctx ctx;
    auto out = recipe_->install(ctx, request());
    ASSERT_TRUE(out) << FailureText(out.error());
    ASSERT_EQ(out->Warnings.size(), c.warnings.size()) << testing::Join(out->Warnings);
    for (size_t i = 0; i < c.warnings.size(); i++) testing::ExpectText(out->Warnings[i], c.warnings[i]);
    const std::string settings = s_.Docroot + "/sites/default/settings.php";
    if (c.appended) {
      EXPECT_EQ(base::ReadFile(settings).value_or(""), std::string(kOldSettings) + base::Sprintf(kTrustLines, "drpset\\.test"));
      EXPECT_EQ(testing::OwnerOf(settings).mode, 0644u);
    }
    EXPECT_EQ(base::ReadFile(outside).value_or(""), "outside") << "a link is never followed";
    EXPECT_EQ(testing::OwnerOf(outside).mode, 0444u);
  }
}

TEST_F(DrupalBed, PasswordsOfEightBytesAreMaskedInTheInstallersFailure) {
  if (!kelvra::testing::InBed()) return;
  struct Case {
    std::string db, admin, shown, hidden;
  };
  const std::vector<Case> cases = {{"short7!", "eight8!!", "short7!", "eight8!!"},
                                   {"eight8!!", "short7!", "short7!", "eight8!!"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    site("drpmask", {{drushCall("site:install"), {.err = "cannot connect with " + c.db + ", admin " + c.admin, .exit = 1}}});
    opreg::Ctx ctx;
    auto out = recipe_->install(ctx, request(c.db, c.admin));
    ASSERT_FALSE(out);
    const std::string msg = FailureText(out.error());
    EXPECT_TRUE(msg.starts_with("app_tool_failed/: vendor/drush/drush/drush.php site:install … --db-url=… ")) << msg;
    EXPECT_NE(msg.find(c.shown), std::string::npos) << msg;
    EXPECT_EQ(msg.find(c.hidden), std::string::npos) << msg;
    EXPECT_NE(msg.find("exited 1\ncannot connect with "), std::string::npos) << msg;
    EXPECT_FALSE(testing::WorkDirsLeft("drpmask")) << "closed on the failure too";
  }
}

TEST_F(DrupalBed, ALinkPlantedInTheSitesPathStopsTheInstallBeforeDrush) {
  if (!kelvra::testing::InBed()) return;
  const std::string outside = "/srv/recipes/drupal-outside";
  for (const std::string linked : {"sites", "sites/default"}) {
    SCOPED_TRACE(linked);
    BedShell("rm -rf " + outside + " && mkdir -p " + outside + "/default && printf 'secret' > " + outside +
             "/default/settings.php && chmod 0600 " + outside + "/default/settings.php && chmod 0700 " + outside +
             "/default " + outside);
    site("drplink");
    const std::string target = linked == "sites" ? outside : outside + "/default";
    BedShell("rm -rf " + s_.Docroot + "/" + linked + " && ln -s " + target + " " + s_.Docroot + "/" + linked);
    opreg::Ctx ctx;
    auto out = recipe_->install(ctx, request());
    ASSERT_FALSE(out);
    EXPECT_NE(FailureText(out.error()).find(s_.Docroot + "/" + linked + ": is a symbolic link"), std::string::npos)
        << FailureText(out.error());
    EXPECT_TRUE(calls().empty()) << "drush never ran";
    EXPECT_EQ(testing::OwnerOf(outside).mode, 0700u);
    EXPECT_EQ(testing::OwnerOf(outside + "/default").mode, 0700u);
    EXPECT_EQ(testing::OwnerOf(outside + "/default/settings.php").mode, 0600u);
    EXPECT_EQ(base::ReadFile(outside + "/default/settings.php").value_or(""), "secret");
  }
}

TEST_F(DrupalBed, TheCardReadsStatusModulesAndTheCatalogue) {
  if (!kelvra::testing::InBed()) return;
  site("drpcard",
       {{drushCall("core:status"),
         {.out = "PHP Deprecated:  Creation of dynamic property in x.php on line 3\n"
                 "{\"drupal-version\": \"10.3.2\", \"php-version\": \"8.2\"}\n"}},
        {drushCall("pm:list"),
         {.out = "{\"node\": {\"display_name\": \"Node\", \"status\": \"Enabled\", \"version\": \"10.3.2\"}, "
                 "\"mine\": {\"display_name\": \"  \", \"status\": \"Disabled\", \"version\": null}}"}}});
  ASSERT_FALSE(appengine::SaveAppCatalog(
      R"({"format": 1, "channel": "stable", "generated_at": "2026-12-01T00:00:00Z", "apps": {"drupal": {"name": "drupal", "versions": [
         {"version": "10.4.0", "file": "d.tgz", "sha256": "", "bytes": 0, "released_at": "2026-11-01T00:00:00Z"},
         {"version": "10.3.3", "file": "c.tgz", "sha256": "", "bytes": 0, "security": true, "released_at": "2026-10-01T00:00:00Z"},
         {"version": "10.3.2", "file": "b.tgz", "sha256": "", "bytes": 0, "released_at": "2026-09-01T00:00:00Z"}]}}})"));
  open();
  opreg::Ctx ctx;
  auto card = recipe_->card(ctx, rec_);
  ASSERT_TRUE(card) << FailureText(card.error());
  EXPECT_EQ(card->Depth, "full");
  EXPECT_EQ(card->Version, "10.3.2") << "drush's version over the file's";
  EXPECT_EQ(card->Integrity, "not-checked");
  EXPECT_EQ(card->PHP, "82");
  EXPECT_EQ(card->Update, "10.4.0");
  EXPECT_TRUE(card->Security) << "10.3.3 between fixes a security problem";
  EXPECT_EQ(card->Errors, std::vector<std::string>{});
  ASSERT_EQ(card->Components.size(), 2u);
  for (const apps::AppComponent& m : card->Components) {
    EXPECT_EQ(m.Kind, "module");
    if (m.Slug == "node") {
      EXPECT_EQ(m.Name, "Node");
      EXPECT_EQ(m.Status, "active");
      EXPECT_EQ(m.Version, "10.3.2");
    } else {
      EXPECT_EQ(m.Slug, "mine");
      EXPECT_EQ(m.Name, "mine") << "a blank display name";
      EXPECT_EQ(m.Status, "inactive");
      EXPECT_EQ(m.Version, "");
    }
  }
  EXPECT_EQ(calls(), (std::vector<std::string>{drushCall("core:status --format=json " + root()),
                                               drushCall("pm:list --format=json " + root())}))
      << "a card costs two drush runs";
  EXPECT_EQ(CallValue(ToolCalls("drpcard").at(1), {"drush_php"}), "/opt/kelvra/php/82/bin/php");

  // Failing and unreadable answers and no catalogue: the card still comes.
  testing::ScriptTools("drpcard", {{drushCall("core:status"), {.err = "The site is broken", .exit = 1}},
                                   {drushCall("pm:list"), {.out = "[\"node\"]"}}});
  fs::remove(appengine::AppCatalogFile());
  card = recipe_->card(ctx, rec_);
  ASSERT_TRUE(card) << FailureText(card.error());
  EXPECT_EQ(card->Version, "10.3.1");
  EXPECT_EQ(card->Errors, (std::vector<std::string>{
                              "drush could not read this site's status: " + drushCall("core:status --format=json " + root()) +
                                  " exited 1",
                              "drush answered `pm:list` in a shape this node could not read",
                              "the mirror catalogue has not been synced on this node, so no update could be looked up"}));
  EXPECT_TRUE(card->Components.empty());

  // Without the catalogue the card still carries what drush said; a JSON
  // null reads as an empty status and an empty module list.
  const std::string noCatalogue =
      "the mirror catalogue has not been synced on this node, so no update could be looked up";
  struct Later {
    std::string status, modules, version;
    size_t components;
  };
  const std::vector<Later> later = {
      {"{\"drupal-version\": \"10.3.2\"}", "{\"node\": {\"display_name\": \"Node\", \"status\": \"enabled\"}}",
       "10.3.2", 1},
      {"null", "null", "10.3.1", 0},
  };
  for (const Later& l : later) {
    SCOPED_TRACE(l.status);
    testing::ScriptTools("drpcard", {{drushCall("core:status"), {.out = l.status}},
                                     {drushCall("pm:list"), {.out = l.modules}}});
    card = recipe_->card(ctx, rec_);
    ASSERT_TRUE(card) << FailureText(card.error());
    EXPECT_EQ(card->Version, l.version);
    EXPECT_EQ(card->Components.size(), l.components);
    EXPECT_EQ(card->Errors, std::vector<std::string>{noCatalogue});
    EXPECT_TRUE(card->Update.empty());
  }
  EXPECT_FALSE(testing::WorkDirsLeft("drpcard"));
}

TEST_F(DrupalBed, TheUpgradeKeepsTheSitesOwnPathsAndRunsTheDatabaseUpdates) {
  if (!kelvra::testing::InBed()) return;
  const std::string staged = "/srv/recipes/drupal-next";
  struct Case {
    std::map<std::string, ToolAnswer> answers;
    std::string error;  // the start of the upgrade's error; empty: none
  };
  const std::vector<Case> cases = {
      {{{drushCall("cache:rebuild"), {.exit = 1}}}, ""},
      {{{drushCall("updatedb"), {.err = "SQLSTATE[42S02]", .exit = 1}}},
       "app_tool_failed/: vendor/drush/drush/drush.php updatedb --yes "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    site("drpup", c.answers);
    ASSERT_TRUE(base::WriteFileAtomic(s_.Docroot + "/sites/default/settings.php", "site's own", 0444));
    ASSERT_FALSE(base::MkdirAll(s_.Docroot + "/modules/custom", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(s_.Docroot + "/modules/custom/mine.module", "mine", 0644));
    BedShell("rm -rf " + staged);
    placeTree(staged, "10.3.2");
    for (const std::string f : {"sites/default/settings.php", "modules/custom/mine.module", "themes/t.txt",
                                "profiles/p.txt", "libraries/l.txt"}) {
      ASSERT_FALSE(base::MkdirAll(fs::path(staged + "/" + f).parent_path().string(), 0755));
      ASSERT_TRUE(base::WriteFileAtomic(staged + "/" + f, "release's", 0644));
    }
    ASSERT_TRUE(base::WriteFileAtomic(staged + "/core/new.php", "<?php", 0644));
    apps::appInstance& inst = open();
    std::vector<std::string> logs;
    opreg::Ctx ctx{.Log = [&](const std::string& l) { logs.push_back(l); }};
    base::Error err = recipe_->upgrade(ctx, inst, {.Version = "10.3.2"}, staged);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << FailureText(err);
    } else {
      EXPECT_TRUE(FailureText(err).starts_with(c.error)) << FailureText(err);
    }
    EXPECT_EQ(drupalDetect(s_.Docroot).first, "10.3.2");
    EXPECT_EQ(base::ReadFile(s_.Docroot + "/sites/default/settings.php").value_or(""), "site's own");
    EXPECT_EQ(base::ReadFile(s_.Docroot + "/modules/custom/mine.module").value_or(""), "mine");
    for (const std::string kept : {"themes", "profiles", "libraries"}) EXPECT_FALSE(fs::exists(s_.Docroot + "/" + kept));
    EXPECT_EQ(testing::OwnerOf(s_.Docroot + "/core/new.php").uid, sys::userIDs("drpup")->uid)
        << "given back to the account";
    EXPECT_EQ(logs.at(0), "merging the Drupal 10.3.2 tree over the site, keeping sites, modules, themes, profiles, libraries");
    EXPECT_EQ(logs.at(1), "applying Drupal's pending database updates");
    std::vector<std::string> want = {drushCall("updatedb --yes " + root())};
    if (c.error.empty()) want.push_back(drushCall("cache:rebuild " + root()));
    EXPECT_EQ(calls(), want);
  }
}

TEST_F(DrupalBed, TheMigratedCheckReadsUpdatedbStatus) {
  if (!kelvra::testing::InBed()) return;
  const std::string none = "Drupal reports no database update waiting";
  const std::string waiting = "Drupal still has database updates waiting\n";
  const std::string warning = "PHP Warning:  Undefined array key in x.php on line 9";
  const std::string pending = "{\"system\": {\"module\": \"system\", \"update_id\": \"10301\"}}";
  const std::string longer = "[\"" + std::string(500, 'x') + "\"]";
  struct Case {
    ToolAnswer answer;
    std::string status, detail;
  };
  const std::vector<Case> cases = {
      {{.out = ""}, "pass", none},
      {{.out = " [] "}, "pass", none},
      {{.out = "{}\n"}, "pass", none},
      {{.out = "null"}, "pass", none},
      {{.out = warning + "\n[]"}, "pass", none},
      {{.out = warning + "\n{}"}, "pass", none},
      {{.out = warning + "\nnull"}, "fail", waiting + warning + "\nnull"},
      {{.out = pending}, "fail", waiting + pending},
      {{.out = longer}, "fail", waiting + "…" + longer.substr(longer.size() - 400)},
      {{.exit = 1}, "fail", "drush could not report this site's pending database updates: "},
  };
  site("drpchk");
  apps::appInstance& inst = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.out);
    testing::ScriptTools("drpchk", {{drushCall("updatedb:status"), c.answer}});
    opreg::Ctx ctx;
    std::vector<apps::AppCheck> checks = recipe_->checks(ctx, inst);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].Name, "migrated");
    EXPECT_EQ(checks[0].Status, c.status);
    testing::ExpectText(checks[0].Detail, c.detail);
    EXPECT_EQ(calls(), std::vector<std::string>{drushCall("updatedb:status --format=json " + root())});
  }
}

TEST_F(DrupalBed, MaintenanceGoesThroughDrupalsStateAndIsReadBack) {
  if (!kelvra::testing::InBed()) return;
  site("drpmnt");
  apps::appInstance& inst = open();
  opreg::Ctx ctx;
  ASSERT_FALSE(recipe_->setMaintenance(ctx, inst, true, {.Title = "ignored", .Message = "ignored"}));
  auto on = recipe_->readMaintenance(ctx, inst);
  ASSERT_TRUE(on) << FailureText(on.error());
  EXPECT_TRUE(*on);
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         drushCall("state:set system.maintenance_mode 1 --input-format=integer --yes " + root()),
                         drushCall("cache:rebuild " + root()),
                         drushCall("state:get system.maintenance_mode --format=json " + root())}));
  ASSERT_FALSE(recipe_->setMaintenance(ctx, inst, false, {}));
  EXPECT_FALSE(recipe_->readMaintenance(ctx, inst).value_or(true));

  // A failed cache rebuild leaves the switch set and says so.
  testing::ScriptTools("drpmnt", {{drushCall("cache:rebuild"), {.err = "Cache backend unavailable", .exit = 1}}});
  base::Error err = recipe_->setMaintenance(ctx, inst, true, {});
  EXPECT_TRUE(FailureText(err).starts_with(
      "app_tool_failed/: Drupal's maintenance switch was set but its caches could not be rebuilt, so visitors may still "
      "be served the cached page: " + drushCall("cache:rebuild " + root()) + " exited 1"))
      << FailureText(err);
  EXPECT_TRUE(recipe_->readMaintenance(ctx, inst).value_or(false)) << "the switch stays as set";

  struct Case {
    std::string out;
    bool on;
  };
  const std::vector<Case> values = {
      {"{\"system.maintenance_mode\": 1}", true},     {"{\"system.maintenance_mode\": \"1\"}", true},
      {"{\"system.maintenance_mode\": true}", true},  {"{\"system.maintenance_mode\": \"on\"}", true},
      {"{\"system.maintenance_mode\": 0}", false},    {"{\"system.maintenance_mode\": \" 0 \"}", false},
      {"{\"system.maintenance_mode\": false}", false}, {"{\"system.maintenance_mode\": \"false\"}", false},
      {"{\"system.maintenance_mode\": null}", false}, {"{\"system.maintenance_mode\": \"\"}", false},
      {"Deprecated: x\n{}", false},                   {"null", false},
  };
  for (const Case& v : values) {
    SCOPED_TRACE(v.out);
    testing::ScriptTools("drpmnt", {{drushCall("state:get"), {.out = v.out}}});
    auto read = recipe_->readMaintenance(ctx, inst);
    ASSERT_TRUE(read) << FailureText(read.error());
    EXPECT_EQ(*read, v.on);
  }
  testing::ScriptTools("drpmnt", {{drushCall("state:get"), {.out = "[1]"}}});
  EXPECT_EQ(FailureText(recipe_->readMaintenance(ctx, inst).error()),
            "app_tool_failed/: drush answered `state:get system.maintenance_mode` in a shape this node could not read");
  testing::ScriptTools("drpmnt", {{drushCall("state:get"), {.exit = 1}}});
  EXPECT_TRUE(FailureText(recipe_->readMaintenance(ctx, inst).error())
                  .starts_with("app_tool_failed/: " + drushCall("state:get")));
}

TEST_F(DrupalBed, TheEnginesMaintenanceSwitchGoesThroughTheRecipe) {
  if (!kelvra::testing::InBed()) return;
  site("drpeng");
  open();
  opreg::Ctx ctx{.Actor = "cli"};
  auto res = apps::appMaintenanceOp(ctx, {.Instance = rec_.ID, .State = "on", .Title = "Back soon", .Message = "Soon"});
  ASSERT_TRUE(res) << FailureText(res.error());
  EXPECT_EQ(res->State, "on");
  EXPECT_TRUE(res->Changed);
  EXPECT_EQ(res->Ignored.size(), 2u) << "Drupal shows its own page, neither title nor message";
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         drushCall("state:get system.maintenance_mode --format=json " + root()),
                         drushCall("state:set system.maintenance_mode 1 --input-format=integer --yes " + root()),
                         drushCall("cache:rebuild " + root()),
                         drushCall("state:get system.maintenance_mode --format=json " + root())}));
  res = apps::appMaintenanceOp(ctx, {.Instance = rec_.ID, .State = "off"});
  ASSERT_TRUE(res) << FailureText(res.error());
  EXPECT_EQ(res->State, "off");
  EXPECT_TRUE(res->Changed);
}

}  // namespace
}  // namespace kelvra::recipes
