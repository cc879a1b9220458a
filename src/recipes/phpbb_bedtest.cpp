// The phpBB recipe in the recipes' bed, as root, against the bed's real
// account users, PHP 8.2 and MariaDB. phpBB left Debian with bookworm and is
// in no registry this bed reaches: each test builds a small tree in phpBB's
// layout (includes/constants.php) whose installer and console are the
// stand-in of standin_testing.hpp, so what these tests show is the recipe's
// calls of phpBB's tools and its reading of their answers, not phpBB's own
// behaviour. The installer file is read back with Debian's Symfony YAML
// parser, the one phpBB itself reads it with, and the credentials in it are
// tried on the real MariaDB.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "apps/fixture_testing.hpp"
#include "apps/install.hpp"
#include "apps/maintenance.hpp"
#include "apps/ops.hpp"
#include "recipes/bed_testing.hpp"
#include "recipes/phpbb.hpp"
#include "recipes/standin_testing.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "sys/account.hpp"
#include "wp/site.hpp"

namespace kelvra::recipes {
namespace {

namespace fs = std::filesystem;
using apps::testing::FailureText;

// A phpBB tree at `dir` on `version`, with the console and, when asked, the
// installer as stand-ins.
void placePhpbbTree(const std::string& dir, const std::string& version, bool installer) {
  // The two helpers report in opposite senses: MkdirAll returns an error that is true on failure,
  // WriteFileAtomic a result that is true on success. The ASSERT macros need a function returning
  // void, and a failed one leaves only this helper, not the test that called it.
  ASSERT_FALSE(base::MkdirAll(dir + "/includes", 0755));
  // Written in the single-quoted form that phpbbDetect matches, so the version given here is the
  // one the recipe reports.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/includes/constants.php",
                                    "<?php\ndefine('PHPBB_VERSION', '" + version + "');\n", 0644, {.sync = false}));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/index.php", "<?php // phpBB", 0644, {.sync = false}));
  testing::PlaceStandIn(dir, {"bin/phpbbcli.php"});
  // A board already in use has no installer, so tests of one pass false; a release or a fresh tree
  // passes true.
  if (installer) testing::PlaceStandIn(dir, {"install/phpbbcli.php"});
}

class PhpbbBed : public testing::RecipeBed {};

