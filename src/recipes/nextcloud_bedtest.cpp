// The Nextcloud recipe in the recipes' bed, run inside it as root: the real
// account user and its home, Debian's php8.2-cli through the engine's
// runner, the bed's MariaDB for the instance's database login. occ is the
// stand-in of standin_testing.hpp (Nextcloud is packaged neither in Debian
// 12 nor in the npm registry), so these cases show the recipe's occ calls,
// their arguments and limits and its reading of the answers, and what root
// itself does in the home: the data directory made, reused and refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "appengine/catalog.hpp"
#include "apps/maintenance.hpp"
#include "apps/recipe.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "recipes/nextcloud.hpp"
#include "recipes/standin_testing.hpp"
#include "sys/account.hpp"

namespace kelvra::recipes {
namespace {

namespace fs = std::filesystem;
using apps::testing::FailureText;
using testing::BedShell;
using testing::CallValue;
using testing::ToolAnswer;
using testing::ToolCalls;

// Must match the recipe's text word for word; a test fills %s with the data directory it expects.
// An install that succeeds ends its warnings with this one.
const std::string kDataWarning =
    "this instance keeps its files in %s, outside the document root and inside the account's disk quota";

class NextcloudBed : public testing::RecipeBed {
 protected:
  // A website of its own with a Nextcloud tree of `version` at `path`
  // below its document root, owned by the account, occ's stand-in scripted
  // with `answers`; the account's nextcloud-data is removed.
  void site(const std::string& account, const std::map<std::string, ToolAnswer>& answers = {},
            const std::string& path = "",
            const std::string& version = "29.0.4") {
    s_ = testing::BedSite(account, account + ".test");
    dir_ = path.empty() ? s_.Docroot : s_.Docroot + "/" + path;
    placeTree(dir_, version);
    testing::ScriptTools(account, answers);
    BedShell("rm -rf /home/" + account + "/nextcloud-data && chown -R " + account + ": " + s_.Docroot);
    recipe_ = std::make_shared<nextcloudRecipe>();
    apps::testing::UseRecipes({recipe_});
    path_ = path;
  }
  // Static and free of fixture state, so the upgrade test can build its staged release with it
  // too. A failed ASSERT leaves only this helper, not the test that called it.
  static void placeTree(const std::string& dir, const std::string& version) {
    ASSERT_FALSE(base::MkdirAll(dir + "/config", 0755));
    // Only the version string follows the argument; the array stays the same even for 30.0.1,
    // which is enough because nextcloudDetect reads the string alone.
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/version.php",
                                      "<?php\n$OC_Version = array(29,0,4,1);\n$OC_VersionString = '" + version + "';\n",
                                      0644));
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/index.php", "<?php // Nextcloud " + version + "\n", 0644));
    testing::PlaceStandIn(dir, {std::string(kOccScript)});
  }
  // The two default passwords are spelled out again in the installer failure test, whose scripted
  // error repeats them; change them together.
  apps::AppInstallRequest request(const std::string& dbPassword = "db-pass-12") {
    return testing::BedInstallRequest(s_, dir_, apps::appURLFor(s_.Domain, path_), dbPassword, "admin-pass-1");
  }
  // Fills rec_ as well as inst_, so a test that passes rec_ or its ID has to call this first. The
  // reference is to the member: a second open overwrites what the first returned.
  apps::appInstance& open() {
    rec_ = testing::ManagedBy<nextcloudRecipe>(s_.Domain);
    opreg::Ctx ctx;
    auto inst = apps::appOpenInstance(ctx, rec_);
    EXPECT_TRUE(inst) << (inst ? "" : FailureText(inst.error()));
    if (inst) inst_ = *inst;
    return inst_;
  }
  std::vector<std::string> calls() const { return testing::CallLines(s_.Account); }

  testing::BedSiteInfo s_;
  std::string dir_, path_;
  std::shared_ptr<nextcloudRecipe> recipe_;
  apps::AppRecord rec_;
  apps::appInstance inst_;
};

