// wp.install through the application installer and the WordPress recipe,
// inside the recipes' bed: Debian's WordPress tree of the image staged as
// the release, the real MariaDB, PHP 8.2 and account user, and the WP-CLI
// stand-in of tests/wpcli at the pinned WP-CLI path. WP-CLI itself cannot be
// had here, so what these tests show of WP-CLI is the recipe's side only:
// the commands, their arguments, where the secrets go and how answers and
// failures are handled; WordPress's own installer, database and files are
// real. The themes and plugins "installed" come from directories the test
// lays out in /srv/wpcli, as WordPress.org is not reachable.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "apps/ops.hpp"
#include "apps/policy.hpp"
#include "apps/recipe.hpp"
#include "apps/update.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "recipes/bed_testing.hpp"
#include "recipes/register.hpp"
#include "recipes/wordpress.hpp"
#include "textfmt/text.hpp"
#include "wp/ops.hpp"
#include "wp/registry.hpp"
#include "wpupdate/snapshot.hpp"

namespace kelvra::recipes {
namespace {

using Strings = std::vector<std::string>;

// bash: a theme, a plain plugin and a stand-in of the redis-cache plugin
// (its object-cache drop-in keeps WordPress's own cache).
constexpr const char* kExtras = R"~(set -e
install -d /srv/wpcli/themes/kelvra-theme /srv/wpcli/plugins/hello-kelvra /srv/wpcli/plugins/redis-cache/includes
printf '/*\nTheme Name: Kelvra Theme\nVersion: 1.0\n*/\n' >/srv/wpcli/themes/kelvra-theme/style.css
printf '<?php // the theme\n' >/srv/wpcli/themes/kelvra-theme/index.php
printf '<?php\n/*\nPlugin Name: Hello Kelvra\nVersion: 1.0\n*/\n' >/srv/wpcli/plugins/hello-kelvra/hello-kelvra.php
printf '<?php\n/*\nPlugin Name: Redis Object Cache\nVersion: 2.5.0\n*/\n' >/srv/wpcli/plugins/redis-cache/redis-cache.php
printf '<?php\n// Redis Object Cache drop-in (test stand-in)\nrequire_once ABSPATH . WPINC . "/cache.php";\n' \
  >/srv/wpcli/plugins/redis-cache/includes/object-cache.php
rm -rf /srv/wpcli/fail
)~";

// Each test sets up its own account and domain through setUpSite, and log lines written through
// ctx collect in logged. Staged releases are dropped after every test, so none carries over into
// the next.
class WordPressInstallBed : public testing::RecipeBed {
 protected:
  // The site, the release staged from Debian's tree, the node asking for
  // the Redis object cache, and the build's recipes and wp.install slot.
  testing::BedSiteInfo setUpSite(const std::string& account, const std::string& domain) {
    // Lays out the theme and plugins again and clears /srv/wpcli/fail, so failures arranged by an
    // earlier test that stopped halfway do not reach this one.
    testing::BedShell(kExtras);
    testing::BedSiteInfo s = testing::BedSite(account, domain);
    auto node = state::LoadNode();
    // EXPECT is used because ASSERT cannot return from a function with a result; the condition
    // below keeps a failed load from being dereferenced.
    EXPECT_TRUE(node);
    if (node) {
      // Without this default the redis-cache plugin would be installed, but the object cache would
      // not be set up for it.
      node->WordPress.ObjectCache = "redis";
      EXPECT_TRUE(node->Save());
    }
    testing::StageReleasesFrom(testing::kWordPressTree, testing::WordPressTreeVersion());
    // Recipes registered by an earlier test in the same process are cleared first, so that each
    // test starts from one fresh registration.
    apps::resetAppRecipes();
    registerRecipes();
    registerRecipeHooks();
    return s;
  }
  void TearDown() override { testing::ForgetStagedReleases(); }

