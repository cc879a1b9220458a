// wp.install through the application installer and the WordPress recipe,
// inside the recipes' bed: Debian's WordPress 6.1.9 tree staged as the
// release, the real MariaDB, PHP 8.2 and account user, and the WP-CLI
// stand-in of tests/wpcli at the pinned WP-CLI path. WP-CLI itself cannot be
// had here, so what these tests show of WP-CLI is the recipe's side only:
// the commands, their arguments, where the secrets go and how answers and
// failures are handled; WordPress's own installer, database and files are
// real. The themes and plugins "installed" come from directories the test
// lays out in /srv/wpcli, as WordPress.org is not reachable.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "apps/ops.hpp"
#include "apps/recipe.hpp"
#include "base/fmt.hpp"
#include "recipes/bed_testing.hpp"
#include "recipes/register.hpp"
#include "recipes/wordpress.hpp"
#include "textfmt/text.hpp"
#include "wp/ops.hpp"
#include "wp/registry.hpp"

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

class WordPressInstallBed : public testing::RecipeBed {
 protected:
  // The site, the release staged from Debian's tree, the node asking for
  // the Redis object cache, and the build's recipes and wp.install slot.
  testing::BedSiteInfo setUpSite(const std::string& account, const std::string& domain) {
    testing::BedShell(kExtras);
    testing::BedSiteInfo s = testing::BedSite(account, domain);
    auto node = state::LoadNode();
    EXPECT_TRUE(node);
    if (node) {
      node->WordPress.ObjectCache = "redis";
      EXPECT_TRUE(node->Save());
    }
    testing::StageReleasesFrom(testing::kWordPressTree, "6.1.9");
    apps::resetAppRecipes();
    registerRecipes();
    registerRecipeHooks();
    return s;
  }
  void TearDown() override { testing::ForgetStagedReleases(); }

  static std::string wpOption(const std::string& db, const std::string& name) {
    return testing::BedSQL("SELECT option_value FROM `" + db + "`.wp_options WHERE option_name = '" + name + "'");
  }

  Strings logged;
  opreg::Ctx ctx{.Actor = "cli", .Log = [this](const std::string& l) { logged.push_back(l); }};
};