// Runs the recipe's install directly on a board in a subdirectory, with texts full of characters
// that YAML treats specially, and compares each value after parsing with the one that went in.
TEST_F(PhpbbBed, TheInstallerFileReadsBackWithPhpbbsOwnParser) {
  // Outside the bed the test returns at once and counts as passed, not as skipped.
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = testing::BedSite("bbyaml", "board-yaml.test");
  const std::string dir = s.Docroot + "/forum";
  placePhpbbTree(dir, "3.3.14", true);
  // The tree was written by root, while the tools run as the account, so the files are handed over
  // first.
  testing::BedShell("chown -R bbyaml:bbyaml " + s.Docroot);
  // Holds single quotes, alone and as a pair, and double quotes. SQL doubles single quotes just as
  // YAML does, so the statement below spells the lone one as two and the pair as four for the same
  // password.
  const std::string dbPass = "it's \"quoted\" ''twice";
  testing::BedSQL("DROP DATABASE IF EXISTS bbyaml_phpbb; DROP USER IF EXISTS 'bbyaml_phpbb'@'localhost'; "
                  "CREATE DATABASE bbyaml_phpbb; CREATE USER 'bbyaml_phpbb'@'localhost' IDENTIFIED BY "
                  "'it''s \"quoted\" ''''twice'; GRANT ALL ON bbyaml_phpbb.* TO 'bbyaml_phpbb'@'localhost'");
  apps::AppInstallRequest req;
  req.Domain = state::LoadDomain(s.Domain).value_or(state::Domain{});
  req.Account = state::LoadAccount(s.Account).value_or(state::Account{});
  req.Dir = dir;
  req.URL = "https://board-yaml.test/forum";
  req.DB = {.Database = "bbyaml_phpbb", .User = "bbyaml_phpbb", .Password = dbPass};
  req.DBSocket = wp::wpDBSocket();
  // The quotes, the colon with a space, the # and the braces would each change how an unquoted
  // YAML value is read.
  req.Title = "Bob's 'best' board: #1 {really}";
  req.AdminUser = "bob";
  req.AdminEmail = "bob@board-yaml.test";
  req.AdminPassword = "pa'ss: word # no comment";
  req.PHP = {.bin = "/opt/kelvra/php/82/bin/php", .dot = "8.2", .xy = "82"};
  testing::ScriptTools(s.Account, {});
  opreg::Ctx ctx;
  auto out = phpbbRecipe().install(ctx, req);
  ASSERT_TRUE(out) << FailureText(out.error());
  EXPECT_EQ(out->Version, "3.3.14");
  EXPECT_EQ(out->AdminURL, "https://board-yaml.test/forum/adm/");
  // The recipe leaves the login out of its outcome; the engine test below sees the name filled in
  // at its own level.
  EXPECT_TRUE(out->AdminUser.empty() && out->AdminPassword.empty());
  EXPECT_TRUE(out->Warnings.empty());
  // Checked together with the empty warnings above: the directory is gone and its removal raised
  // no complaint.
  EXPECT_FALSE(fs::exists(dir + "/install"));

  auto calls = testing::ToolCalls(s.Account);
  ASSERT_EQ(calls.size(), 1u);
  const base::Node& c = calls[0];
  ASSERT_EQ(c.Find("args")->items.size(), 2u);
  EXPECT_EQ(c.Find("args")->items[0].text, "install");
  // Only the end of the path is compared, because the runner's directory has a name that differs
  // from run to run.
  EXPECT_TRUE(c.Find("args")->items[1].text.ends_with("/install-config.yml"));
  EXPECT_EQ(testing::CallValue(c, {"db"}), "ok") << "the password and the socket came through the file whole";
  // Each entry is a path of keys into the parsed file and the text expected there. Booleans and
  // the port are compared as text too, so true and 443 appear as strings.
  const std::pair<std::vector<std::string>, std::string> values[] = {
      {{"installer", "admin", "name"}, "bob"},
      {{"installer", "admin", "password"}, req.AdminPassword},
      {{"installer", "admin", "email"}, req.AdminEmail},
      {{"installer", "board", "lang"}, "en"},
      {{"installer", "board", "name"}, req.Title},
      {{"installer", "board", "description"}, req.Title},
      {{"installer", "database", "dbms"}, "mysqli"},
      {{"installer", "database", "dbhost"}, "localhost"},
      {{"installer", "database", "dbport"}, req.DBSocket},
      {{"installer", "database", "dbuser"}, "bbyaml_phpbb"},
      {{"installer", "database", "dbpasswd"}, dbPass},
      {{"installer", "database", "dbname"}, "bbyaml_phpbb"},
      {{"installer", "database", "table_prefix"}, "phpbb_"},
      {{"installer", "email", "enabled"}, "true"},
      {{"installer", "email", "smtp_delivery"}, "false"},
      {{"installer", "server", "cookie_secure"}, "true"},
      {{"installer", "server", "server_protocol"}, "https://"},
      {{"installer", "server", "force_server_vars"}, "true"},
      {{"installer", "server", "server_name"}, "board-yaml.test"},
      {{"installer", "server", "server_port"}, "443"},
      {{"installer", "server", "script_path"}, "/forum"},
  };
  for (const auto& [path, want] : values) {
    std::vector<std::string> keys = {"yaml"};
    keys.insert(keys.end(), path.begin(), path.end());
    EXPECT_EQ(testing::CallValue(c, keys), want) << path.back();
  }
  // An empty list has no text to compare, so the node itself is examined: it must be a list, not a
  // null or a string.
  const base::Node* ext = c.Find("yaml")->Find("installer")->Find("extensions");
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->kind, base::Node::Kind::List);
  EXPECT_TRUE(ext->items.empty());
  EXPECT_FALSE(testing::WorkDirsLeft(s.Account)) << "the file went with the runner's directory";
}