  // Returns the raw output of the query, which ends in a newline; that is why the expected values
  // below carry "\n".
  static std::string wpOption(const std::string& db, const std::string& name) {
    return testing::BedSQL("SELECT option_value FROM `" + db + "`.wp_options WHERE option_name = '" + name + "'");
  }

  Strings logged;
  // The lambda holds this, and logged is declared before ctx, so the list exists before anything
  // can log and outlives the context.
  opreg::Ctx ctx{.Actor = "cli", .Log = [this](const std::string& l) { logged.push_back(l); }};
};

TEST_F(WordPressInstallBed, WPInstallInstallsConfiguresAndRegistersTheSite) {
  // Outside the bed the test returns at once and counts as passed, since it needs the real
  // database, PHP and account user.
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = setUpSite("wpinst", "wpinst.test");
  // Goes in through wp::wpInstall, not wpInstallVia, so it also shows that registerRecipeHooks
  // connected the WordPress operation to this recipe.
  auto res = wp::wpInstall(ctx, {.Domain = "wpinst.test",
                                 .Title = "Shop",
                                 .AdminUser = "owner",
                                 .AdminEmail = "owner@wpinst.test",
                                 .Locale = "en_US",
                                 .Theme = "kelvra-theme",
                                 .Plugins = "Hello-Kelvra,,bad_slug!,redis-cache"});
  ASSERT_TRUE(res) << res.error().Message() << "\n" << textfmt::Join(logged, "\n");
  EXPECT_EQ(res->Domain, "wpinst.test");
  EXPECT_EQ(res->Account, "wpinst");
  EXPECT_EQ(res->URL, "https://wpinst.test");
  EXPECT_EQ(res->AdminURL, "https://wpinst.test/wp-admin/");
  EXPECT_EQ(res->Version, testing::WordPressTreeVersion());
  EXPECT_EQ(res->AdminUser, "owner");
  // The request named no password, so this one was generated and the result is where the caller
  // learns it.
  EXPECT_GE(res->Password.size(), 16u);
  // The name is the account followed by the "wp" that meta() gives as DBStem.
  EXPECT_EQ(res->Database, "wpinst_wp");
  EXPECT_EQ(res->DBUser, "wpinst_wp");
  EXPECT_EQ(res->DBHost, "localhost:/run/mysqld/mysqld.sock");
  EXPECT_EQ(res->PHP, "8.2");
  EXPECT_EQ(res->Theme, "kelvra-theme");
  // From "Hello-Kelvra,,bad_slug!,redis-cache" the first name is lower-cased, the empty entry and
  // the one with an underscore and an exclamation mark drop out, and the order of the rest is
  // kept.
  EXPECT_EQ(res->Plugins, (Strings{"hello-kelvra", "redis-cache"}));
  // Any warning fails the test, so this also shows that the dropped entries of the plugin list are
  // passed over without a word.
  for (const std::string& w : res->Warnings) ADD_FAILURE() << "warning: " << w;

  // WordPress itself: installed in its database with the administrator and
  // the password given back, the theme, plugins, permalinks and drop-in.
  EXPECT_EQ(testing::BedSQL("SELECT user_login, user_email FROM wpinst_wp.wp_users"), "owner\towner@wpinst.test\n");
  const std::string hash = testing::BedSQL("SELECT user_pass FROM wpinst_wp.wp_users WHERE user_login = 'owner'");
  // The returned password is checked against the stored hash with WordPress's own class, which
  // proves that the two belong together. The "--" keeps PHP from reading a password that starts
  // with a dash as an option, and trim removes the newline of the SQL output.
  EXPECT_EQ(testing::BedShell("php8.2 -r 'require \"" + s.Docroot +
                              "/wp-includes/class-phpass.php\"; $h = new PasswordHash(8, true); "
                              "echo $h->CheckPassword($argv[1], trim($argv[2])) ? \"yes\" : \"no\";' -- '" +
                              res->Password + "' '" + hash + "'"),
            "yes");
  EXPECT_EQ(wpOption("wpinst_wp", "blogname"), "Shop\n");
  EXPECT_EQ(wpOption("wpinst_wp", "stylesheet"), "kelvra-theme\n");
  EXPECT_EQ(wpOption("wpinst_wp", "permalink_structure"), "/%postname%/\n");
  // The option is a serialized PHP array, so the test searches it for the plugin's main file
  // instead of comparing the whole value.
  EXPECT_NE(wpOption("wpinst_wp", "active_plugins").find("redis-cache/redis-cache.php"), std::string::npos);
  // WordPress loads this drop-in by its place in wp-content, so its presence shows that the object
  // cache was enabled and not merely installed as a plugin.
  EXPECT_TRUE(std::filesystem::exists(s.Docroot + "/wp-content/object-cache.php"));
  const std::string config = base::ReadFile(s.Docroot + "/wp-config.php").value_or("");
  EXPECT_NE(config.find("define( 'DB_NAME', 'wpinst_wp' );"), std::string::npos) << config;
  EXPECT_NE(config.find("define( 'DB_HOST', 'localhost:/run/mysqld/mysqld.sock' );"), std::string::npos);
  EXPECT_NE(config.find("define( 'DB_COLLATE', 'utf8mb4_unicode_ci' );"), std::string::npos);
  // The object cache keeps the site's keys under its account's prefix and
  // logs in as the account with the password its login file holds.
  EXPECT_NE(config.find("define( 'WP_REDIS_PREFIX', 'wpinst:wpinst.test:' );"), std::string::npos) << config;
  EXPECT_NE(config.find("define( 'WP_REDIS_SCHEME', 'unix' );"), std::string::npos) << config;
  EXPECT_NE(config.find("define( 'WP_REDIS_PATH', '/run/kelvra-cache/wpinst/cache.sock' );"), std::string::npos)
      << config;
  EXPECT_NE(config.find("define( 'WP_REDIS_PASSWORD', [ 'wpinst', ( @parse_ini_file( "
                        "'/home/wpinst/.config/kelvra/object-cache.ini' ) ?: array() )['password'] ?? '' ] );"),
            std::string::npos)
      << config;

  // No password on any command line; wp-cli.yml was the account's own
  // 0600 file each time, and it went with the runner's work directory.
  const Strings calls = testing::StandInCalls("wpinst");
  // An empty list would let every check in the loop below pass without having looked at anything.
  ASSERT_FALSE(calls.empty());
  const std::string dbPassword = [&] {
    const auto at = config.find("define( 'DB_PASSWORD', '");
    return at == std::string::npos ? "" : config.substr(at + 25, config.find('\'', at + 25) - at - 25);
  }();
  EXPECT_GE(dbPassword.size(), 16u);
  bool configCreate = false, coreInstall = false;
  for (const std::string& c : calls) {
    EXPECT_EQ(c.find(res->Password), std::string::npos) << c;
    // Searching for an empty string succeeds at position 0 of any text, so without this condition
    // a password that was not found would make every call look like a leak.
    if (!dbPassword.empty()) {
      EXPECT_EQ(c.find(dbPassword), std::string::npos) << c;
    }
    // These two flags collect over the whole list, because it is enough that each command was run
    // once with these arguments, wherever it stands among the calls.
    configCreate = configCreate || c.find("config create --dbname=wpinst_wp --dbuser=wpinst_wp") != std::string::npos;
    coreInstall = coreInstall || c.find("core install --url=https://wpinst.test --title=Shop --admin_user=owner "
                                        "--admin_email=owner@wpinst.test --skip-email") != std::string::npos;
  }
  EXPECT_TRUE(configCreate) << textfmt::Join(calls, "\n");
  EXPECT_TRUE(coreInstall) << textfmt::Join(calls, "\n");
  const std::string configLog = base::ReadFile("/tmp/wpcli-config-wpinst.log").value_or("");
  // As with the calls, an empty log would make the loop below prove nothing.
  ASSERT_FALSE(configLog.empty());
  std::istringstream lines(configLog);
  // Each entry of the log is a file path and its mode, read as two words. The mode was recorded
  // while the file was in use; the file itself must be gone by now.
  for (std::string file, mode; lines >> file >> mode;) {
    EXPECT_EQ(mode, "600") << file;
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
  }
  // grep -c prints 0 but exits with an error when nothing matches, hence the "|| true". The count
  // covers entries in the account's home whose names start with ".kelvra-".
  EXPECT_EQ(testing::BedShell("ls -A /home/wpinst | grep -c '^.kelvra-' || true"), "0\n");

  // Registered in the WordPress registry only, as an installation of wordpress.
  auto reg = wp::LoadWPRegistry();
  ASSERT_TRUE(reg);
  // A site at the root of its domain has the bare domain as its id; one in a subdirectory has the
  // path appended, such as "wpwarn.test/blog" in a later test.
  const wp::WPRecord* site = reg->Get("wpinst.test");
  ASSERT_TRUE(site);
  EXPECT_EQ(site->Source, "install");
  EXPECT_EQ(site->Label, "production");
  auto all = apps::appEveryInstallation("wpinst");
  ASSERT_TRUE(all);
  // Exactly one entry for the account: the site is listed through the recipe and not a second time
  // from the engine's own registry.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].ID, "wordpress:wpinst.test");
  // The registry file may well exist because of other applications, so the test fails only if it
  // exists and mentions this account.
  EXPECT_FALSE(std::filesystem::exists("/var/lib/kelvra/apps/registry.json") &&
               base::ReadFile("/var/lib/kelvra/apps/registry.json").value_or("").find("wpinst") != std::string::npos)
      << "the application registry never holds a WordPress site";
}

// A plugin list with no slug in it is refused before anything is looked at
// or made: no files, no database, no WP-CLI call, and no default plugins.
TEST_F(WordPressInstallBed, APluginListWithoutASlugIsRefusedBeforeAnythingIsMade) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = setUpSite("wpbad", "wpbad.test");
  auto node = state::LoadNode();
  ASSERT_TRUE(node);
  // A default plugin is set on purpose: if the unusable list were treated as an empty one,
  // hello-kelvra would be installed and the refusal would not come.
  node->WordPress.Plugins = {"hello-kelvra"};
  ASSERT_TRUE(node->Save());
  // "Bad Slug" fails because of its space and "-x" because of its leading dash. In the first test
  // one bad entry among good ones was dropped; here none is left, and that makes it an error.
  auto res = wpInstallVia(ctx, {.Domain = "wpbad.test", .AdminEmail = "owner@wpbad.test", .Plugins = "Bad Slug,-x"});
  ASSERT_FALSE(res);
  auto* f = base::As<opreg::Failure>(res.error());
  ASSERT_TRUE(f) << res.error().Message();
  // The message quotes the entries as they were typed, capitals included, so the user can
  // recognise them.
  EXPECT_EQ(f->Code + "/" + f->Field + ": " + f->Message,
            "invalid_parameter/plugins: --plugins names no plugin slug (lower-case letters, digits and dashes): "
            "\"Bad Slug\", \"-x\"");
  // An empty document root and a call log that was never created both print nothing, so a single
  // comparison with "" covers files and WP-CLI calls.
  EXPECT_EQ(testing::BedShell("ls -A " + s.Docroot + "; cat /tmp/wpcli-calls-wpbad.log 2>/dev/null; true"), "");
  EXPECT_EQ(testing::BedSQL("SHOW DATABASES LIKE 'wpbad%'"), "");
  // Even the log is empty, which places the refusal before the first step that reports anything.
  EXPECT_TRUE(logged.empty()) << textfmt::Join(logged, "\n");
}

