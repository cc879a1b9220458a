// The Drupal recipe in the recipes' bed, run inside it as root: the real
// account user, Debian's php8.2-cli through the engine's runner, the bed's
// MariaDB for the site's database login. drush is the stand-in of
// standin_testing.hpp (Drupal is packaged neither in Debian 12 nor in the
// npm registry), so these cases show the recipe's drush calls, their
// arguments, environment and limits and its reading of the answers, and
// what root itself does to the tree: the mode of sites/default, the
// trusted-host edit of settings.php, a link planted in the tree refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "appengine/catalog.hpp"
#include "apps/recipe.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "recipes/drupal.hpp"
#include "recipes/standin_testing.hpp"
#include "sys/account.hpp"

namespace kelvra::recipes {
namespace {

namespace fs = std::filesystem;
using testing::BedShell;
using testing::Failed;
using testing::StandInCallsAt;
using testing::StandInCommands;

constexpr std::string_view kOldSettings = "<?php\n$databases = [];\n";
constexpr std::string_view kTrustLines =
    "\n// Added by Kelvra: the host name this website is served under.\n"
    "$settings['trusted_host_patterns'] = ['^%s$'];\n";


class DrupalBed : public testing::RecipeBed {
 protected:
  // A website of its own with a Drupal tree of `version` in its document
  // root, owned by the account (sites/default at 0555, as a finished
  // install leaves it), drush's stand-in scripted with `answers`.
  void site(const std::string& account, const std::string& answers, const std::string& version = "10.3.1") {
    s_ = testing::BedSite(account, account + ".test");
    placeTree(s_.Docroot, version);
    testing::ScriptAnswers(s_.Docroot, answers);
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
    testing::PlaceStandIn(dir, std::string(kDrushScript));
  }
  // The installation under management, opened.
  apps::appInstance& open() {
    inst_ = testing::OpenManaged(*recipe_, s_, "", rec_);
    return inst_;
  }
  std::string root() const { return "--root=" + s_.Docroot; }

  testing::BedSiteInfo s_;
  std::shared_ptr<drupalRecipe> recipe_;
  apps::AppRecord rec_;
  apps::appInstance inst_;
};

TEST_F(DrupalBed, InstallRunsDrushAsTheAccountAndTrustsTheHost) {
  if (!kelvra::testing::InBed()) return;
  site("drpin", R"({"site:install": {"files": {"sites/default/settings.php": {"text": "<?php\n$databases = [];\n", "mode": "444"}}}})");
  const std::string dbPassword = "p:a@s/s%w rd~-._";
  apps::AppInstallRequest req =
      testing::BedInstallRequest(s_, s_.Docroot, "https://" + s_.Domain + "/", dbPassword, "admin-pass-1");
  std::vector<std::string> logs;
  opreg::Ctx ctx{.Log = [&](const std::string& l) { logs.push_back(l); }};
  auto out = recipe_->install(ctx, req);
  ASSERT_TRUE(out) << Failed(out.error());
  EXPECT_EQ(out->Version, "10.3.1");
  EXPECT_EQ(out->AdminURL, "https://drpin.test/user/login");
  EXPECT_TRUE(out->AdminUser.empty() && out->AdminPassword.empty()) << "the engine reports the login it chose";
  EXPECT_EQ(out->Warnings, std::vector<std::string>{});
  EXPECT_EQ(logs, std::vector<std::string>{"running the Drupal installer"});

  auto calls = StandInCallsAt(s_.Docroot);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv,
            (std::vector<std::string>{"site:install", "standard",
                                      "--db-url=mysql://drpin_app:p%3Aa%40s%2Fs%25w%20rd~-._@localhost/drpin_app",
                                      "--account-name=chief", "--account-mail=chief@drpin.test",
                                      "--account-pass=admin-pass-1", "--site-name=A Site",
                                      "--site-mail=chief@drpin.test", "--locale=de", "--yes", root()}));
  EXPECT_EQ(calls[0].user, "drpin");
  EXPECT_EQ(calls[0].drushPHP, "/opt/kelvra/php/82/bin/php");
  EXPECT_EQ(calls[0].sitesDefaultMode, "755") << "the installer may write sites/default";
  EXPECT_EQ(calls[0].db, "ok") << "the escaped URL decodes to the real login";

