// The Matomo recipe in the recipes' bed, as root, against the bed's real
// account users, PHP 8.2 and MariaDB. Matomo is packaged neither for Debian
// nor in any registry this bed reaches: each test builds a small tree in
// Matomo's layout (core/Version.php, config/) whose console is the stand-in
// of standin_testing.hpp, so what these tests show is the engine's placement
// of the tree, the recipe's reading of Matomo's set-up state and its calls
// of the console, not Matomo's own behaviour.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "apps/fixture_testing.hpp"
#include "apps/install.hpp"
#include "apps/ops.hpp"
#include "apps/update.hpp"
#include "recipes/bed_testing.hpp"
#include "recipes/matomo.hpp"
#include "recipes/standin_testing.hpp"
#include "sys/account.hpp"

namespace kelvra::recipes {
namespace {

namespace fs = std::filesystem;
using apps::testing::FailureText;

// A Matomo tree at `dir` on `version` with its console as the stand-in.
void placeMatomoTree(const std::string& dir, const std::string& version) {
  // ASSERT macros return only from this helper, so a test that calls it carries on after a failure
  // here. MkdirAll hands back an error and WriteFileAtomic a result, hence ASSERT_FALSE for the
  // one and ASSERT_TRUE for the other.
  ASSERT_FALSE(base::MkdirAll(dir + "/core", 0755));
  // The constant is written in the form matomoDetect looks for, with single quotes, or the tests
  // would see an empty version.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/core/Version.php",
                                    "<?php\nnamespace Piwik;\nfinal class Version\n{\n    const VERSION = '" + version +
                                        "';\n}\n",
                                    0644, {.sync = false}));
  ASSERT_FALSE(base::MkdirAll(dir + "/config", 0755));
  // Only global.ini.php is written. Without config.ini.php the tree counts as not set up, and a
  // test that needs a finished setup adds that file itself.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/config/global.ini.php", "[General]\n; " + version + "\n", 0644,
                                    {.sync = false}));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/index.php", "<?php // Matomo", 0644, {.sync = false}));
  testing::PlaceStandIn(dir, {"console"});
}

// The card's sentence is spelled out here in full, so a change to its wording in matomoCard has to
// be made here too.
const std::string kSetupSentence =
    "Matomo's own setup has not been finished yet: open https://stats-road.test/stats and complete the wizard. Until "
    "then this installation collects nothing and cannot be updated by the platform.";
const std::string kNoCatalogue = "the mirror catalogue has not been synced on this node, so no update could be looked up";

class MatomoBed : public testing::RecipeBed {};