TEST_F(WordPressInstallBed, FailingExtrasAndLateStepsAreWarningsOnly) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = setUpSite("wpwarn", "wpwarn.test");
  testing::BedShell("install -d /srv/wpcli/fail && echo 'the rewrite rules could not be written' "
                    ">/srv/wpcli/fail/rewrite-structure && echo 'version unreadable' >/srv/wpcli/fail/core-version");
  // The theme is written as WP-CLI's --exec option, which runs PHP code, so passing it on
  // unchecked would create /tmp/owned. The plugin list puts a missing plugin before a real one.
  auto res = wpInstallVia(ctx, {.Domain = "wpwarn.test",
                                .AdminEmail = "owner@wpwarn.test",
                                .Theme = "--exec=file_put_contents('/tmp/owned', 'x');",
                                .Plugins = "no-such-plugin,hello-kelvra",
                                .Path = "blog"});
  // Cleared before the first assertion, so that a failing one does not leave the arranged errors
  // behind.
  testing::BedShell("rm -rf /srv/wpcli/fail");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Version, testing::WordPressTreeVersion()) << "read from wp-includes/version.php";
  EXPECT_EQ(res->Path, "blog");
  // No administrator was named in the request, and the account's name was taken.
  EXPECT_EQ(res->AdminUser, "wpwarn");
  EXPECT_EQ(res->Theme, "");
  // The missing plugin comes first in the list, so this shows that its failure does not keep the
  // next one from being installed.
  EXPECT_EQ(res->Plugins, Strings{"hello-kelvra"});
  // Checked with ASSERT because the entries are read by index below. The order follows the work:
  // the permalinks belong to the installation steps, then come the theme and the plugins.
  ASSERT_GE(res->Warnings.size(), 3u) << textfmt::Join(res->Warnings, "\n");
  EXPECT_EQ(res->Warnings[0],
            "permalinks left at the WordPress default: wp rewrite structure /%postname%/ --hard: Error: the rewrite "
            "rules could not be written");
  EXPECT_EQ(res->Warnings[1],
            "theme \"--exec=file_put_contents('/tmp/owned', 'x');\" was not installed: it is not a theme slug");
  EXPECT_TRUE(res->Warnings[2].starts_with("plugin \"no-such-plugin\" was not installed: wp plugin install "
                                           "no-such-plugin --activate: "))
      << res->Warnings[2];
  // The file would exist if the theme text had been run as code; the loop after it shows that the
  // text never reached a command line at all.
  EXPECT_FALSE(std::filesystem::exists("/tmp/owned"));
  for (const std::string& c : testing::StandInCalls("wpwarn")) EXPECT_EQ(c.find("--exec"), std::string::npos) << c;
  EXPECT_TRUE(std::filesystem::exists(s.Docroot + "/blog/wp-config.php"));
  // The registry here is a temporary that lasts to the end of the statement, so the returned
  // pointer may be tested for null but must not be kept.
  EXPECT_TRUE(wp::LoadWPRegistry().value_or(wp::WPRegistry{}).Get("wpwarn.test/blog"));
}

