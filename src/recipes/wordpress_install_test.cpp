// The WordPress install's WP-CLI steps and its extras against a stand-in
// for WP-CLI that records each command and fails the ones a case names:
// the commands, their arguments and order, where the secrets go, and what
// each failure leaves. The real runner and WP-CLI stand-in run in the bed
// (wordpress_bedtest.cpp).
#include <gtest/gtest.h>

#include <map>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "recipes/wordpress.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::recipes {
namespace {

using Strings = std::vector<std::string>;

// Commands are looked up in fail and out by their first two words, so one "plugin install" entry
// covers every plugin whatever its slug.
struct FakeWP {
  Strings calls;
  std::map<std::string, std::string> fail;  // "theme install" -> error text
  std::map<std::string, std::string> out;   // "core version" -> output
  // The returned call captures this, so the FakeWP must stay alive while it is used. args must
  // hold at least one element.
  WPCall call() {
    return [this](const Strings& args) -> base::Result<std::string> {
      std::string line;
      // Joining with spaces hides where one argument ends: "--title=My --exec=shop" in a recorded
      // line was a single argument.
      for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
      // Recorded before the failure lookup, so a command that fails still counts among the calls.
      calls.push_back(line);
      const std::string cmd = args.size() > 1 ? args[0] + " " + args[1] : args[0];
      // A failure wins over an output set for the same command. The message repeats the whole
      // command line, which is why the expected warnings read like "wp theme install astra
      // --activate: no such theme".
      if (auto f = fail.find(cmd); f != fail.end())
        return base::Fail(opreg::Fail("wp_cli_failed", "", "wp " + line + ": " + f->second));
      if (auto o = out.find(cmd); o != out.end()) return o->second;
      // A command with no entry succeeds with empty output, so a case names only what matters to
      // it.
      return std::string();
    };
  }
};

// The values are chosen for the checks: the URL ends in a slash, the title contains something that
// looks like an option, and both passwords contain "Secret" so that one search finds either.
apps::AppInstallRequest request() {
  apps::AppInstallRequest req;
  req.Dir = "/home/ann/domains/shop.test/public_html";
  req.URL = "https://shop.test/";
  req.DB = {.Database = "ann_wp", .User = "ann_wp", .Password = "db-Secret-123"};
  req.DBSocket = "/run/mysqld/mysqld.sock";
  req.Title = "My --exec=shop";
  req.AdminUser = "ann";
  req.AdminEmail = "ann@shop.test";
  req.AdminPassword = "admin-Secret-456";
  return req;
}

// Runs wpInstallSteps with both of its callbacks replaced, so that neither a runner nor a secrets
// file is needed. googletest builds a new fixture for each test, but cases looping inside one test
// share it and must reset what they change.
class WordPressInstallSteps : public ::testing::Test {
 protected:
  base::Result<apps::appInstallOutcome> install() {
    return wpInstallSteps(
        ctx, request(),
        [this](const wp::WPSecrets& s) {
          // Kept even when the callback then refuses, so secrets shows what the steps handed over.
          // An empty secretsError means the write succeeds.
          secrets = s;
          return secretsError.empty() ? base::Error() : base::New(secretsError);
        },
        wp.call());
  }
  kelvra::testing::ScopedRoot root;
  Strings logged;
  // The log callback appends to logged through this, so a test can compare the progress lines as a
  // whole.
  opreg::Ctx ctx{.Log = [this](const std::string& l) { logged.push_back(l); }};
  FakeWP wp;
  wp::WPSecrets secrets;
  std::string secretsError;
};

TEST_F(WordPressInstallSteps, CommandsInOrderAndTheSecretsOnlyInTheConfig) {
  // The newline stands for the one WP-CLI prints after the version; the expected "6.1.9" shows
  // that it is trimmed.
  wp.out["core version"] = "6.1.9\n";
  auto out = install();
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(wp.calls, (Strings{
                          "config create --dbname=ann_wp --dbuser=ann_wp --dbhost=localhost:/run/mysqld/mysqld.sock "
                          "--dbcharset=utf8mb4 --dbcollate=utf8mb4_unicode_ci --skip-check",
                          "core install --url=https://shop.test/ --title=My --exec=shop --admin_user=ann "
                          "--admin_email=ann@shop.test --skip-email",
                          "rewrite structure /%postname%/ --hard",
                          "core version",
                      }));
  // The whole map is compared, so a secret under another command or option name, or an additional
  // one, fails the test too.
  EXPECT_EQ(secrets, (wp::WPSecrets{{"config create", {{"dbpass", "db-Secret-123"}}},
                                    {"core install", {{"admin_password", "admin-Secret-456"}}}}));
  // Covers both passwords in every recorded command, including any added later.
  for (const std::string& c : wp.calls) {
    EXPECT_EQ(c.find("Secret"), std::string::npos) << c;
  }
  EXPECT_EQ(out->Version, "6.1.9");
  EXPECT_EQ(out->AdminURL, "https://shop.test/wp-admin/");
  // The steps leave the administrator's name and password unset in the outcome, although the
  // request carries both.
  EXPECT_TRUE(out->AdminUser.empty());
  EXPECT_TRUE(out->AdminPassword.empty());
  EXPECT_TRUE(out->Warnings.empty());
  // Only the first two commands are announced; the permalinks and the version query run without a
  // log line.
  EXPECT_EQ(logged, (Strings{"writing wp-config.php", "installing WordPress for https://shop.test/"}));
}

// Separates the failures that end the install from those it survives, and counts the commands to
// show where it stopped.
TEST_F(WordPressInstallSteps, WhatEachFailureLeaves) {
  struct Case {
    std::string name, failing, secretsError;
    // Compared as a prefix, because the full message goes on with the command's arguments and the
    // failure text.
    std::string error;       // the install's error; empty: it succeeds
    // Includes the failing command: when core install fails the count is 2, config create and core
    // install. A failing rewrite still gives 4, since the version is asked for afterwards.
    size_t calls;            // commands run
    std::string warning;     // its one warning, when it succeeds
    // Applies to the cases that list only six values. The core version case gives a seventh, an
    // empty string, because its failure leaves Version empty without any warning.
    std::string version = "6.1.9";
  } cases[] = {
      {"secrets refused", "", "a generated credential contains characters this config writer refuses",
       "a generated credential contains characters this config writer refuses", 0, ""},
      {"config create", "config create", "", "wp config create", 1, ""},
      {"core install", "core install", "", "wp core install", 2, ""},
      {"rewrite structure", "rewrite structure", "", "", 4,
       "permalinks left at the WordPress default: wp rewrite structure /%postname%/ --hard: it broke"},
      {"core version", "core version", "", "", 4, "", ""},
  };
  for (const Case& c : cases) {
    // Clears the calls, failures and outputs of the case before; without this the counts would add
    // up and an earlier failure would stay in force.
    wp = FakeWP{};
    wp.out["core version"] = "6.1.9";
    if (!c.failing.empty()) wp.fail[c.failing] = "it broke";
    // Assigned in every case, so the refusal of the first one does not carry over to the rest.
    secretsError = c.secretsError;
    auto out = install();
    EXPECT_EQ(wp.calls.size(), c.calls) << c.name;
    if (!c.error.empty()) {
      // An ASSERT ends the whole test, not just this case. It is needed because the error is read
      // next, and a successful result has none.
      ASSERT_FALSE(out) << c.name;
      EXPECT_TRUE(out.error().Message().starts_with(c.error)) << c.name << ": " << out.error().Message();
      continue;
    }
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    EXPECT_EQ(out->Version, c.version) << c.name;
    // An empty warning in the table means that no warnings at all are expected, not one empty
    // warning.
    EXPECT_EQ(out->Warnings, c.warning.empty() ? Strings{} : Strings{c.warning}) << c.name;
  }
}

// Each case gives the theme and plugin text as a user might type it, the node's defaults and the
// commands that fail, then lists the exact commands and results expected.
TEST(WordPressExtras, ThemePluginsAndObjectCache) {
  // The site's object cache logs in as its account with the password of the
  // account's login file, read by wp-config.php: none on a command line.
  const std::string kAnnLogin =
      "[ 'ann', ( @parse_ini_file( '/home/ann/.config/kelvra/object-cache.ini' ) ?: array() )['password'] ?? '' ]";
  // In the case on the order of warnings, "plugin install" fails for both plugins. With
  // redis-cache not installed the cache steps are never reached, so the "redis enable" failure set
  // there leaves no trace.
  struct Case {
    std::string name, theme, plugins;
    // The cache cases that get as far as the config commands set Account and Site, since both go
    // into the expected prefix and Account also into the socket path and login file.
    WPExtraDefaults defaults;
    std::map<std::string, std::string> fail;
    // An empty list is a check in itself: for a theme such as "--require=/tmp/x.php" it proves
    // that no command was run.
    Strings calls;
    std::string installedTheme;
    Strings installedPlugins, warnings;
  } cases[] = {
      {"nothing asked, no defaults", "", "", {}, {}, {}, "", {}, {}},
      {"a theme and plugins filtered",
       "  astra ",
       "Shop-Kit,, bad_slug!,seo",
       {.Plugins = {"default-one"}},
       {},
       {"theme install astra --activate", "plugin install shop-kit --activate", "plugin install seo --activate"},
       "astra",
       {"shop-kit", "seo"},
       {}},
      {"the defaults without a list",
       "",
       " ",
       {.Plugins = {"default-one", "default-two"}},
       {},
       {"plugin install default-one --activate", "plugin install default-two --activate"},
       "",
       {"default-one", "default-two"},
       {}},
      {"a theme that is an option runs nothing",
       "--exec=system('id');",
       "",
       {},
       {},
       {},
       "",
       {},
       {"theme \"--exec=system('id');\" was not installed: it is not a theme slug"}},
      {"a theme naming a file to require", "--require=/tmp/x.php", "", {}, {}, {}, "", {},
       {"theme \"--require=/tmp/x.php\" was not installed: it is not a theme slug"}},
      {"a failing theme, the plugins still installed",
       "astra",
       "seo",
       {},
       {{"theme install", "no such theme"}},
       {"theme install astra --activate", "plugin install seo --activate"},
       "",
       {"seo"},
       {"theme \"astra\" was not installed: wp theme install astra --activate: no such theme"}},
      {"the object cache after redis-cache was installed",
       "",
       "redis-cache",
       {.ObjectCache = "redis", .Account = "ann", .Site = "shop.test/blog"},
       {},
       {"plugin install redis-cache --activate", "config set WP_REDIS_PREFIX ann:shop.test/blog:",
        "config set WP_REDIS_SCHEME unix", "config set WP_REDIS_PATH /run/kelvra-cache/ann/cache.sock",
        "config set WP_REDIS_PASSWORD " + kAnnLogin + " --raw", "redis enable"},
       "",
       {"redis-cache"},
       {}},
      {"redis-cache listed but not installed: no cache",
       "",
       "redis-cache",
       {.ObjectCache = "redis"},
       {{"plugin install", "download failed"}},
       {"plugin install redis-cache --activate"},
       "",
       {},
       {"plugin \"redis-cache\" was not installed: wp plugin install redis-cache --activate: download failed"}},
      {"redis-cache without the node asking for it", "", "redis-cache", {}, {},
       {"plugin install redis-cache --activate"}, "", {"redis-cache"}, {}},
      {"warnings in order: theme, plugins, object cache",
       "bad theme",
       "redis-cache,seo",
       {.ObjectCache = "redis"},
       {{"redis enable", "no redis"}, {"plugin install", "x"}},
       {"plugin install redis-cache --activate", "plugin install seo --activate"},
       "",
       {},
       {"theme \"bad theme\" was not installed: it is not a theme slug",
        "plugin \"redis-cache\" was not installed: wp plugin install redis-cache --activate: x",
        "plugin \"seo\" was not installed: wp plugin install seo --activate: x"}},
      {"a failing object cache",
       "",
       "redis-cache",
       {.ObjectCache = "redis", .Account = "ann", .Site = "shop.test"},
       {{"redis enable", "no redis"}},
       {"plugin install redis-cache --activate", "config set WP_REDIS_PREFIX ann:shop.test:",
        "config set WP_REDIS_SCHEME unix", "config set WP_REDIS_PATH /run/kelvra-cache/ann/cache.sock",
        "config set WP_REDIS_PASSWORD " + kAnnLogin + " --raw", "redis enable"},
       "",
       {"redis-cache"},
       {"the Redis object cache was not enabled: wp redis enable: no redis"}},
  };
  for (const Case& c : cases) {
    // New for each case, so calls and failures start empty.
    FakeWP wp;
    wp.fail = c.fail;
    Strings logged;
    // The context needs somewhere to send its log lines; they are collected but not compared here.
    opreg::Ctx ctx{.Log = [&](const std::string& l) { logged.push_back(l); }};
    WPExtras got = wpExtrasWith(ctx, c.theme, c.plugins, c.defaults, wp.call());
    EXPECT_EQ(wp.calls, c.calls) << c.name;
    // Empty when the theme was refused or its install failed, even though the case asked for one.
    EXPECT_EQ(got.Theme, c.installedTheme) << c.name;
    EXPECT_EQ(got.Plugins, c.installedPlugins) << c.name;
    EXPECT_EQ(got.Warnings, c.warnings) << c.name;
  }
}

// Fills the installer's result, including the fields that wpInstallResultOf leaves out, to show
// both what is carried over and what is not.
TEST(WordPressInstallVia, TheInstallersResultCarriedOver) {
  apps::AppInstallResult r{.Instance = "wordpress:shop.test", .App = "wordpress", .Domain = "shop.test",
                           .Account = "ann", .Path = "blog", .URL = "https://shop.test/blog",
                           .AdminURL = "https://shop.test/blog/wp-admin/", .Version = "6.1.9", .AdminUser = "ann",
                           .Password = "pw", .Database = "ann_wp", .DBUser = "ann_wp",
                           .DBHost = "localhost:/run/mysqld/mysqld.sock", .DBPassword = "db-pw",
                           .SetupPending = false, .PHP = "8.2", .Theme = "astra", .Plugins = {"seo"},
                           .Warnings = {"w"}};
  // Comparing the complete JSON text also fixes the key names and their order. "db-pw" and the
  // instance name are set above but missing here, so a change that began to carry them would fail.
  EXPECT_EQ(base::MarshalJSON(base::RefOf(wpInstallResultOf(r))),
            R"({"domain":"shop.test","account":"ann","path":"blog","url":"https://shop.test/blog",)"
            R"("admin_url":"https://shop.test/blog/wp-admin/","version":"6.1.9","admin_user":"ann","password":"pw",)"
            R"("database":"ann_wp","db_user":"ann_wp","db_host":"localhost:/run/mysqld/mysqld.sock","php":"8.2",)"
            R"("theme":"astra","plugins":["seo"],"warnings":["w"]})");
}

}  // namespace
}  // namespace kelvra::recipes