TEST_F(NextcloudBed, InstallMakesTheDataDirectoryAndRunsOccAsTheAccount) {
  // Outside the bed each test here returns at once and counts as passed, because it needs root,
  // real accounts and the database.
  if (!kelvra::testing::InBed()) return;
  site("ncin", {}, "team/files");
  const std::string data = "/home/ncin/nextcloud-data/ncin.test-team-files";
  std::vector<std::string> logs;
  opreg::Ctx ctx{.Log = [&](const std::string& l) { logs.push_back(l); }};
  // Colon, at sign, both quotes and a space: characters that a shell or a joined command line
  // could split or swallow.
  apps::AppInstallRequest req = request("p:a@s's\"w rd");
  // The extra slash must show up neither in the admin address nor in the data directory's name.
  req.URL += "/";
  auto out = recipe_->install(ctx, req);
  ASSERT_TRUE(out) << FailureText(out.error());
  EXPECT_EQ(out->Version, "29.0.4");
  EXPECT_EQ(out->AdminURL, "https://ncin.test/team/files/settings/admin");
  EXPECT_TRUE(out->AdminUser.empty() && out->AdminPassword.empty());
  EXPECT_EQ(out->Warnings, std::vector<std::string>{base::Sprintf(kDataWarning, data)});
  EXPECT_EQ(logs, std::vector<std::string>{"running the Nextcloud installer"});

  const int uid = sys::userIDs("ncin")->uid;
  EXPECT_EQ(testing::OwnerOf(data).mode, 0750u);
  EXPECT_EQ(testing::OwnerOf(data).uid, uid);
  // The parent directory is checked too: root makes both levels, and the account must own each of
  // them.
  EXPECT_EQ(testing::OwnerOf("/home/ncin/nextcloud-data").uid, uid);
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "occ maintenance:install --database=mysql --database-name=ncin_app --database-host=localhost:" +
                             req.DBSocket +
                             " --database-user=ncin_app --database-pass=p:a@s's\"w rd --admin-user=chief "
                             "--admin-pass=admin-pass-1 --admin-email=chief@ncin.test --data-dir=" + data,
                         "occ config:system:set trusted_domains 1 --value=ncin.test",
                         "occ config:system:set overwrite.cli.url --value=https://ncin.test/team/files",
                         "occ maintenance:update:htaccess"}));
  auto recorded = ToolCalls("ncin");
  ASSERT_FALSE(recorded.empty());
  // The subcommand and nine options. The joined line above cannot show whether the password with a
  // space stayed one argument; this count can.
  EXPECT_EQ(recorded[0].Find("args")->items.size(), 10u);
  EXPECT_EQ(CallValue(recorded[0], {"db"}), "ok") << "the login opens the database";
  EXPECT_EQ(CallValue(recorded[0], {"data_dir"}), "750 ncin") << "made before the installer runs";
  EXPECT_FALSE(testing::WorkDirsLeft("ncin"));
}

TEST_F(NextcloudBed, FailingConfigurationStillInstallsAndAnOldDataDirectoryIsReused) {
  if (!kelvra::testing::InBed()) return;
  // The key stands for the start of a command line, so this one answer fails both
  // config:system:set calls.
  site("ncconf", {{"occ config:system:set", {.err = "Config is read only", .exit = 1}},
                  {"occ maintenance:update:htaccess", {.exit = 1}}});
  const std::string data = "/home/ncconf/nextcloud-data/ncconf.test";
  // Made by root with mode 0777 and a file in it, so the test sees owner and mode corrected and
  // the content left alone.
  BedShell("mkdir -p " + data + " && chmod 0777 " + data + " && touch " + data + "/kept");
  opreg::Ctx ctx;
  auto out = recipe_->install(ctx, request());
  ASSERT_TRUE(out) << FailureText(out.error());
  // Two failed settings give two warnings ahead of the usual one; the .htaccess command failed as
  // well and adds none.
  EXPECT_EQ(out->Warnings, (std::vector<std::string>{
                               "the website's own name could not be added to Nextcloud's trusted domains: occ "
                               "config:system:set trusted_domains 1 --value=ncconf.test exited 1",
                               "the address Nextcloud puts in its e-mails could not be set: occ config:system:set "
                               "overwrite.cli.url --value=https://ncconf.test exited 1",
                               base::Sprintf(kDataWarning, data)}));
  const int uid = sys::userIDs("ncconf")->uid;
  EXPECT_EQ(testing::OwnerOf(data).mode, 0750u) << "an existing directory is set to 0750";
  EXPECT_EQ(testing::OwnerOf(data).uid, uid);
  EXPECT_EQ(testing::OwnerOf("/home/ncconf/nextcloud-data").uid, uid);
  EXPECT_TRUE(fs::exists(data + "/kept"));
}

