// The Joomla recipe in the recipes' bed, as root, against the bed's real
// account users, PHP 8.2 and MariaDB. Joomla itself is packaged neither for
// Debian nor in a registry this bed reaches: each test builds a small tree
// in Joomla's layout (libraries/src/Version.php) whose installer and console
// are the stand-in of standin_testing.hpp, so what these tests show is the
// recipe's calls of Joomla's tools and its reading of their answers, not
// Joomla's own behaviour. The installer's database credentials are tried on
// the real MariaDB.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "apps/fixture_testing.hpp"
#include "apps/maintenance.hpp"
#include "apps/policy.hpp"
#include "recipes/bed_testing.hpp"
#include "recipes/joomla.hpp"
#include "recipes/own_updater.hpp"
#include "recipes/standin_testing.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "sys/account.hpp"
#include "wp/site.hpp"

namespace kelvra::recipes {
namespace {

namespace fs = std::filesystem;
using apps::testing::FailureText;

// Used only by joomlaRequest, which gives the same PHP twice more as "8.2" and "82"; the three
// have to change together.
constexpr const char* kJoomlaPHP = "/opt/kelvra/php/82/bin/php";

// A negative number leaves its constant out, while zero is still written. joomlaVersionFile(5, 2,
// -1) thus has no PATCH_VERSION line, and the card test expects the version "5.2" from it.
std::string joomlaVersionFile(int major, int minor, int patch) {
  std::string v = "<?php\nnamespace Joomla\\CMS;\nfinal class Version\n{\n";
  if (major >= 0) v += "    public const MAJOR_VERSION = " + std::to_string(major) + ";\n";
  if (minor >= 0) v += "    public const MINOR_VERSION = " + std::to_string(minor) + ";\n";
  if (patch >= 0) v += "    public const PATCH_VERSION = " + std::to_string(patch) + ";\n";
  return v + "}\n";
}

// A Joomla tree at `dir`: the version file, the installer (with a link out
// to /srv/recipes/outside planted in it) and the console as stand-ins.
void placeJoomlaTree(const std::string& dir, const std::string& versionFile, bool installer) {
  // The two helpers report success in opposite ways: MkdirAll returns an error that is false when
  // all went well, WriteFileAtomic a result that is true. A fatal assertion needs a function
  // returning void, and it leaves only this helper, not the test that called it.
  ASSERT_FALSE(base::MkdirAll(dir + "/libraries/src", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/libraries/src/Version.php", versionFile, 0644, {.sync = false}));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/index.php", "<?php // Joomla", 0644, {.sync = false}));
  testing::PlaceStandIn(dir, {"cli/joomla.php"});
  // A tree without the installer is what an already installed site looks like, so the card,
  // maintenance and updater tests pass false here. The console is placed before this return
  // because it belongs to both kinds of tree.
  if (!installer) return;
  testing::PlaceStandIn(dir, {"installation/joomla.php"});
  // The link is the trap for the removal of installation/: a deletion that went through it would
  // take keep.txt along, and the install and upgrade tests read that file afterwards. The file is
  // written anew with each tree, so one test's damage cannot show up in the next, and -n makes ln
  // replace an old link instead of creating one inside the directory it points to.
  testing::BedShell("set -e; mkdir -p /srv/recipes/outside " + dir + "/installation/sql; echo kept > /srv/recipes/outside/keep.txt; "
                    "ln -sfn /srv/recipes/outside " + dir + "/installation/sql/out");
}

// Everything placed so far belongs to root, while the recipe starts its tools as the account. Call
// it after the last file of the site is written, or the later ones stay root's. User and group are
// taken to have the same name.
void joomlaGiveTo(const std::string& account, const std::string& dir) {
  testing::BedShell("chown -R " + account + ":" + account + " " + dir);
}

// The account's database and login, made as the engine makes them.
db::DBCredentials joomlaDatabase(const std::string& account, const std::string& password) {
  // One name serves as database and login: account jmlinst gives jmlinst_joomla, which the
  // expected installer call repeats in --db-user and --db-name.
  const std::string name = account + "_joomla";
  // The drops come first so that a database or login left by an earlier run does not make the
  // CREATE statements fail. The password goes into the SQL between single quotes as it is, so a
  // value passed here must hold no quote.
  testing::BedSQL("DROP DATABASE IF EXISTS " + name + "; DROP USER IF EXISTS '" + name + "'@'localhost'; CREATE DATABASE " +
                  name + "; CREATE USER '" + name + "'@'localhost' IDENTIFIED BY '" + password + "'; GRANT ALL ON " + name +
                  ".* TO '" + name + "'@'localhost'");
  return {.Database = name, .User = name, .Password = password};
}

// Builds the request the installs share; only the site, the administrator's login and the database
// vary. A domain or account that cannot be loaded becomes an empty record, so such a failure shows
// up later, in the install or its expectations, and not here.
apps::AppInstallRequest joomlaRequest(const testing::BedSiteInfo& s, const std::string& adminUser,
                                      const db::DBCredentials& dbc) {
  apps::AppInstallRequest req;
  req.Domain = state::LoadDomain(s.Domain).value_or(state::Domain{});
  req.Account = state::LoadAccount(s.Account).value_or(state::Account{});
  req.Dir = s.Docroot;
  req.URL = "https://" + s.Domain + "/";
  req.DB = dbc;
  req.DBSocket = wp::wpDBSocket();
  // The apostrophe and the space are deliberate test data: the expected call shows
  // --site-name=Jo's site, which means the title reaches the installer as one argument without any
  // quoting added.
  req.Title = "Jo's site";
  req.AdminUser = adminUser;
  req.AdminEmail = "jo@" + s.Domain;
  // The failing installer repeats this password and the database's in its error output, so that
  // text has to follow when either value changes.
  req.AdminPassword = "admin-pw-0123456789";
  req.PHP = {.bin = kJoomlaPHP, .dot = "8.2", .xy = "82"};
  return req;
}

// Adds nothing to the shared fixture; deriving from it gives these tests a suite name of their
// own.
class JoomlaBed : public testing::RecipeBed {};

// Installs the same site twice, once with a login that is too short and once with one that is long
// enough. "bob" has three characters and becomes "bob-admin" with a warning; "bobby" has five and
// goes through unchanged.
TEST_F(JoomlaBed, TheInstallerGetsItsArgumentsAndTheInstallerDirectoryGoes) {
  // Outside the bed there are no account users, tools or MariaDB to work with. Returning here
  // without a failed expectation makes the test count as passed, not skipped; the other bed tests
  // begin the same way.
  if (!kelvra::testing::InBed()) return;
  struct Case {
    std::string admin, login;
    bool warned;
  } cases[] = {{"bob", "bob-admin", true}, {"bobby", "bobby", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.admin);
    testing::BedSiteInfo s = testing::BedSite("jmlinst", "cms-inst.test");
    placeJoomlaTree(s.Docroot, joomlaVersionFile(5, 2, 3), true);
    joomlaGiveTo(s.Account, s.Docroot);
    const db::DBCredentials dbc = joomlaDatabase(s.Account, "db-pw-0123456789");
    // Scripting again with no answers also starts the record of calls afresh, which is why exactly
    // one call is expected below in the second round too.
    testing::ScriptTools(s.Account, {});
    opreg::Ctx ctx;
    auto out = joomlaRecipe().install(ctx, joomlaRequest(s, c.admin, dbc));
    ASSERT_TRUE(out) << FailureText(out.error());
    EXPECT_EQ(out->Version, "5.2.3");
    EXPECT_EQ(out->AdminURL, "https://cms-inst.test/administrator/");
    EXPECT_TRUE(out->AdminPassword.empty()) << "the engine reports its own password";
    // The recipe fills AdminUser only when it had to change the login. An empty value tells the
    // engine that the requested one stands.
    if (c.warned) {
      EXPECT_EQ(out->AdminUser, c.login);
      EXPECT_EQ(out->Warnings, std::vector<std::string>{
                                   "Joomla requires an administrator login of at least four characters, so the login "
                                   "is \"bob-admin\""});
    } else {
      EXPECT_TRUE(out->AdminUser.empty());
      EXPECT_TRUE(out->Warnings.empty());
    }
    auto calls = testing::ToolCalls(s.Account);
    // Fatal, because calls[0] is read next and must exist.
    ASSERT_EQ(calls.size(), 1u);
    // --admin-user carries the name as requested and --admin-username the adapted login, so for
    // "bob" the two differ. The prefix comes from cms-inst.test: the hyphen is dropped, the first
    // four characters left are c, m, s and i, and the result is jcmsi_. The passwords are readable
    // here because these are the arguments the tool received, not an error text.
    EXPECT_EQ(testing::CallLine(calls[0]),
              "installation/joomla.php install --site-name=Jo's site --admin-user=" + c.admin +
                  " --admin-username=" + c.login +
                  " --admin-password=admin-pw-0123456789 --admin-email=jo@cms-inst.test --db-type=mysqli "
                  "--db-host=localhost --db-user=jmlinst_joomla --db-pass=db-pw-0123456789 --db-name=jmlinst_joomla "
                  "--db-prefix=jcmsi_ --db-encryption=0 --public-folder=");
    EXPECT_EQ(testing::CallValue(calls[0], {"db"}), "ok") << "the credentials work on the real server";
    // symlink_status looks at the path itself, so even a dangling link left under this name would
    // count as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.Docroot + "/installation")));
    EXPECT_EQ(base::ReadFile("/srv/recipes/outside/keep.txt").value_or(""), "kept\n")
        << "a link in the installer directory is removed, never followed";
    EXPECT_FALSE(testing::WorkDirsLeft(s.Account));
  }
}

// Follows the path on which the installer exits with 2: the install must return an error, keep the
// tree as it was and still clear its work directories.
TEST_F(JoomlaBed, AFailingInstallerFailsTheInstallWithItsSecretsMasked) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = testing::BedSite("jmlfail", "cms-fail.test");
  placeJoomlaTree(s.Docroot, joomlaVersionFile(5, 2, 3), true);
  joomlaGiveTo(s.Account, s.Docroot);
  const db::DBCredentials dbc = joomlaDatabase(s.Account, "db-pw-0123456789");
  // The error output holds both passwords and the plain word "short". Only the passwords may be
  // masked, so "short" has to survive in the expected text.
  testing::ScriptTools(s.Account, {{"installation/joomla.php install",
                                    {.err = "Error: cannot use db-pw-0123456789 or admin-pw-0123456789 or short", .exit = 2}}});
  opreg::Ctx ctx;
  apps::AppInstallRequest req = joomlaRequest(s, "joomlaadmin", dbc);
  auto out = joomlaRecipe().install(ctx, req);
  ASSERT_FALSE(out);
  // Two kinds of masking meet here. In the command line each option keeps its name and loses its
  // whole value, secret or not; in the tool's own output only the secret values are replaced and
  // the rest stays readable.
  EXPECT_EQ(FailureText(out.error()),
            "app_tool_failed/: installation/joomla.php install --site-name=\u2026 --admin-user=\u2026 "
            "--admin-username=\u2026 --admin-password=\u2026 --admin-email=\u2026 --db-type=\u2026 --db-host=\u2026 "
            "--db-user=\u2026 --db-pass=\u2026 --db-name=\u2026 --db-prefix=\u2026 --db-encryption=\u2026 "
            "--public-folder=\u2026 exited 2\nError: cannot use \u2026 or \u2026 or short");
  EXPECT_TRUE(fs::exists(s.Docroot + "/installation/joomla.php")) << "nothing is removed after a failed installer";
  EXPECT_FALSE(testing::WorkDirsLeft(s.Account));
}

// Columns are set apart by at least two spaces, so the single spaces inside the first name do not
// split it. The updater test cuts this text at "  plg_task" and expects the ids 240 and 251 in its
// calls, so names, indentation and ids here are tied to that test as well.
constexpr const char* kJoomlaExtensions =
    " ------------------------------------------ ---- --------- ----------- ---------\n"
    "  Name                                       ID   Version   Type        Enabled\n"
    " ------------------------------------------ ---- --------- ----------- ---------\n"
    "  System - Automatic Update Notification     233  5.2.3     plugin      Yes\n"
    "  plg_quickicon_autoupdate                   240  5.2.3     plugin      Yes\n"
    "  plg_task_updatenotification                251  5.2.3     plugin      Yes\n"
    "  com_content                                22   5.2.3     component   No\n";

// Reads the card once with a good extension list and twice with a broken one. The card itself must
// succeed all three times; what could not be measured goes into Errors.
TEST_F(JoomlaBed, TheCardListsExtensionsAndSaysWhatItCouldNotMeasure) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = testing::BedSite("jmlcard", "cms-card.test");
  placeJoomlaTree(s.Docroot, joomlaVersionFile(5, 2, -1), false);
  joomlaGiveTo(s.Account, s.Docroot);
  const apps::AppRecord rec = testing::ManagedBy<joomlaRecipe>(s.Domain);
  (void)::unlink(appengine::AppCatalogFile().c_str());
  opreg::Ctx ctx;
  testing::ScriptTools(s.Account, {{"cli/joomla.php extension:list", {.out = kJoomlaExtensions}}});
  auto card = joomlaRecipe().card(ctx, rec);
  ASSERT_TRUE(card) << FailureText(card.error());
  EXPECT_EQ(card->Version, "5.2");
  EXPECT_EQ(card->Depth, "full");
  EXPECT_EQ(card->Integrity, "not-checked");
  EXPECT_EQ(card->PHP, "82");
  // Four rows in the table's order, so index 3 is com_content, whose "No" in the last column
  // becomes "inactive".
  ASSERT_EQ(card->Components.size(), 4u);
  EXPECT_EQ(card->Components[0].Name, "System - Automatic Update Notification");
  EXPECT_EQ(card->Components[3].Status, "inactive");
  // The catalogue file was deleted above, so this one error is expected even when the tools answer
  // well. It is also the second of the two errors counted in the loop below.
  EXPECT_EQ(card->Errors, std::vector<std::string>{"the mirror catalogue has not been synced on this node, so no update could be looked up"});