// Follows one installation from placement to the moment the wizard's file appears. The steps build
// on each other: the record found after the install is used for the card, the refusal and the
// checks.
TEST_F(MatomoBed, ThePlacedTreeWaitsForMatomosWizardAndRefusesUpdatesUntilThen) {
  // Outside the bed the test returns at once and counts as passed, so a green run elsewhere proves
  // nothing about the recipe.
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = testing::BedSite("mtroad", "stats-road.test");
  // Clears what an earlier run may have left, so that only the files placed next are staged.
  testing::BedShell("rm -rf /srv/recipes/matomo-tree");
  placeMatomoTree("/srv/recipes/matomo-tree", "5.3.2");
  testing::StageReleasesFrom("/srv/recipes/matomo-tree", "5.3.2");
  apps::testing::UseRecipes({std::make_shared<matomoRecipe>()});
  opreg::Ctx ctx{.Actor = "cli"};
  (void)matomoRecipe().detach(ctx, "matomo:stats-road.test/stats");
  // No answers are scripted because no console call is expected; the empty call lists further down
  // confirm it.
  testing::ScriptTools(s.Account, {});
  apps::AppInstallResult res;
  base::Error err =
      apps::appRunInstall(ctx, "matomo", s.Domain, "stats", "", "", "", "me@stats-road.test", "", nullptr, res);
  // Stands before the assertion on purpose: a failed install would otherwise leave the test early
  // with the staged release still registered.
  testing::ForgetStagedReleases();
  ASSERT_FALSE(err) << FailureText(err);
  EXPECT_TRUE(res.SetupPending);
  EXPECT_EQ(res.Version, "5.3.2");
  EXPECT_EQ(res.AdminURL, "https://stats-road.test/stats/index.php?module=Installation&action=welcome");
  // The administrator is created in the wizard, so the install has no login to report, only the
  // database's password.
  EXPECT_TRUE(res.AdminUser.empty() && res.Password.empty());
  EXPECT_FALSE(res.DBPassword.empty()) << "the wizard asks for it";
  ASSERT_GE(res.Warnings.size(), 3u);
  EXPECT_TRUE(res.Warnings[0].starts_with(
      "Matomo has no command-line installer, so this installation is not finished yet: open "
      "https://stats-road.test/stats and complete"))
      << res.Warnings[0];
  EXPECT_TRUE(testing::CallLines(s.Account).empty()) << "nothing of Matomo's runs before its wizard";
  EXPECT_EQ(testing::BedSQL("SHOW DATABASES LIKE '" + res.Database + "'"), res.Database + "\n");

  auto rec = apps::appFindInstance(res.Instance);
  // Two things are tested: that the lookup itself worked, and that it found a record.
  ASSERT_TRUE(rec && *rec);
  (void)::unlink(appengine::AppCatalogFile().c_str());
  auto card = matomoRecipe().card(ctx, **rec);
  ASSERT_TRUE(card) << FailureText(card.error());
  EXPECT_EQ(card->Version, "5.3.2");
  // The order matters in this comparison: the recipe's sentence comes first, then the one about
  // the catalogue, whose file was removed just above to make that message certain.
  EXPECT_EQ(card->Errors, (std::vector<std::string>{kSetupSentence, kNoCatalogue}));

  // Goes through the engine's whole update and not straight to the recipe. The expected text has
  // the instance's name in front of the reason.
  auto refused = apps::appUpdateRun(ctx, {.Instance = res.Instance});
  EXPECT_EQ(FailureText(refused.Err),
            "setup_pending/app: matomo:stats-road.test/stats: Matomo's own setup has not been finished yet — open "
            "https://stats-road.test/stats and complete the wizard")
      << FailureText(refused.Err);
  auto opened = **rec;
  auto inst = apps::appOpenInstance(ctx, opened);
  ASSERT_TRUE(inst) << FailureText(inst.error());
  auto checks = matomoRecipe().checks(ctx, *inst);
  ASSERT_EQ(checks.size(), 1u);
  // An unfinished setup is a warning and not a failure, and the next line shows that the console
  // was not asked.
  EXPECT_EQ(checks[0].Name + " " + checks[0].Status, "setup-finished warn");
  EXPECT_TRUE(testing::CallLines(s.Account).empty());

  // The wizard writes the database section; from then on the card is clean.
  ASSERT_TRUE(base::WriteFileAtomic(s.Docroot + "/stats/config/config.ini.php",
                                    "; <?php exit; ?>\n[database]\nhost = \"localhost\"\nusername = \"" + res.DBUser +
                                        "\"\n",
                                    0644, {.sync = false}));
  // The record is the same as before and only the file on disk is new, which shows that the set-up
  // state is not stored in the record.
  card = matomoRecipe().card(ctx, **rec);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Errors, std::vector<std::string>{kNoCatalogue});
  EXPECT_EQ(matomoRecipe().notUpdatable(*inst), "");
}