TEST_F(NextcloudBed, ALinkOutOfTheHomeStopsTheInstallBeforeOcc) {
  if (!kelvra::testing::InBed()) return;
  site("nclink");
  // The link sits where the install would make its parent directory. Followed, it would have root
  // create and hand over a directory outside the home.
  BedShell("rm -rf /srv/recipes/nc-outside && mkdir -p /srv/recipes/nc-outside && ln -s /srv/recipes/nc-outside "
           "/home/nclink/nextcloud-data");
  opreg::Ctx ctx;
  auto out = recipe_->install(ctx, request());
  ASSERT_FALSE(out);
  EXPECT_NE(FailureText(out.error()).find("is a symbolic link; refusing to follow it out of the home directory"),
            std::string::npos)
      << FailureText(out.error());
  EXPECT_TRUE(calls().empty()) << "the installer never ran";
  EXPECT_TRUE(fs::is_empty("/srv/recipes/nc-outside"));
  EXPECT_EQ(testing::OwnerOf("/srv/recipes/nc-outside").uid, 0);
}

TEST_F(NextcloudBed, AnInstallerFailureKeepsTheDataDirectoryAndMasksThePasswords) {
  if (!kelvra::testing::InBed()) return;
  // The scripted error repeats both passwords, as a tool might, so masking is tested in the tool's
  // own words as well as in the command line.
  site("ncfail", {{"occ maintenance:install",
                   {.err = "Error while trying to create admin user: db-pass-12 / admin-pass-1", .exit = 1}}});
  opreg::Ctx ctx;
  auto out = recipe_->install(ctx, request());
  ASSERT_FALSE(out);
  // Each option's value is replaced by …, even one that is no secret such as --database=mysql, and
  // so are the two passwords in the tool's message.
  EXPECT_EQ(FailureText(out.error()),
            "app_tool_failed/: occ maintenance:install --database=… --database-name=… --database-host=… "
            "--database-user=… --database-pass=… --admin-user=… --admin-pass=… --admin-email=… --data-dir=… exited "
            "1\nError while trying to create admin user: … / …");
  EXPECT_TRUE(fs::is_directory("/home/ncfail/nextcloud-data/ncfail.test"));
  EXPECT_EQ(calls().size(), 1u) << "nothing runs after a failed installer";
  EXPECT_FALSE(testing::WorkDirsLeft("ncfail"));
}