// Goes through the engine's own install instead of the recipe's function, so the staged release,
// the new database and the stored record are covered as well.
TEST_F(PhpbbBed, TheEngineInstallsABoardAtTheDocumentRoot) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = testing::BedSite("bbroad", "board-road.test");
  // Clears what an earlier run may have left, so that the staged release holds just the tree built
  // here.
  testing::BedShell("rm -rf /srv/recipes/phpbb-tree");
  placePhpbbTree("/srv/recipes/phpbb-tree", "3.3.14", true);
  testing::StageReleasesFrom("/srv/recipes/phpbb-tree", "3.3.14");
  apps::testing::UseRecipes({std::make_shared<phpbbRecipe>()});
  // The record of an earlier run under the same instance ID is detached first. The result is
  // discarded because on a fresh bed there is nothing to detach.
  opreg::Ctx ctx{.Actor = "cli"};
  (void)phpbbRecipe().detach(ctx, "phpbb:board-road.test");
  testing::ScriptTools(s.Account, {});
  apps::AppInstallResult res;
  // Apart from the site, only the e-mail address is given. The other texts are blank, so the board
  // lands at the document root and its administrator takes the account's name, as checked below.
  base::Error err = apps::appRunInstall(ctx, "phpbb", s.Domain, "", "", "", "", "bob@board-road.test", "", nullptr, res);
  // Comes before the assertion on purpose: a failed ASSERT returns from the test and would leave
  // the staged release in force for later tests.
  testing::ForgetStagedReleases();
  ASSERT_FALSE(err) << FailureText(err);
  EXPECT_EQ(res.Instance, "phpbb:board-road.test");
  EXPECT_EQ(res.Version, "3.3.14");
  EXPECT_EQ(res.AdminURL, "https://board-road.test/adm/");
  EXPECT_EQ(res.AdminUser, "bbroad");
  // Compared with an empty list rather than tested with empty(), so a failure prints the warnings
  // themselves.
  EXPECT_EQ(res.Warnings, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(s.Docroot + "/install"));
  auto calls = testing::ToolCalls(s.Account);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(testing::CallValue(calls[0], {"db"}), "ok") << "the engine's new database and login";
  // At the document root the base path is a single slash, not an empty text.
  EXPECT_EQ(testing::CallValue(calls[0], {"yaml", "installer", "server", "script_path"}), "/");
  // The database name is chosen by the engine, so the file is held against the result, and the
  // stored record is held against it further down.
  EXPECT_EQ(testing::CallValue(calls[0], {"yaml", "installer", "database", "dbname"}), res.Database);
  // The lookup can fail, or succeed and find nothing; both layers are checked before the record is
  // used.
  auto rec = apps::appFindInstance("phpbb:board-road.test");
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->Database, res.Database);
}