TEST_F(WordPressInstallBed, TheEngineChecksMeasuresPausesAndDetachesTheSite) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = setUpSite("wpeng", "wpeng.test");
  auto res = wpInstallVia(ctx, {.Domain = "wpeng.test", .AdminEmail = "owner@wpeng.test"});
  ASSERT_TRUE(res) << res.error().Message();
  auto rec = apps::appFindInstance("wordpress:wpeng.test");
  // Two questions in one: whether the lookup itself worked, and whether it found an instance. Only
  // then may rec be dereferenced twice.
  ASSERT_TRUE(rec && *rec);
  auto recipe = apps::appRecipeFor("wordpress");
  ASSERT_TRUE(recipe);
  auto inst = apps::appOpenInstance(ctx, **rec);
  ASSERT_TRUE(inst) << inst.error().Message();

  std::vector<apps::AppCheck> checks = (*recipe)->checks(ctx, *inst);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Name, "boot");
  EXPECT_EQ(checks[0].Status, "pass") << checks[0].Detail;
  EXPECT_EQ(checks[0].Detail, "WordPress loads and reaches its database");

  auto card = (*recipe)->card(ctx, **rec);
  ASSERT_TRUE(card) << card.error().Message();
  EXPECT_EQ(card->Version, testing::WordPressTreeVersion());
  EXPECT_EQ(card->Depth, "full");
  EXPECT_EQ(card->PHP, "8.2");
  auto stored = wp::LoadWPRegistry();
  // The card is loaded again from the registry, which shows that card() also stored what it
  // returned.
  ASSERT_TRUE(stored && stored->Get("wpeng.test") && stored->Get("wpeng.test")->Card);
  EXPECT_EQ(stored->Get("wpeng.test")->Card->CoreVersion, testing::WordPressTreeVersion());

  // Maintenance is an optional capability, so it is asked for by a cast from the general recipe;
  // the cast gives null for a recipe that does not implement it.
  const auto* maint = dynamic_cast<const apps::appMaintainer*>(*recipe);
  ASSERT_TRUE(maint);
  // base::Error is true when there is an error, so ASSERT_FALSE here means that the call
  // succeeded. A title without a message is enough to get a page.
  ASSERT_FALSE(maint->setMaintenance(ctx, *inst, true, {.Title = "Back soon"}));
  // The fallback is always the wrong answer, false here and true after switching off, so a read
  // that fails cannot pass for the expected state.
  EXPECT_TRUE(maint->readMaintenance(ctx, *inst).value_or(false));
  EXPECT_NE(base::ReadFile(s.Docroot + "/wp-content/maintenance.php").value_or("").find("Back soon"), std::string::npos);
  ASSERT_FALSE(maint->setMaintenance(ctx, *inst, false, {}));
  EXPECT_FALSE(maint->readMaintenance(ctx, *inst).value_or(true));
  // Switching maintenance off must also take the page away, otherwise the next switch without a
  // text would still show "Back soon".
  EXPECT_FALSE(std::filesystem::exists(s.Docroot + "/wp-content/maintenance.php"));
  ASSERT_FALSE(maint->setMaintenance(ctx, *inst, true, {}));
  EXPECT_TRUE(maint->readMaintenance(ctx, *inst).value_or(false));
  EXPECT_FALSE(std::filesystem::exists(s.Docroot + "/wp-content/maintenance.php")) << "no page without a text";
  ASSERT_FALSE(maint->setMaintenance(ctx, *inst, false, {}));

  // A broken database connection fails the boot check.
  testing::BedSQL("RENAME TABLE wpeng_wp.wp_options TO wpeng_wp.wp_options_away");
  checks = (*recipe)->checks(ctx, *inst);
  // The table gets its name back before any assertion, so the rest of the test has a working site
  // even if the check gave a wrong result.
  testing::BedSQL("RENAME TABLE wpeng_wp.wp_options_away TO wpeng_wp.wp_options");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Status, "fail");
  EXPECT_TRUE(checks[0].Detail.starts_with("WordPress cannot load: ")) << checks[0].Detail;

  auto detached = (*recipe)->detach(ctx, "wordpress:wpeng.test");
  ASSERT_TRUE(detached);
  EXPECT_TRUE(*detached);
  // Detaching removes only the registry entry; the next line shows that the files on disk are left
  // alone.
  EXPECT_FALSE(wp::LoadWPRegistry().value_or(wp::WPRegistry{}).Get("wpeng.test"));
  EXPECT_TRUE(std::filesystem::exists(s.Docroot + "/wp-config.php")) << "the installation stays";
}