TEST_F(NextcloudBed, TheCardReadsStatusAppsAndIntegrity) {
  if (!kelvra::testing::InBed()) return;
  const std::string maintenance =
      "this instance is in maintenance mode, so it is serving nobody (`kelvctl app runs` shows whether an update left "
      "it there)";
  const std::string migrations = "this instance has database migrations waiting; it will not serve until they run";
  const std::string noCatalogue =
      "the mirror catalogue has not been synced on this node, so no update could be looked up";
  const std::string appListShape = "Nextcloud answered `app:list` in a shape this node could not read";
  // version is the one the card should show: 29.0.5 when status names it, 29.0.4 from version.php
  // otherwise. errors is compared whole, so order counts: status, app list, integrity, then the
  // update lookup.
  struct Case {
    std::string name;
    std::map<std::string, ToolAnswer> answers;
    std::string version, integrity;
    std::vector<std::string> files, errors;
    size_t components;
  };
  // In the first case integrity exits 1 but has a list, so it is "modified" without an error. The
  // second exits 0 with text that is not JSON: "unknown", again without an error. The third exits
  // 1 with no list, which brings the integrity error line. The fourth has the clean answer [] and
  // an app list refused because disabled is an array.
  const std::vector<Case> cases = {
      {"after PHP warnings",
       {{"occ status", {.out = "PHP Warning:  Undefined index\n{\"installed\":true,\"versionstring\":\"29.0.5\","
                               "\"maintenance\":true,\"needsDbUpgrade\":true}\n"}},
        {"occ app:list", {.out = "{\"enabled\":{\"files\":\"2.0.0\"},\"disabled\":{\"news\":\"25.0.0\"}}"}},
        {"occ integrity:check-core",
         {.out = "{\"core\":{\"INVALID_HASH\":{\"lib/base.php\":{\"expected\":\"a\",\"current\":\"b\"}}}}", .exit = 1}}},
       "29.0.5", "modified", {"INVALID_HASH: lib/base.php"}, {maintenance, migrations, noCatalogue}, 2},
      {"failing and unreadable",
       {{"occ status", {.err = "An unhandled exception has been thrown", .exit = 1}},
        {"occ app:list", {.out = "[]"}},
        {"occ integrity:check-core", {.out = "Deprecated: x\nnot json"}}},
       "29.0.4", "unknown", {},
       {"Nextcloud's own status could not be read: occ status --output=json exited 1", appListShape, noCatalogue},
       0},
      {"a failed integrity run without a list",
       {{"occ status", {.out = "null"}}, {"occ app:list", {.out = "null"}},
        {"occ integrity:check-core", {.err = "no signature", .exit = 1}}},
       "29.0.4", "unknown", {},
       {"Nextcloud's own integrity check could not be read: occ integrity:check-core --output=json exited 1",
        noCatalogue},
       0},
      {"a clean core and a list where an object belongs",
       {{"occ app:list", {.out = "{\"enabled\":{},\"disabled\":[]}"}}, {"occ integrity:check-core", {.out = "[]"}}},
       "29.0.4", "ok", {}, {appListShape, noCatalogue}, 0},
  };
  // With the catalogue file gone the update lookup gives the same message in each case, the last
  // in errors.
  fs::remove(appengine::AppCatalogFile());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs again for each case on the same account, which puts back the tree and replaces the
    // scripted answers; the calls compared below are this case's alone.
    site("nccard", c.answers);
    open();
    opreg::Ctx ctx;
    auto card = recipe_->card(ctx, rec_);
    ASSERT_TRUE(card) << FailureText(card.error());
    EXPECT_EQ(card->Version, c.version);
    EXPECT_EQ(card->Depth, "full");
    EXPECT_EQ(card->Integrity, c.integrity);
    EXPECT_EQ(card->IntegrityFiles, c.files);
    EXPECT_EQ(card->Errors, c.errors);
    ASSERT_EQ(card->Components.size(), c.components);
    if (c.components == 2) {
      EXPECT_EQ(card->Components[0].Slug, "files");
      EXPECT_EQ(card->Components[0].Status, "active");
      EXPECT_EQ(card->Components[0].Version, "2.0.0");
      EXPECT_EQ(card->Components[1].Slug, "news");
      EXPECT_EQ(card->Components[1].Name, "news");
      EXPECT_EQ(card->Components[1].Status, "inactive");
      EXPECT_EQ(card->Components[1].Version, "") << "a disabled app shows no version";
    }
    EXPECT_EQ(calls(), (std::vector<std::string>{"occ status --output=json", "occ app:list --output=json",
                                                 "occ integrity:check-core --output=json"}))
        << "a card costs three occ runs";
    EXPECT_FALSE(testing::WorkDirsLeft("nccard"));
  }
}