  // The list can be lost in two ways. In the first the tool succeeds, but its line has only single
  // spaces and so is one column, short of the more than four a row needs. In the second the tool
  // exits with 3, and the card's error names the command and the exit status but leaves out the
  // tool's own message.
  const std::pair<testing::ToolAnswer, std::string> broken[] = {
      {{.out = "nothing like a table\n"},
       "Joomla listed its extensions in a layout this node could not read, so the component list below is empty "
       "rather than measured"},
      {{.err = "Database connection lost", .exit = 3},
       "Joomla's own extension list could not be read: cli/joomla.php extension:list exited 3"},
  };
  for (const auto& [answer, error] : broken) {
    testing::ScriptTools(s.Account, {{"cli/joomla.php extension:list", answer}});
    auto measured = joomlaRecipe().card(ctx, rec);
    ASSERT_TRUE(measured) << "a tool's failure never fails the card";
    EXPECT_TRUE(measured->Components.empty());
    // The error about the list comes before the one about the catalogue, so Errors[0] is the one
    // this case caused.
    ASSERT_EQ(measured->Errors.size(), 2u);
    EXPECT_EQ(measured->Errors[0], error);
  }
  EXPECT_FALSE(testing::WorkDirsLeft(s.Account));
}

TEST_F(JoomlaBed, MaintenanceThroughTheEngineSetsTheMessageAndReadsTheTableBack) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = testing::BedSite("jmlmnt", "cms-mnt.test");
  placeJoomlaTree(s.Docroot, joomlaVersionFile(5, 2, 3), false);
  joomlaGiveTo(s.Account, s.Docroot);
  const apps::AppRecord rec = testing::ManagedBy<joomlaRecipe>(s.Domain);
  // {value} is filled in with the current value of the option asked for. It starts at "0", so the
  // site is online at first, and site:down and site:up change what the later reads return.
  testing::ScriptTools(s.Account,
                       {{"cli/joomla.php config:get",
                         {.out = "+---------+-------+\n| Option  | Value |\n| offline | {value} |\n"}}},
                       {{"offline", "0"}});
  opreg::Ctx ctx{.Actor = "cli"};
  // The steps build on each other: online, then on, off and on again, which is why each one
  // expects Changed to be true; reordering them would break that. Each reads the state, changes it
  // and reads it back. The message is set before site:down, so the site does not go offline with
  // an older text. A title appears in no call, and without a message config:set is left out.
  struct Step {
    std::string state, title, message;
    std::vector<std::string> calls;
  } steps[] = {
      {"on", "Closed", "Back at six",
       {"cli/joomla.php config:get offline", "cli/joomla.php config:set offline_message=Back at six",
        "cli/joomla.php site:down", "cli/joomla.php config:get offline"}},
      {"off", "", "", {"cli/joomla.php config:get offline", "cli/joomla.php site:up", "cli/joomla.php config:get offline"}},
      {"on", "Only a title", "",
       {"cli/joomla.php config:get offline", "cli/joomla.php site:down", "cli/joomla.php config:get offline"}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.state + " " + st.title);
    // The record of calls grows across the steps because the tools are not scripted again in
    // between. The length before the step marks where its own calls begin.
    const size_t before = testing::ToolCalls(s.Account).size();
    auto res = apps::appMaintenanceOp(ctx, {.Instance = rec.ID, .State = st.state, .Title = st.title, .Message = st.message});
    ASSERT_TRUE(res) << FailureText(res.error());
    EXPECT_EQ(res->State, st.state);
    EXPECT_TRUE(res->Changed);
    EXPECT_EQ(testing::CallLines(s.Account, before), st.calls);
  }
  // An answer that says nothing readable.
  testing::ScriptTools(s.Account, {{"cli/joomla.php config:get", {.out = "offline\n"}}});
  // A copy that is not const, unlike rec; it stays in scope for as long as the instance is used.
  auto opened = rec;
  auto inst = apps::appOpenInstance(ctx, opened);
  ASSERT_TRUE(inst);
  // Calls the recipe directly, so its own error is seen. The answer names the option but gives no
  // value, which must not be taken for "online".
  auto read = joomlaRecipe().readMaintenance(ctx, *inst);
  ASSERT_FALSE(read);
  EXPECT_EQ(FailureText(read.error()),
            "app_tool_failed/: Joomla answered `config:get offline` in a shape this node could not read");
  EXPECT_FALSE(testing::WorkDirsLeft(s.Account));
}