// Updates a board from 3.3.13 to 3.3.14 and then repeats the update with a failing updater.
TEST_F(PhpbbBed, AnUpdateKeepsTheBoardsOwnFilesAndEndsWithoutTheInstaller) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = testing::BedSite("bbupg", "board-upg.test");
  placePhpbbTree(s.Docroot, "3.3.13", false);
  // One file under each of the six entries of phpbbKept, so an entry dropped from that list shows
  // up as a changed file.
  const std::map<std::string, std::string> own = {
      {"config.php", "<?php // the board's own"}, {"files/upload.bin", "an attachment"},
      {"store/backup.sql", "a backup"},          {"images/avatars/upload/a.png", "an avatar"},
      {"ext/vendor/thing/ext.php", "an extension"}, {"cache/data.php", "a cache entry"},
  };
  for (const auto& [rel, text] : own) {
    ASSERT_FALSE(base::MkdirAll(base::DirOf(s.Docroot + "/" + rel), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(s.Docroot + "/" + rel, text, 0644, {.sync = false}));
  }
  testing::BedShell("chown -R bbupg:bbupg " + s.Docroot);
  const apps::AppRecord rec = testing::ManagedBy<phpbbRecipe>(s.Domain);

  const std::string staged = "/var/lib/kelvra/apps/stage/phpbb-bed/tree";
  testing::BedShell("rm -rf /var/lib/kelvra/apps/stage/phpbb-bed");
  placePhpbbTree(staged, "3.3.14", true);
  // The release carries the same paths with other contents. Without these rivals the board's files
  // would survive even a merge that kept nothing.
  for (const auto& [rel, text] : own) {
    ASSERT_FALSE(base::MkdirAll(base::DirOf(staged + "/" + rel), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(staged + "/" + rel, "the release's " + rel, 0644, {.sync = false}));
  }
  // Exists only in the release, so its arrival shows that the merge adds new files. It is written
  // by root and never handed over here, which gives the owner check below its meaning.
  ASSERT_TRUE(base::WriteFileAtomic(staged + "/includes/new.php", "<?php // new", 0644, {.sync = false}));

  opreg::Ctx ctx;
  auto opened = rec;
  auto inst = apps::appOpenInstance(ctx, opened);
  ASSERT_TRUE(inst) << FailureText(inst.error());
  testing::ScriptTools(s.Account, {});
  base::Error err = phpbbRecipe().upgrade(ctx, *inst, {.Version = "3.3.14"}, staged);
  ASSERT_FALSE(err) << FailureText(err);
  EXPECT_EQ(phpbbDetect(s.Docroot).first, "3.3.14");
  // A file that is missing or unreadable reads as an empty text and so fails the comparison too.
  for (const auto& [rel, text] : own) EXPECT_EQ(base::ReadFile(s.Docroot + "/" + rel).value_or(""), text) << rel;
  EXPECT_FALSE(fs::exists(s.Docroot + "/install"));
  auto ids = sys::userIDs(s.Account);
  ASSERT_TRUE(ids);
  struct stat st {};
  // The file came from a tree owned by root and must belong to the account once merged.
  ASSERT_EQ(::lstat((s.Docroot + "/includes/new.php").c_str(), &st), 0);
  EXPECT_EQ(static_cast<int>(st.st_uid), ids->uid);
  auto calls = testing::ToolCalls(s.Account);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Find("args")->items[0].text, "update");
  EXPECT_EQ(testing::CallValue(calls[0], {"script"}), "install/phpbbcli.php");
  // Shows that the updater was given the recipe's fixed file, which limits it to the database.
  EXPECT_EQ(testing::CallValue(calls[0], {"yaml", "updater", "type"}), "db_only");

  // The updater's failure is the update's.
  testing::ScriptTools(s.Account, {{"install/phpbbcli.php update", {.err = "schema conflict", .exit = 1}}});
  // The same staged tree serves again: the first update removed the installer from the board, and
  // this merge brings it back so that it can run and fail.
  err = phpbbRecipe().upgrade(ctx, *inst, {.Version = "3.3.14"}, staged);
  // The name of the work directory varies, so the message is checked by its beginning and its end.
  // The end carries the exit code and the tool's error output.
  EXPECT_TRUE(FailureText(err).starts_with("app_tool_failed/: install/phpbbcli.php update /home/bbupg/.kelvra-app-"))
      << FailureText(err);
  EXPECT_TRUE(FailureText(err).ends_with("/update-config.yml exited 1\nschema conflict")) << FailureText(err);
  // A failed run must clean up the runner's directory just as a successful one does.
  EXPECT_FALSE(testing::WorkDirsLeft(s.Account));
  testing::BedShell("rm -rf /var/lib/kelvra/apps/stage/phpbb-bed");
}