TEST_F(NextcloudBed, TheServingCheckReadsTheStatus) {
  if (!kelvra::testing::InBed()) return;
  struct Case {
    std::optional<ToolAnswer> answer;  // none: the stand-in's own status
    std::string status, detail;
  };
  // The third answer has both flags set and expects maintenance only, since the recipe reports the
  // first reason it meets. The fifth gives installed as text instead of a boolean, which makes the
  // answer unreadable rather than true.
  const std::vector<Case> cases = {
      {std::nullopt, "pass", "Nextcloud reports itself installed, out of maintenance mode and migrated"},
      {ToolAnswer{.out = "{\"installed\":false}"}, "fail", "Nextcloud reports itself as not installed"},
      {ToolAnswer{.out = "{\"installed\":true,\"maintenance\":true,\"needsDbUpgrade\":true}"}, "fail",
       "Nextcloud is in maintenance mode, so it is serving nobody"},
      {ToolAnswer{.out = "{\"installed\":true,\"needsDbUpgrade\":true}"}, "fail",
       "Nextcloud has database migrations waiting and will not serve until they run"},
      {ToolAnswer{.out = "{\"installed\":\"yes\"}"}, "fail",
       "Nextcloud answered `status` in a shape this node could not read"},
      {ToolAnswer{.exit = 1}, "fail", "`occ status` failed, so this instance cannot say whether it is serving: "},
  };
  site("ncchk");
  apps::appInstance& inst = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    std::map<std::string, ToolAnswer> answers;
    if (c.answer) answers["occ status"] = *c.answer;
    testing::ScriptTools("ncchk", answers);
    opreg::Ctx ctx;
    std::vector<apps::AppCheck> checks = recipe_->checks(ctx, inst);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].Name, "serving");
    EXPECT_EQ(checks[0].Status, c.status);
    testing::ExpectText(checks[0].Detail, c.detail);
  }
}