// Runs the upgrade and the checks directly on the recipe, first with a console that succeeds and
// then with one that fails.
TEST_F(MatomoBed, ASetUpMatomoIsUpdatedByItsConsoleKeepingItsOwnFiles) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = testing::BedSite("mtupg", "stats-upg.test");
  placeMatomoTree(s.Docroot, "5.3.1");
  // One file for each path that matomoKept names. The username line is indented, so it also shows
  // that leading white space is allowed when the setup is recognised.
  const std::map<std::string, std::string> own = {
      {"config/config.ini.php", "[database]\n  username = \"mtupg_matomo\"\n"},
      {"tmp/cache/tracker.php", "a cache entry"},
      {"misc/user/logo.svg", "the site's logo"},
  };
  for (const auto& [rel, text] : own) {
    ASSERT_FALSE(base::MkdirAll(base::DirOf(s.Docroot + "/" + rel), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(s.Docroot + "/" + rel, text, 0644, {.sync = false}));
  }
  // The files above were written as root and must belong to the account, as they would on a real
  // site.
  testing::BedShell("chown -R mtupg:mtupg " + s.Docroot);
  const apps::AppRecord rec = testing::ManagedBy<matomoRecipe>(s.Domain);

  const std::string staged = "/var/lib/kelvra/apps/stage/matomo-bed/tree";
  testing::BedShell("rm -rf /var/lib/kelvra/apps/stage/matomo-bed");
  placeMatomoTree(staged, "5.3.2");
  // The release carries the same three names with other text. Had it lacked them, finding the old
  // text afterwards would not show that the merge kept anything.
  for (const auto& [rel, text] : own) {
    ASSERT_FALSE(base::MkdirAll(base::DirOf(staged + "/" + rel), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(staged + "/" + rel, "the release's " + rel, 0644, {.sync = false}));
  }
  // Exists only in the release, so finding it in the site later shows that the merge adds files as
  // well as replacing them.
  ASSERT_TRUE(base::WriteFileAtomic(staged + "/core/New.php", "<?php // new", 0644, {.sync = false}));

  opreg::Ctx ctx;
  auto opened = rec;
  auto inst = apps::appOpenInstance(ctx, opened);
  ASSERT_TRUE(inst) << FailureText(inst.error());
  // The script names the command without --yes, while the call recorded below includes it.
  testing::ScriptTools(s.Account, {{"console core:update", {.out = "Everything is already up to date.\n"}}});
  base::Error err = matomoRecipe().upgrade(ctx, *inst, {.Version = "5.3.2"}, staged);
  ASSERT_FALSE(err) << FailureText(err);
  EXPECT_EQ(matomoDetect(s.Docroot).first, "5.3.2");
  for (const auto& [rel, text] : own) EXPECT_EQ(base::ReadFile(s.Docroot + "/" + rel).value_or(""), text) << rel;
  auto ids = sys::userIDs(s.Account);
  ASSERT_TRUE(ids);
  struct stat st {};
  ASSERT_EQ(::lstat((s.Docroot + "/core/New.php").c_str(), &st), 0);
  // The staged copy was written by root, so this owner shows that the merge hands new files to the
  // account.
  EXPECT_EQ(static_cast<int>(st.st_uid), ids->uid);
  EXPECT_EQ(testing::CallLines(s.Account), std::vector<std::string>{"console core:update --yes"});

  auto checks = matomoRecipe().checks(ctx, *inst);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Name, "migrated");
  EXPECT_EQ(checks[0].Status, "pass");
  // The updater's output follows the sentence after a line feed, and its own closing line feed is
  // gone.
  EXPECT_EQ(checks[0].Detail, "Matomo's own updater reports nothing left to do\nEverything is already up to date.");

  // An updater that still has work and fails turns the check red.
  testing::ScriptTools(s.Account, {{"console core:update", {.err = "Database upgrade required", .exit = 1}}});
  checks = matomoRecipe().checks(ctx, *inst);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Status, "fail");
  EXPECT_TRUE(checks[0].Detail.starts_with("Matomo reports itself as not finished updating: ")) << checks[0].Detail;
  EXPECT_EQ(testing::CallLines(s.Account), std::vector<std::string>{"console core:update --yes"});
  err = matomoRecipe().upgrade(ctx, *inst, {.Version = "5.3.2"}, staged);
  // The failure names the console, which runs only after the merge, so merging the same tree a
  // second time went through.
  EXPECT_TRUE(FailureText(err).starts_with("app_tool_failed/: console core:update --yes")) << FailureText(err);
  // Asked after a failed run on purpose: the runner's working directory has to be gone on that way
  // out too.
  EXPECT_FALSE(testing::WorkDirsLeft(s.Account));
  // A failed assertion earlier in the test would skip this, which is why the same removal also
  // stands before the tree is staged.
  testing::BedShell("rm -rf /var/lib/kelvra/apps/stage/matomo-bed");
}

}  // namespace
}  // namespace kelvra::recipes