TEST_F(JoomlaBed, AReleaseIsMergedOverTheSiteKeepingItsOwnFiles) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = testing::BedSite("jmlupg", "cms-upg.test");
  placeJoomlaTree(s.Docroot, joomlaVersionFile(5, 2, 3), false);
  // configuration.php and images/ exist in both the site and the release with different content,
  // so the expectations below can tell whose version was kept.
  ASSERT_TRUE(base::WriteFileAtomic(s.Docroot + "/configuration.php", "<?php // the site's own", 0644, {.sync = false}));
  ASSERT_FALSE(base::MkdirAll(s.Docroot + "/images", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(s.Docroot + "/images/photo.jpg", "the site's photo", 0644, {.sync = false}));
  joomlaGiveTo(s.Account, s.Docroot);
  const apps::AppRecord rec = testing::ManagedBy<joomlaRecipe>(s.Domain);

  const std::string staged = "/var/lib/kelvra/apps/stage/joomla-bed/tree";
  // Clears what an interrupted earlier run may have left, since a stray file in the staged tree
  // would be merged into the site.
  testing::BedShell("rm -rf /var/lib/kelvra/apps/stage/joomla-bed");
  // The release is 5.2.4 against the site's 5.2.3 and, unlike the site, comes with an installer
  // and its planted link. The upgrade has to bring in the first and remove the second.
  placeJoomlaTree(staged, joomlaVersionFile(5, 2, 4), true);
  ASSERT_TRUE(base::WriteFileAtomic(staged + "/configuration.php", "<?php // the release's", 0644, {.sync = false}));
  ASSERT_FALSE(base::MkdirAll(staged + "/images", 0755));
  // The site has no file of this name, so a merge that only spared existing files would still add
  // it; its absence afterwards shows that images/ is passed over as a whole.
  ASSERT_TRUE(base::WriteFileAtomic(staged + "/images/joomla_black.png", "release image", 0644, {.sync = false}));
  // The staged tree is not given to the account, so this file starts out as root's. Its owner
  // after the upgrade therefore shows whether the tree was handed back.
  ASSERT_TRUE(base::WriteFileAtomic(staged + "/libraries/new.php", "<?php // new in 5.2.4", 0644, {.sync = false}));

  opreg::Ctx ctx;
  auto opened = rec;
  auto inst = apps::appOpenInstance(ctx, opened);
  ASSERT_TRUE(inst) << FailureText(inst.error());
  // Fails the last of the three console calls, the one whose failure the upgrade has to tolerate.
  testing::ScriptTools(s.Account, {{"cli/joomla.php cache:clean", {.err = "cache is locked", .exit = 1}}});
  base::Error err = joomlaRecipe().upgrade(ctx, *inst, {.Version = "5.2.4"}, staged);
  ASSERT_FALSE(err) << FailureText(err) << " (a failing cache clean is ignored)";
  // Reads the version from the merged file on disk, which shows that the release's own files did
  // replace the site's.
  EXPECT_EQ(joomlaDetect(s.Docroot).first, "5.2.4");
  EXPECT_EQ(base::ReadFile(s.Docroot + "/configuration.php").value_or(""), "<?php // the site's own");
  EXPECT_EQ(base::ReadFile(s.Docroot + "/images/photo.jpg").value_or(""), "the site's photo");
  EXPECT_FALSE(fs::exists(s.Docroot + "/images/joomla_black.png")) << "nothing is written below a kept path";
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.Docroot + "/installation"))) << "the release's installer is removed";
  EXPECT_EQ(base::ReadFile("/srv/recipes/outside/keep.txt").value_or(""), "kept\n");
  auto ids = sys::userIDs(s.Account);
  ASSERT_TRUE(ids);
  struct stat st {};
  ASSERT_EQ(::lstat((s.Docroot + "/libraries/new.php").c_str(), &st), 0);
  EXPECT_EQ(static_cast<int>(st.st_uid), ids->uid) << "the tree is the account's again";
  // The whole list is compared, so the order counts: old files are removed, then the schema is
  // repaired, and the cache is cleaned last.
  EXPECT_EQ(testing::CallLines(s.Account),
            (std::vector<std::string>{"cli/joomla.php update:joomla:remove-old-files",
                                      "cli/joomla.php maintenance:database --fix", "cli/joomla.php cache:clean --all"}));

  // A failing schema step fails the upgrade before the cache is cleaned.
  testing::ScriptTools(s.Account, {{"cli/joomla.php maintenance:database", {.err = "schema broken", .exit = 4}}});
  // Merges the same staged tree again, this time over a site that is already at 5.2.4, so the
  // schema step is the only thing that can fail.
  err = joomlaRecipe().upgrade(ctx, *inst, {.Version = "5.2.4"}, staged);
  EXPECT_EQ(FailureText(err), "app_tool_failed/: cli/joomla.php maintenance:database --fix exited 4\nschema broken");
  // The removal of old files and the failed schema step. A third call would mean that the cache
  // was cleaned after the failure.
  EXPECT_EQ(testing::ToolCalls(s.Account).size(), 2u);
  EXPECT_FALSE(testing::WorkDirsLeft(s.Account));
  testing::BedShell("rm -rf /var/lib/kelvra/apps/stage/joomla-bed");
}