  const std::string settings = s_.Docroot + "/sites/default/settings.php";
  EXPECT_EQ(base::ReadFile(settings).value_or(""), std::string(kOldSettings) + base::Sprintf(kTrustLines, "drpin\\.test"));
  EXPECT_EQ(testing::OwnerOf(settings).mode, 0444u) << "read-only again";
  EXPECT_FALSE(testing::RunnerLeftovers("drpin"));
}

TEST_F(DrupalBed, SettingsFileOutcomes) {
  if (!kelvra::testing::InBed()) return;
  const std::string trustFailed = "the site's own host name could not be added to trusted_host_patterns: ";
  const std::string writable =
      "sites/default/settings.php is still writable by the site; Drupal normally makes it read-only after an install "
      "and a writable settings file is a way into the database";
  const std::string outside = "/srv/recipes/drupal-outside-settings.php";
  struct Case {
    std::string name, answer;
    std::vector<std::string> warnings;  // a warning ending in ": " is matched as a prefix
    bool appended;
  };
  const std::vector<Case> cases = {
      {"writable", R"({"site:install": {"files": {"sites/default/settings.php": {"text": "<?php\n$databases = [];\n", "mode": "644"}}}})",
       {writable}, true},
      {"missing", R"({"site:install": {}})", {trustFailed, writable}, false},
      {"linked", R"({"site:install": {"links": {"sites/default/settings.php": "/srv/recipes/drupal-outside-settings.php"}}})",
       {trustFailed}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BedShell("mkdir -p /srv/recipes && printf 'outside' > " + outside + " && chmod 0444 " + outside);
    site("drpset", c.answer);
    opreg::Ctx ctx;
    auto out = recipe_->install(ctx, testing::BedInstallRequest(s_, s_.Docroot, "https://drpset.test", "db-pass-12", "admin-pass-1"));
    ASSERT_TRUE(out) << Failed(out.error());
    ASSERT_EQ(out->Warnings.size(), c.warnings.size()) << testing::Join(out->Warnings);
    for (size_t i = 0; i < c.warnings.size(); i++) {
      testing::ExpectText(out->Warnings[i], c.warnings[i]);
    }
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
    site("drpmask", base::Sprintf(R"({"site:install": {"exit": 1, "err": "cannot connect with %s, admin %s"}})", c.db,
                                  c.admin));
    opreg::Ctx ctx;
    auto out = recipe_->install(ctx, testing::BedInstallRequest(s_, s_.Docroot, "https://drpmask.test", c.db, c.admin));
    ASSERT_FALSE(out);
    const std::string msg = Failed(out.error());
    EXPECT_TRUE(msg.starts_with("app_tool_failed: vendor/drush/drush/drush.php site:install … --db-url=… ")) << msg;
    EXPECT_NE(msg.find(c.shown), std::string::npos) << msg;
    EXPECT_EQ(msg.find(c.hidden), std::string::npos) << msg;
    EXPECT_NE(msg.find("exited 1\ncannot connect with "), std::string::npos) << msg;
    EXPECT_FALSE(testing::RunnerLeftovers("drpmask")) << "closed on the failure too";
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
    site("drplink", R"({"site:install": {}})");
    const std::string target = linked == "sites" ? outside : outside + "/default";
    BedShell("rm -rf " + s_.Docroot + "/" + linked + " && ln -s " + target + " " + s_.Docroot + "/" + linked);
    opreg::Ctx ctx;
    auto out = recipe_->install(ctx, testing::BedInstallRequest(s_, s_.Docroot, "https://drplink.test", "db-pass-12", "admin-pass-1"));
    ASSERT_FALSE(out);
    EXPECT_NE(Failed(out.error()).find(s_.Docroot + "/" + linked + ": is a symbolic link"), std::string::npos)
        << Failed(out.error());
    EXPECT_TRUE(StandInCallsAt(s_.Docroot).empty()) << "drush never ran";
    EXPECT_EQ(testing::OwnerOf(outside).mode, 0700u);
    EXPECT_EQ(testing::OwnerOf(outside + "/default").mode, 0700u);
    EXPECT_EQ(testing::OwnerOf(outside + "/default/settings.php").mode, 0600u);
    EXPECT_EQ(base::ReadFile(outside + "/default/settings.php").value_or(""), "secret");
  }
}

TEST_F(DrupalBed, TheCardReadsStatusModulesAndTheCatalogue) {
  if (!kelvra::testing::InBed()) return;
  site("drpcard", R"({"core:status": {"out": "PHP Deprecated:  Creation of dynamic property in x.php on line 3\n{\"drupal-version\": \"10.3.2\", \"php-version\": \"8.2\"}\n"},
      "pm:list": {"out": "{\"node\": {\"display_name\": \"Node\", \"status\": \"Enabled\", \"version\": \"10.3.2\"}, \"mine\": {\"display_name\": \"  \", \"status\": \"Disabled\", \"version\": null}}"}})");
  ASSERT_FALSE(appengine::SaveAppCatalog(
      R"({"format": 1, "channel": "stable", "generated_at": "2026-12-01T00:00:00Z", "apps": {"drupal": {"name": "drupal", "versions": [
         {"version": "10.4.0", "file": "d.tgz", "sha256": "", "bytes": 0, "released_at": "2026-11-01T00:00:00Z"},
         {"version": "10.3.3", "file": "c.tgz", "sha256": "", "bytes": 0, "security": true, "released_at": "2026-10-01T00:00:00Z"},
         {"version": "10.3.2", "file": "b.tgz", "sha256": "", "bytes": 0, "released_at": "2026-09-01T00:00:00Z"}]}}})"));
  open();
  opreg::Ctx ctx;
  auto card = recipe_->card(ctx, rec_);
  ASSERT_TRUE(card) << Failed(card.error());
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
  auto calls = StandInCallsAt(s_.Docroot);
  ASSERT_EQ(calls.size(), 2u) << "a card costs two drush runs";
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"core:status", "--format=json", root()}));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"pm:list", "--format=json", root()}));
  EXPECT_EQ(calls[1].drushPHP, "/opt/kelvra/php/82/bin/php");

  // Failing and unreadable answers and no catalogue: the card still comes.
  testing::ScriptAnswers(s_.Docroot, R"({"core:status": {"exit": 1, "err": "The site is broken"}, "pm:list": {"out": "[\"node\"]"}})");
  fs::remove(appengine::AppCatalogFile());
  card = recipe_->card(ctx, rec_);
  ASSERT_TRUE(card) << Failed(card.error());
  EXPECT_EQ(card->Version, "10.3.1");
  ASSERT_EQ(card->Errors.size(), 3u) << testing::Join(card->Errors);
  EXPECT_EQ(card->Errors[0], "drush could not read this site's status: vendor/drush/drush/drush.php core:status "
                             "--format=json " + root() + " exited 1");
  EXPECT_EQ(card->Errors[1], "drush answered `pm:list` in a shape this node could not read");
  EXPECT_EQ(card->Errors[2], "the mirror catalogue has not been synced on this node, so no update could be looked up");
  EXPECT_TRUE(card->Components.empty());
  EXPECT_FALSE(testing::RunnerLeftovers("drpcard"));
}