TEST_F(WordPressInstallBed, WPInstallInstallsConfiguresAndRegistersTheSite) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = setUpSite("wpinst", "wpinst.test");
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
  EXPECT_EQ(res->Version, "6.1.9");
  EXPECT_EQ(res->AdminUser, "owner");
  EXPECT_GE(res->Password.size(), 16u);
  EXPECT_EQ(res->Database, "wpinst_wp");
  EXPECT_EQ(res->DBUser, "wpinst_wp");
  EXPECT_EQ(res->DBHost, "localhost:/run/mysqld/mysqld.sock");
  EXPECT_EQ(res->PHP, "8.2");
  EXPECT_EQ(res->Theme, "kelvra-theme");
  EXPECT_EQ(res->Plugins, (Strings{"hello-kelvra", "redis-cache"}));
  for (const std::string& w : res->Warnings) ADD_FAILURE() << "warning: " << w;

  // WordPress itself: installed in its database with the administrator and
  // the password given back, the theme, plugins, permalinks and drop-in.
  EXPECT_EQ(testing::BedSQL("SELECT user_login, user_email FROM wpinst_wp.wp_users"), "owner\towner@wpinst.test\n");
  const std::string hash = testing::BedSQL("SELECT user_pass FROM wpinst_wp.wp_users WHERE user_login = 'owner'");
  EXPECT_EQ(testing::BedShell("php8.2 -r 'require \"" + s.Docroot +
                              "/wp-includes/class-phpass.php\"; $h = new PasswordHash(8, true); "
                              "echo $h->CheckPassword($argv[1], trim($argv[2])) ? \"yes\" : \"no\";' -- '" +
                              res->Password + "' '" + hash + "'"),
            "yes");
  EXPECT_EQ(wpOption("wpinst_wp", "blogname"), "Shop\n");
  EXPECT_EQ(wpOption("wpinst_wp", "stylesheet"), "kelvra-theme\n");
  EXPECT_EQ(wpOption("wpinst_wp", "permalink_structure"), "/%postname%/\n");
  EXPECT_NE(wpOption("wpinst_wp", "active_plugins").find("redis-cache/redis-cache.php"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(s.Docroot + "/wp-content/object-cache.php"));
  const std::string config = base::ReadFile(s.Docroot + "/wp-config.php").value_or("");
  EXPECT_NE(config.find("define( 'DB_NAME', 'wpinst_wp' );"), std::string::npos) << config;
  EXPECT_NE(config.find("define( 'DB_HOST', 'localhost:/run/mysqld/mysqld.sock' );"), std::string::npos);
  EXPECT_NE(config.find("define( 'DB_COLLATE', 'utf8mb4_unicode_ci' );"), std::string::npos);

  // No password on any command line; wp-cli.yml was the account's own
  // 0600 file each time, and it went with the runner's work directory.
  const Strings calls = testing::StandInCalls("wpinst");
  ASSERT_FALSE(calls.empty());
  const std::string dbPassword = [&] {
    const auto at = config.find("define( 'DB_PASSWORD', '");
    return at == std::string::npos ? "" : config.substr(at + 25, config.find('\'', at + 25) - at - 25);
  }();
  EXPECT_GE(dbPassword.size(), 16u);
  bool configCreate = false, coreInstall = false;
  for (const std::string& c : calls) {
    EXPECT_EQ(c.find(res->Password), std::string::npos) << c;
    if (!dbPassword.empty()) EXPECT_EQ(c.find(dbPassword), std::string::npos) << c;
    configCreate = configCreate || c.find("config create --dbname=wpinst_wp --dbuser=wpinst_wp") != std::string::npos;
    coreInstall = coreInstall || c.find("core install --url=https://wpinst.test --title=Shop --admin_user=owner "
                                        "--admin_email=owner@wpinst.test --skip-email") != std::string::npos;
  }
  EXPECT_TRUE(configCreate) << textfmt::Join(calls, "\n");
  EXPECT_TRUE(coreInstall) << textfmt::Join(calls, "\n");
  const std::string configLog = base::ReadFile("/tmp/wpcli-config-wpinst.log").value_or("");
  ASSERT_FALSE(configLog.empty());
  std::istringstream lines(configLog);
  for (std::string file, mode; lines >> file >> mode;) {
    EXPECT_EQ(mode, "600") << file;
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
  }
  EXPECT_EQ(testing::BedShell("ls -A /home/wpinst | grep -c '^.kelvra-' || true"), "0\n");

  // Registered in the WordPress registry only, as an installation of wordpress.
  auto reg = wp::LoadWPRegistry();
  ASSERT_TRUE(reg);
  const wp::WPRecord* site = reg->Get("wpinst.test");
  ASSERT_TRUE(site);
  EXPECT_EQ(site->Source, "install");
  EXPECT_EQ(site->Label, "production");
  auto all = apps::appEveryInstallation("wpinst");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].ID, "wordpress:wpinst.test");
  EXPECT_FALSE(std::filesystem::exists("/var/lib/kelvra/apps/registry.json") &&
               base::ReadFile("/var/lib/kelvra/apps/registry.json").value_or("").find("wpinst") != std::string::npos)
      << "the application registry never holds a WordPress site";
}