TEST_F(JoomlaBed, TheOwnUpdaterIsSwitchedOffAndEveryProblemIsAWarning) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = testing::BedSite("jmlupd", "cms-upd.test");
  placeJoomlaTree(s.Docroot, joomlaVersionFile(5, 2, 3), false);
  joomlaGiveTo(s.Account, s.Docroot);
  const apps::AppRecord rec = testing::ManagedBy<joomlaRecipe>(s.Domain);
  opreg::Ctx ctx;
  auto opened = rec;
  auto inst = apps::appOpenInstance(ctx, opened);
  ASSERT_TRUE(inst) << FailureText(inst.error());
  // Everything before the plg_task row, which leaves ids 233 and 240; com_content follows the cut
  // and goes too. If the marker were not found, substr would return the whole list and the cases
  // for one plugin would see both.
  const std::string without = std::string(kJoomlaExtensions).substr(0, std::string(kJoomlaExtensions).find("  plg_task"));
  // Starts each warning about a switch-off that was tried but not completed. The "no list" case
  // has a text of its own, because nothing was tried there.
  const std::string prefix = "Joomla's own unattended updater could not all be switched off on joomla:cms-upd.test "
                             "(Kelvra and Joomla may both act): ";
  // Each case gives its name, the scripted answers, the policy, the expected warning and the
  // expected calls. Only 240 and 251 are disabled; 233 stays on although its display name mentions
  // automatic updates. A failing plugin stops neither the next one nor the unregistration, and the
  // warning joins the failures with "; ". A failing list ends the work after one call, and "none"
  // makes no call at all. The script key "extension:disable" answers for both ids, since it
  // matches the beginning of a call.
  testing::ExpectSwitchCases(joomlaRecipe(), *inst, {
      {"both plugins", {{"cli/joomla.php extension:list", {.out = kJoomlaExtensions}}}, "security", "",
       {"cli/joomla.php extension:list", "cli/joomla.php extension:disable 240", "cli/joomla.php extension:disable 251",
        "cli/joomla.php core:autoupdate:unregister --live-site=https://cms-upd.test"}},
      {"one plugin", {{"cli/joomla.php extension:list", {.out = without}}}, "all", "",
       {"cli/joomla.php extension:list", "cli/joomla.php extension:disable 240",
        "cli/joomla.php core:autoupdate:unregister --live-site=https://cms-upd.test"}},
      {"unregistration fails",
       {{"cli/joomla.php extension:list", {.out = without}},
        {"cli/joomla.php core:autoupdate:unregister", {.err = "service unreachable", .exit = 1}}},
       "security",
       prefix + "the site could not be unregistered from Joomla's automated update service "
                "(cli/joomla.php core:autoupdate:unregister --live-site=https://cms-upd.test exited 1); the local half is "
                "off either way",
       {"cli/joomla.php extension:list", "cli/joomla.php extension:disable 240",
        "cli/joomla.php core:autoupdate:unregister --live-site=https://cms-upd.test"}},
      {"a plugin fails",
       {{"cli/joomla.php extension:list", {.out = kJoomlaExtensions}},
        {"cli/joomla.php extension:disable", {.err = "locked", .exit = 1}}},
       "security",
       prefix + "plg_quickicon_autoupdate: cli/joomla.php extension:disable 240 exited 1; plg_task_updatenotification: "
                "cli/joomla.php extension:disable 251 exited 1",
       {"cli/joomla.php extension:list", "cli/joomla.php extension:disable 240", "cli/joomla.php extension:disable 251",
        "cli/joomla.php core:autoupdate:unregister --live-site=https://cms-upd.test"}},
      {"no list",
       {{"cli/joomla.php extension:list", {.err = "no database", .exit = 2}}},
       "security",
       "Joomla's own updater was left as it was: its extension list could not be read (cli/joomla.php extension:list "
       "exited 2)",
       {"cli/joomla.php extension:list"}},
      {"policy none", {{"cli/joomla.php extension:list", {.out = kJoomlaExtensions}}}, "none", "", {}},
  });

  // Through the engine's policy operation: a policy that updates switches the
  // updater off again with its warning sent out; "none" switches nothing back.
  std::vector<std::string> warned;
  // Warn keeps a reference to the vector above, which therefore has to outlive this context.
  opreg::Ctx policyCtx{.Actor = "cli", .Warn = [&](const std::string& line) { warned.push_back(line); }};
  testing::ScriptTools(s.Account, {{"cli/joomla.php extension:list", {.out = without}},
                                   {"cli/joomla.php core:autoupdate:unregister", {.exit = 1}}});
  auto set = apps::appPolicyOp(policyCtx, {.Instance = rec.ID, .Updates = "all"});
  // The operation succeeds although unregistering failed; the failure reaches the caller only
  // through Warn.
  ASSERT_TRUE(set) << FailureText(set.error());
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].ends_with("the local half is off either way")) << warned[0];
  // One for the list, one to disable 240 and one to unregister, since the shortened list holds a
  // single plugin to switch off.
  EXPECT_EQ(testing::ToolCalls(s.Account).size(), 3u);
  // Empties the record of calls, so the check after the next operation covers that operation
  // alone.
  testing::ScriptTools(s.Account, {});
  ASSERT_TRUE(apps::appPolicyOp(policyCtx, {.Instance = rec.ID, .Updates = "none"}));
  EXPECT_TRUE(testing::ToolCalls(s.Account).empty()) << "nothing is switched back on";
  // Still the warning of the first operation; "none" added no other.
  EXPECT_EQ(warned.size(), 1u);
  EXPECT_FALSE(testing::WorkDirsLeft(s.Account));
}

}  // namespace
}  // namespace kelvra::recipes