TEST_F(DrupalBed, TheUpgradeKeepsTheSitesOwnPathsAndRunsTheDatabaseUpdates) {
  if (!kelvra::testing::InBed()) return;
  const std::string staged = "/srv/recipes/drupal-next";
  struct Case {
    std::string answers;
    std::string error;  // the start of the upgrade's error; empty: none
  };
  const std::vector<Case> cases = {
      {R"({"cache:rebuild": {"exit": 1}})", ""},
      {R"({"updatedb": {"exit": 1, "err": "SQLSTATE[42S02]"}})", "app_tool_failed: vendor/drush/drush/drush.php updatedb --yes "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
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
      EXPECT_FALSE(err) << Failed(err);
    } else {
      EXPECT_TRUE(Failed(err).starts_with(c.error)) << Failed(err);
    }
    EXPECT_EQ(drupalDetect(s_.Docroot).first, "10.3.2");
    EXPECT_EQ(base::ReadFile(s_.Docroot + "/sites/default/settings.php").value_or(""), "site's own");
    EXPECT_EQ(base::ReadFile(s_.Docroot + "/modules/custom/mine.module").value_or(""), "mine");
    for (const std::string kept : {"themes", "profiles", "libraries"}) EXPECT_FALSE(fs::exists(s_.Docroot + "/" + kept));
    struct stat st {};
    ASSERT_EQ(::stat((s_.Docroot + "/core/new.php").c_str(), &st), 0);
    EXPECT_EQ(static_cast<int>(st.st_uid), sys::userIDs("drpup")->uid) << "given back to the account";
    EXPECT_EQ(logs.at(0), "merging the Drupal 10.3.2 tree over the site, keeping sites, modules, themes, profiles, libraries");
    EXPECT_EQ(logs.at(1), "applying Drupal's pending database updates");
    auto calls = StandInCallsAt(s_.Docroot);
    ASSERT_EQ(calls.size(), c.error.empty() ? 2u : 1u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"updatedb", "--yes", root()}));
    if (c.error.empty()) {
      EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"cache:rebuild", root()}));
    }
  }
}