TEST_F(NextcloudBed, TheUpgradeKeepsConfigurationAndSwitchesMaintenanceOffAfterAFailure) {
  if (!kelvra::testing::InBed()) return;
  const std::string staged = "/srv/recipes/nextcloud-next";
  struct Case {
    std::map<std::string, ToolAnswer> answers;
    std::string error;
    std::vector<std::string> calls;
  };
  // The first case fails the .htaccess refresh and still expects success. The second fails both
  // the upgrade and the switch back out of maintenance, and expects the upgrade's error, not the
  // later one.
  const std::vector<Case> cases = {
      {{{"occ maintenance:update:htaccess", {.exit = 1}}}, "", {"occ upgrade", "occ maintenance:update:htaccess"}},
      {{{"occ upgrade", {.err = "Updates between multiple major versions are unsupported", .exit = 1}},
        {"occ maintenance:mode", {.exit = 1}}},
       "app_tool_failed/: occ upgrade exited 1\nUpdates between multiple major versions are unsupported",
       {"occ upgrade", "occ maintenance:mode --off"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    site("ncup", c.answers);
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/config/config.php", "instance's own", 0640));
    BedShell("rm -rf " + staged);
    placeTree(staged, "30.0.1");
    // One file for each name the merge keeps out. The instance has no data or themes directory, so
    // either one appearing later would mean the merge had written it.
    for (const std::string f : {"config/config.php", "data/x.txt", "themes/t.txt"}) {
      ASSERT_FALSE(base::MkdirAll(fs::path(staged + "/" + f).parent_path().string(), 0755));
      ASSERT_TRUE(base::WriteFileAtomic(staged + "/" + f, "release's", 0644));
    }
    apps::appInstance& inst = open();
    std::vector<std::string> logs;
    opreg::Ctx ctx{.Log = [&](const std::string& l) { logs.push_back(l); }};
    base::Error err = recipe_->upgrade(ctx, inst, {.Version = "30.0.1"}, staged);
    EXPECT_EQ(err ? FailureText(err) : "", c.error);
    // Holds in both cases: a failed `occ upgrade` leaves the new tree in place.
    EXPECT_EQ(nextcloudDetect(dir_).first, "30.0.1");
    EXPECT_EQ(base::ReadFile(dir_ + "/config/config.php").value_or(""), "instance's own");
    EXPECT_FALSE(fs::exists(dir_ + "/data") || fs::exists(dir_ + "/themes"));
    // The staged tree was written by root, so the merge has to hand the files to the account.
    EXPECT_EQ(testing::OwnerOf(dir_ + "/version.php").uid, sys::userIDs("ncup")->uid);
    EXPECT_EQ(logs.at(0), "merging the Nextcloud 30.0.1 tree over the instance, keeping config, data, themes");
    EXPECT_EQ(logs.at(1), "running Nextcloud's own upgrade step");
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(NextcloudBed, MaintenanceGoesThroughOccAndIsReadBack) {
  if (!kelvra::testing::InBed()) return;
  site("ncmnt");
  apps::appInstance& inst = open();
  opreg::Ctx ctx;
  ASSERT_FALSE(recipe_->setMaintenance(ctx, inst, true, {.Title = "ignored"}));
  // The fallback is the opposite of the expected value here and two lines down, so a failed read
  // cannot pass.
  EXPECT_TRUE(recipe_->readMaintenance(ctx, inst).value_or(false));
  ASSERT_FALSE(recipe_->setMaintenance(ctx, inst, false, {}));
  EXPECT_FALSE(recipe_->readMaintenance(ctx, inst).value_or(true));
  EXPECT_EQ(calls(), (std::vector<std::string>{"occ maintenance:mode --on", "occ status --output=json",
                                               "occ maintenance:mode --off", "occ status --output=json"}));
  // Contains the word maintenance but no JSON object, so the read must be an error and not off.
  testing::ScriptTools("ncmnt", {{"occ status", {.out = "Warning: x\n\"maintenance\""}}});
  EXPECT_EQ(FailureText(recipe_->readMaintenance(ctx, inst).error()),
            "app_tool_failed/: Nextcloud answered `status` in a shape this node could not read");
  testing::ScriptTools("ncmnt", {{"occ maintenance:mode", {.err = "Nextcloud is not installed", .exit = 1}}});
  EXPECT_EQ(FailureText(recipe_->setMaintenance(ctx, inst, true, {})),
            "app_tool_failed/: occ maintenance:mode --on exited 1\nNextcloud is not installed");
}

TEST_F(NextcloudBed, TheEnginesMaintenanceSwitchGoesThroughTheRecipe) {
  if (!kelvra::testing::InBed()) return;
  site("nceng");
  open();
  opreg::Ctx ctx{.Actor = "cli"};
  // The engine reads the state, switches, and reads again to confirm, which makes the three calls
  // below. It finds the instance by rec_.ID, which open has filled in.
  auto res = apps::appMaintenanceOp(ctx, {.Instance = rec_.ID, .State = "on", .Title = "Back soon"});
  ASSERT_TRUE(res) << FailureText(res.error());
  EXPECT_EQ(res->State, "on");
  EXPECT_TRUE(res->Changed);
  EXPECT_EQ(res->Ignored.size(), 1u) << "Nextcloud shows no title";
  EXPECT_EQ(calls(), (std::vector<std::string>{"occ status --output=json", "occ maintenance:mode --on",
                                               "occ status --output=json"}));
  // Sets a switch that claims success against a status that stays in maintenance. Only the
  // engine's reading after the switch can notice, as occ itself reports no error here.
  testing::ScriptTools("nceng", {{"occ maintenance:mode", {.exit = 0}}, {"occ status", {.out = "{\"installed\":true,\"maintenance\":true}"}}});
  res = apps::appMaintenanceOp(ctx, {.Instance = rec_.ID, .State = "off"});
  ASSERT_FALSE(res) << "occ said it switched, its status still says maintenance";
  EXPECT_TRUE(FailureText(res.error()).starts_with("maintenance_not_applied")) << FailureText(res.error());
}

}  // namespace
}  // namespace kelvra::recipes