// The engine's updates of the site run the WordPress safe-update pipeline
// itself, in dry runs (nothing is changed, so nothing needs probing): its
// targets, its run kept by WordPress and translated into the engine's, the
// drill refused before the pipeline, and the unattended pass carried out by
// the site's own policy rather than the engine's.
TEST_F(WordPressInstallBed, TheEngineUpdatesThroughTheWordPressPipeline) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = setUpSite("wpupd", "wpupd.test");
  auto res = wpInstallVia(ctx, {.Domain = "wpupd.test", .AdminEmail = "owner@wpupd.test", .Plugins = "hello-kelvra"});
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_EQ(res->Plugins, Strings{"hello-kelvra"});
  // The stand-in offers hello-kelvra 1.1 in its plugin list.
  testing::BedSQL("INSERT INTO wpupd_wp.wp_options (option_name, option_value, autoload) VALUES ('standin_updates', "
                  "'a:1:{s:12:\"hello-kelvra\";s:3:\"1.1\";}', 'no')");
  const std::string id = "wordpress:wpupd.test";
  // Finds one run of the pipeline by its id and returns a copy, because the list it searches lives
  // only for the loop.
  auto wpRun = [](const std::string& runID) -> std::optional<wpupdate::WPRun> {
    for (const wpupdate::WPRun& r : wpupdate::ListWPRuns("wpupd.test", 0).value_or(std::vector<wpupdate::WPRun>{}))
      if (r.ID == runID) return r;
    return std::nullopt;
  };
  // Counts the runs the engine has saved for this site, so the steps below can tell whether a new
  // one was added.
  auto appRuns = [&] { return apps::ListAppRuns(id, 0).value_or(std::vector<apps::AppRun>{}).size(); };

  // Every update on offer, as app update asks for it.
  auto all = apps::appUpdateOp(ctx, {.Instance = id, .DryRun = true});
  ASSERT_TRUE(all) << all.error().Message() << "\n" << textfmt::Join(logged, "\n");
  const apps::AppRun& run = all->Run;
  ASSERT_TRUE(run.ID.starts_with("app-run-")) << run.ID;
  // Cutting off the four characters of "app-" gives back the pipeline's own run id, which is what
  // Delegate must hold.
  EXPECT_EQ(run.Delegate, run.ID.substr(4));
  EXPECT_EQ(run.Instance, id);
  EXPECT_EQ(run.App, "wordpress");
  EXPECT_EQ(run.Account, "wpupd");
  EXPECT_EQ(run.Action, "upgrade");
  EXPECT_EQ(run.Verdict, "nothing-to-do");
  EXPECT_TRUE(run.DryRun);
  EXPECT_EQ(run.Targets, 1);
  // The one target is a plugin, and only a core target fills From and To, so both stay empty
  // although there is an update on offer.
  EXPECT_EQ(run.From, "");
  EXPECT_EQ(run.To, "");
  EXPECT_NE(textfmt::Join(run.Log, "\n").find("dry run: 1 component(s) would be updated"), std::string::npos)
      << textfmt::Join(run.Log, "\n");
  std::optional<wpupdate::WPRun> kept = wpRun(run.Delegate);
  ASSERT_TRUE(kept) << "the pipeline keeps its own run " << run.Delegate;
  ASSERT_EQ(kept->Targets.size(), 1u);
  const wpupdate::WPRunTarget& t = kept->Targets[0];
  EXPECT_EQ((Strings{t.Type, t.Slug, t.From, t.To, t.Why}), (Strings{"plugin", "hello-kelvra", "1.0", "1.1", "all"}));
  // A dry run is saved on the engine's side as well, so the count goes up by one here and again
  // after the next update.
  EXPECT_EQ(appRuns(), 1u);
  EXPECT_NE(base::ReadFile(s.Docroot + "/wp-content/plugins/hello-kelvra/hello-kelvra.php").value_or("").find(
                "Version: 1.0"),
            std::string::npos)
      << "a dry run changes nothing";

  // One core version asked for: the core target's versions are the run's.
  auto core = apps::appUpdateOp(ctx, {.Instance = id, .Version = "6.2", .DryRun = true});
  ASSERT_TRUE(core) << core.error().Message();
  EXPECT_EQ(core->Run.From, testing::WordPressTreeVersion());
  EXPECT_EQ(core->Run.To, "6.2");
  EXPECT_EQ(core->Run.Targets, 1);
  kept = wpRun(core->Run.Delegate);
  ASSERT_TRUE(kept && kept->Targets.size() == 1u);
  // This text is set by wpUpgradeRequest, so finding it in the kept run shows that the target went
  // through the pipeline unchanged. The plugin update still on offer is left out.
  EXPECT_EQ(kept->Targets[0].Why, "asked for by version");
  EXPECT_EQ(appRuns(), 2u);

  // The drill: refused before the pipeline, so neither side has a new run.
  const size_t wpRuns = wpupdate::ListWPRuns("wpupd.test", 0).value_or(std::vector<wpupdate::WPRun>{}).size();
  auto drill = apps::appUpdateOp(ctx, {.Instance = id, .Drill = true});
  ASSERT_FALSE(drill);
  auto* f = base::As<opreg::Failure>(drill.error());
  ASSERT_TRUE(f) << drill.error().Message();
  EXPECT_EQ(f->Code + "/" + f->Field, "not_supported/drill");
  EXPECT_TRUE(f->Message.starts_with("the rollback drill is not run against WordPress: ")) << f->Message;
  EXPECT_EQ(wpupdate::ListWPRuns("wpupd.test", 0).value_or(std::vector<wpupdate::WPRun>{}).size(), wpRuns);
  EXPECT_EQ(appRuns(), 2u);

  // The unattended pass: the site's own policy picks the updates.
  struct Case {
    std::string name;
    wp::WPPolicy policy;
    std::string verdict, detail, declined;
  } cases[] = {
      {"plugins all", {.Core = "none", .Plugins = "all", .Themes = "none"}, "would-run", "dry run: 1 component(s)", ""},
      {"core minor only", {.Core = "minor", .Plugins = "none", .Themes = "none"}, "", "",
       "its policy found nothing to update"},
      {"everything none", {.Core = "none", .Plugins = "none", .Themes = "none"}, "", "", "its policy updates nothing"},
  };
  for (const Case& c : cases) {
    // The policy is written straight into the site record, which is where the recipe reads it
    // afresh for every pass.
    ASSERT_FALSE(wp::wpRegistryUpdate([&](wp::WPRegistry& reg) -> base::Error {
      reg.Get("wpupd.test")->Policy = c.policy;
      return {};
    }));
    auto pass = apps::appUpdateAllOp(ctx, {.Account = "wpupd", .DryRun = true, .Now = true});
    ASSERT_TRUE(pass) << c.name << ": " << pass.error().Message();
    if (c.declined.empty()) {
      // ASSERT guards the access to the first entry, and the full text of the pass is printed on
      // failure, as it shows what was declined instead.
      ASSERT_EQ(pass->Runs.size(), 1u) << c.name << "\n" << pass->Text();
      EXPECT_EQ(pass->Runs[0].Instance, id) << c.name;
      EXPECT_EQ(pass->Runs[0].Verdict, c.verdict) << c.name;
      EXPECT_EQ(pass->Runs[0].Detail, c.detail) << c.name;
      EXPECT_TRUE(pass->Declined.empty()) << c.name << "\n" << pass->Text();
    } else {
      EXPECT_TRUE(pass->Runs.empty()) << c.name << "\n" << pass->Text();
      ASSERT_EQ(pass->Declined.size(), 1u) << c.name << "\n" << pass->Text();
      EXPECT_EQ(pass->Declined[0].Reason, c.declined) << c.name;
    }
  }
  // The log is never cleared during the test, so the line has to come from at least one of the
  // passes, not from each of them.
  EXPECT_NE(textfmt::Join(logged, "\n").find("policy: carrying out " + id + "'s own update policy"),
            std::string::npos);
}

}  // namespace
}  // namespace kelvra::recipes