TEST_F(DrupalBed, TheMigratedCheckReadsUpdatedbStatus) {
  if (!kelvra::testing::InBed()) return;
  const std::string warning = "PHP Warning:  Undefined array key in x.php on line 9";
  const std::string pending = "{\"system\": {\"module\": \"system\", \"update_id\": \"10301\"}}";
  const std::string longer(500, 'x');
  struct Case {
    std::string answer, status, detail;
  };
  const std::vector<Case> cases = {
      {R"({"out": ""})", "pass", "Drupal reports no database update waiting"},
      {R"({"out": " [] "})", "pass", "Drupal reports no database update waiting"},
      {R"({"out": "{}\n"})", "pass", "Drupal reports no database update waiting"},
      {R"({"out": "null"})", "pass", "Drupal reports no database update waiting"},
      {"{\"out\": \"" + warning + "\\n[]\"}", "pass", "Drupal reports no database update waiting"},
      {"{\"out\": \"" + warning + "\\n{}\"}", "pass", "Drupal reports no database update waiting"},
      {"{\"out\": \"" + warning + "\\nnull\"}", "fail", "Drupal still has database updates waiting\n" + warning + "\nnull"},
      {base::ToJSON(std::map<std::string, std::string>{{"out", pending}}), "fail",
       "Drupal still has database updates waiting\n" + pending},
      {"{\"out\": \"[\\\"" + longer + "\\\"]\"}", "fail",
       "Drupal still has database updates waiting\n…" + ("[\"" + longer + "\"]").substr(504 - 400)},
      {R"({"exit": 1})", "fail", "drush could not report this site's pending database updates: "},
  };
  site("drpchk", "{}");
  apps::appInstance& inst = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    testing::ScriptAnswers(s_.Docroot, "{\"updatedb:status\": " + c.answer + "}");
    opreg::Ctx ctx;
    std::vector<apps::AppCheck> checks = recipe_->checks(ctx, inst);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].Name, "migrated");
    EXPECT_EQ(checks[0].Status, c.status);
    testing::ExpectText(checks[0].Detail, c.detail);
    EXPECT_EQ(StandInCallsAt(s_.Docroot).at(0).argv,
              (std::vector<std::string>{"updatedb:status", "--format=json", root()}));
  }
}

TEST_F(DrupalBed, MaintenanceGoesThroughDrupalsStateAndIsReadBack) {
  if (!kelvra::testing::InBed()) return;
  site("drpmnt", "{}");
  apps::appInstance& inst = open();
  opreg::Ctx ctx;
  ASSERT_FALSE(recipe_->setMaintenance(ctx, inst, true, {.Title = "ignored", .Message = "ignored"}));
  auto on = recipe_->readMaintenance(ctx, inst);
  ASSERT_TRUE(on) << Failed(on.error());
  EXPECT_TRUE(*on);
  auto calls = StandInCallsAt(s_.Docroot);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"state:set", "system.maintenance_mode", "1",
                                                     "--input-format=integer", "--yes", root()}));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"cache:rebuild", root()}));
  EXPECT_EQ(calls[2].argv, (std::vector<std::string>{"state:get", "system.maintenance_mode", "--format=json", root()}));
  ASSERT_FALSE(recipe_->setMaintenance(ctx, inst, false, {}));
  EXPECT_FALSE(recipe_->readMaintenance(ctx, inst).value_or(true));

  // A failed cache rebuild leaves the switch set and says so.
  testing::ScriptAnswers(s_.Docroot, R"({"cache:rebuild": {"exit": 1, "err": "Cache backend unavailable"}})");
  base::Error err = recipe_->setMaintenance(ctx, inst, true, {});
  EXPECT_TRUE(Failed(err).starts_with(
      "app_tool_failed: Drupal's maintenance switch was set but its caches could not be rebuilt, so visitors may still "
      "be served the cached page: vendor/drush/drush/drush.php cache:rebuild " + root() + " exited 1"))
      << Failed(err);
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
    testing::ScriptAnswers(s_.Docroot, "{\"state:get\": " + base::ToJSON(std::map<std::string, std::string>{{"out", v.out}}) + "}");
    auto read = recipe_->readMaintenance(ctx, inst);
    ASSERT_TRUE(read) << Failed(read.error());
    EXPECT_EQ(*read, v.on);
  }
  testing::ScriptAnswers(s_.Docroot, R"({"state:get": {"out": "[1]"}})");
  EXPECT_EQ(Failed(recipe_->readMaintenance(ctx, inst).error()),
            "app_tool_failed: drush answered `state:get system.maintenance_mode` in a shape this node could not read");
  testing::ScriptAnswers(s_.Docroot, R"({"state:get": {"exit": 1}})");
  EXPECT_TRUE(Failed(recipe_->readMaintenance(ctx, inst).error()).starts_with("app_tool_failed: vendor/drush/drush/drush.php state:get"));
}

}  // namespace
}  // namespace kelvra::recipes