TEST_F(WordPressInstallBed, FailingExtrasAndLateStepsAreWarningsOnly) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = setUpSite("wpwarn", "wpwarn.test");
  testing::BedShell("install -d /srv/wpcli/fail && echo 'the rewrite rules could not be written' "
                    ">/srv/wpcli/fail/rewrite-structure && echo 'version unreadable' >/srv/wpcli/fail/core-version");
  auto res = wpInstallVia(ctx, {.Domain = "wpwarn.test",
                                .AdminEmail = "owner@wpwarn.test",
                                .Theme = "--exec=file_put_contents('/tmp/owned', 'x');",
                                .Plugins = "no-such-plugin,hello-kelvra",
                                .Path = "blog"});
  testing::BedShell("rm -rf /srv/wpcli/fail");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Version, "6.1.9") << "read from wp-includes/version.php";
  EXPECT_EQ(res->Path, "blog");
  EXPECT_EQ(res->AdminUser, "wpwarn");
  EXPECT_EQ(res->Theme, "");
  EXPECT_EQ(res->Plugins, Strings{"hello-kelvra"});
  ASSERT_GE(res->Warnings.size(), 3u) << textfmt::Join(res->Warnings, "\n");
  EXPECT_EQ(res->Warnings[0],
            "permalinks left at the WordPress default: wp rewrite structure /%postname%/ --hard: Error: the rewrite "
            "rules could not be written");
  EXPECT_EQ(res->Warnings[1],
            "theme \"--exec=file_put_contents('/tmp/owned', 'x');\" was not installed: it is not a theme slug");
  EXPECT_TRUE(res->Warnings[2].starts_with("plugin \"no-such-plugin\" was not installed: wp plugin install "
                                           "no-such-plugin --activate: "))
      << res->Warnings[2];
  EXPECT_FALSE(std::filesystem::exists("/tmp/owned"));
  for (const std::string& c : testing::StandInCalls("wpwarn")) EXPECT_EQ(c.find("--exec"), std::string::npos) << c;
  EXPECT_TRUE(std::filesystem::exists(s.Docroot + "/blog/wp-config.php"));
  EXPECT_TRUE(wp::LoadWPRegistry().value_or(wp::WPRegistry{}).Get("wpwarn.test/blog"));
}

TEST_F(WordPressInstallBed, TheEngineChecksMeasuresPausesAndDetachesTheSite) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = setUpSite("wpeng", "wpeng.test");
  auto res = wpInstallVia(ctx, {.Domain = "wpeng.test", .AdminEmail = "owner@wpeng.test"});
  ASSERT_TRUE(res) << res.error().Message();
  auto rec = apps::appFindInstance("wordpress:wpeng.test");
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
  EXPECT_EQ(card->Version, "6.1.9");
  EXPECT_EQ(card->Depth, "full");
  EXPECT_EQ(card->PHP, "8.2");
  auto stored = wp::LoadWPRegistry();
  ASSERT_TRUE(stored && stored->Get("wpeng.test") && stored->Get("wpeng.test")->Card);
  EXPECT_EQ(stored->Get("wpeng.test")->Card->CoreVersion, "6.1.9");

  const auto* maint = dynamic_cast<const apps::appMaintainer*>(*recipe);
  ASSERT_TRUE(maint);
  ASSERT_FALSE(maint->setMaintenance(ctx, *inst, true, {.Title = "Back soon"}));
  EXPECT_TRUE(maint->readMaintenance(ctx, *inst).value_or(false));
  EXPECT_NE(base::ReadFile(s.Docroot + "/wp-content/maintenance.php").value_or("").find("Back soon"), std::string::npos);
  ASSERT_FALSE(maint->setMaintenance(ctx, *inst, false, {}));
  EXPECT_FALSE(maint->readMaintenance(ctx, *inst).value_or(true));
  EXPECT_FALSE(std::filesystem::exists(s.Docroot + "/wp-content/maintenance.php"));
  ASSERT_FALSE(maint->setMaintenance(ctx, *inst, true, {}));
  EXPECT_TRUE(maint->readMaintenance(ctx, *inst).value_or(false));
  EXPECT_FALSE(std::filesystem::exists(s.Docroot + "/wp-content/maintenance.php")) << "no page without a text";
  ASSERT_FALSE(maint->setMaintenance(ctx, *inst, false, {}));

  // A broken database connection fails the boot check.
  testing::BedSQL("RENAME TABLE wpeng_wp.wp_options TO wpeng_wp.wp_options_away");
  checks = (*recipe)->checks(ctx, *inst);
  testing::BedSQL("RENAME TABLE wpeng_wp.wp_options_away TO wpeng_wp.wp_options");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Status, "fail");
  EXPECT_TRUE(checks[0].Detail.starts_with("WordPress cannot load: ")) << checks[0].Detail;

  auto detached = (*recipe)->detach(ctx, "wordpress:wpeng.test");
  ASSERT_TRUE(detached);
  EXPECT_TRUE(*detached);
  EXPECT_FALSE(wp::LoadWPRegistry().value_or(wp::WPRegistry{}).Get("wpeng.test"));
  EXPECT_TRUE(std::filesystem::exists(s.Docroot + "/wp-config.php")) << "the installation stays";
}

}  // namespace
}  // namespace kelvra::recipes