// Drives maintenance through the engine and compares the exact console calls, then tries an
// unreadable answer, the card and the installer check on the same board.
TEST_F(PhpbbBed, MaintenanceSwitchesBoardDisableAndLeavesTheMessageWhenOff) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = testing::BedSite("bbmnt", "board-mnt.test");
  placePhpbbTree(s.Docroot, "3.3.14", false);
  testing::BedShell("chown -R bbmnt:bbmnt " + s.Docroot);
  const apps::AppRecord rec = testing::ManagedBy<phpbbRecipe>(s.Domain);
  testing::ScriptTools(s.Account, {}, {{"board_disable", "0"}});
  opreg::Ctx ctx{.Actor = "cli"};
  // Each operation reads the state, writes it and reads it back. Only the first step has a message
  // and so one more call; the last switches on without one and must not touch the stored text.
  struct Step {
    std::string state, message;
    std::vector<std::string> calls;
  } steps[] = {
      {"on", "Upgrading the forum",
       {"bin/phpbbcli.php config:get board_disable", "bin/phpbbcli.php config:set board_disable_msg Upgrading the forum",
        "bin/phpbbcli.php config:set board_disable 1", "bin/phpbbcli.php config:get board_disable"}},
      {"off", "",
       {"bin/phpbbcli.php config:get board_disable", "bin/phpbbcli.php config:set board_disable 0",
        "bin/phpbbcli.php config:get board_disable"}},
      {"on", "",
       {"bin/phpbbcli.php config:get board_disable", "bin/phpbbcli.php config:set board_disable 1",
        "bin/phpbbcli.php config:get board_disable"}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.state + " " + st.message);
    // The log of calls grows across the steps, so each step compares only the lines after this
    // count.
    const size_t before = testing::ToolCalls(s.Account).size();
    // The title is given to show that it is dropped: it appears in none of the expected calls.
    auto res = apps::appMaintenanceOp(ctx, {.Instance = rec.ID, .State = st.state, .Title = "ignored", .Message = st.message});
    ASSERT_TRUE(res) << FailureText(res.error());
    EXPECT_EQ(res->State, st.state);
    EXPECT_EQ(testing::CallLines(s.Account, before), st.calls);
  }
  // Looked at after all three steps, so the text has outlived both the switch off and the later
  // switch on without a message.
  EXPECT_NE(base::ReadFile("/tmp/standin-bbmnt.state.json").value_or("").find("\"board_disable_msg\":\"Upgrading the forum\""),
            std::string::npos)
      << "switching off left the message in place";

  // A scripted answer replaces the seeded state for config:get. The word yes is neither of the
  // accepted forms of on, so the reading must fail instead of guessing.
  testing::ScriptTools(s.Account, {{"bin/phpbbcli.php config:get", {.out = "yes\n"}}});
  auto opened = rec;
  auto inst = apps::appOpenInstance(ctx, opened);
  ASSERT_TRUE(inst);
  auto read = phpbbRecipe().readMaintenance(ctx, *inst);
  ASSERT_FALSE(read);
  EXPECT_EQ(FailureText(read.error()),
            "app_tool_failed/: phpBB answered `config:get board_disable` with \"yes\", which this node could not read");

  (void)::unlink(appengine::AppCatalogFile().c_str());
  // With the catalogue file removed, the card still succeeds with the installed version and
  // reports the missing catalogue among its errors.
  auto card = phpbbRecipe().card(ctx, rec);
  ASSERT_TRUE(card) << FailureText(card.error());
  EXPECT_EQ(card->Depth, "installed-only");
  EXPECT_EQ(card->Version, "3.3.14");
  EXPECT_EQ(card->Errors, std::vector<std::string>{"the mirror catalogue has not been synced on this node, so no update could be looked up"});
  auto checks = phpbbRecipe().checks(ctx, *inst);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Status, "pass");
  // An empty directory is enough to turn the check from pass to fail; no installer script has to
  // be in it.
  ASSERT_FALSE(base::MkdirAll(s.Docroot + "/install", 0755));
  checks = phpbbRecipe().checks(ctx, *inst);
  EXPECT_EQ(checks[0].Status, "fail");
  EXPECT_EQ(checks[0].Detail,
            "install/ is still in the document root; phpBB will refuse to open the board and the directory can re-run "
            "the installer");
  EXPECT_FALSE(testing::WorkDirsLeft(s.Account));
}

}  // namespace
}  // namespace kelvra::recipes
