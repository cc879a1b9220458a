// The phpBB recipe's readings and writings: the constants file, the board's
// base path, the installer's YAML file and the answer of
// `config:get board_disable`. The runs of phpBB's installer and console,
// and the YAML read back by phpBB's own parser, are in phpbb_bedtest.cpp.
#include "recipes/phpbb.hpp"

#include <gtest/gtest.h>

#include "apps/fixture_testing.hpp"
#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::recipes {
namespace {

using apps::testing::FailureText;

// Covers the difference between a file that cannot be read and one that can but names no version.
TEST(PhpbbRecipe, DetectReadsTheConstantsFile) {
  // Paths made with paths::At land under a temporary root while this object lives, so the
  // absolute-looking names below do not touch the real /srv.
  kelvra::testing::ScopedRoot root;
  // In order: the first of two defines wins, spaces around the arguments and a suffix such as -RC1
  // are accepted, and double quotes or no define at all give an empty version.
  const std::pair<std::string, std::string> cases[] = {
      {"<?php\ndefine('PHPBB_VERSION', '3.3.14');\ndefine('PHPBB_VERSION', '3.3.15');", "3.3.14"},
      {"define( 'PHPBB_VERSION' , '3.3.0-RC1' )", "3.3.0-RC1"},
      {"define('PHPBB_VERSION', \"3.3.1\");", ""},
      {"<?php", ""},
  };
  for (const auto& [file, version] : cases) {
    kelvra::testing::WriteFile(paths::At("/srv/board/includes/constants.php"), file);
    // The flag stays true even for the two cases with an empty version, because it tells only
    // whether the file was read.
    EXPECT_EQ(phpbbDetect("/srv/board"), std::make_pair(version, true)) << file;
  }
  EXPECT_EQ(phpbbDetect("/srv/none"), std::make_pair(std::string(), false));
}

// Slashes are trimmed at the ends but kept inside, so a/b/ gives /a/b, and the two forms of the
// bare site give the same /.
TEST(PhpbbRecipe, BasePathOfTheBoard) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://forum.test/forum", "/forum"}, {"https://forum.test", "/"},          {"https://forum.test/", "/"},
      {"https://forum.test/a/b/", "/a/b"},     {"https://forum.test//x//", "/x"},
  };
  for (const auto& [url, base] : cases) EXPECT_EQ(phpbbBasePath(url, "forum.test"), base) << url;
}

// Compares the whole file byte by byte, so a change in indentation, key order or quoting shows
// here without a YAML parser.
TEST(PhpbbRecipe, InstallConfigQuotesEveryText) {
  apps::AppInstallRequest req;
  req.Domain.Name = "forum.test";
  req.Title = "Bob's board";
  req.AdminUser = "bob";
  // Three single quotes, one alone and two in a row, come out as six: each is doubled by itself,
  // and the semicolon passes through unchanged.
  req.AdminPassword = "it's'';secret";
  req.AdminEmail = "bob@forum.test";
  req.DB = {.Database = "bob_phpbb", .User = "bob_phpbb", .Password = "db'pw"};
  // Expected below as dbport, in quotes like the other texts.
  req.DBSocket = "/run/mysqld/mysqld.sock";
  EXPECT_EQ(phpbbInstallConfig("/forum", req),
            "installer:\n"
            "    admin:\n"
            "        name: 'bob'\n"
            "        password: 'it''s'''';secret'\n"
            "        email: 'bob@forum.test'\n"
            "    board:\n"
            "        lang: 'en'\n"
            "        name: 'Bob''s board'\n"
            "        description: 'Bob''s board'\n"
            "    database:\n"
            "        dbms: 'mysqli'\n"
            "        dbhost: 'localhost'\n"
            "        dbport: '/run/mysqld/mysqld.sock'\n"
            "        dbuser: 'bob_phpbb'\n"
            "        dbpasswd: 'db''pw'\n"
            "        dbname: 'bob_phpbb'\n"
            "        table_prefix: 'phpbb_'\n"
            "    email:\n"
            "        enabled: true\n"
            "        smtp_delivery: false\n"
            "    server:\n"
            "        cookie_secure: true\n"
            "        server_protocol: 'https://'\n"
            "        force_server_vars: true\n"
            "        server_name: 'forum.test'\n"
            "        server_port: 443\n"
            "        script_path: '/forum'\n"
            "    extensions: []\n");
}

// Splits the answers into those that decide the state and those that must fail, with the exact
// message for each failure.
TEST(PhpbbRecipe, BoardDisableAnswers) {
  // Blank lines after the value, spaces around it and a PHP notice before it are all tolerated.
  const std::pair<std::string, bool> read[] = {
      {"1\n\n", true}, {"0", false}, {"true", true}, {"false\n", false}, {"Notice: something\n  1  \n", true},
  };
  for (const auto& [answer, on] : read) {
    auto got = phpbbDisabledFromOutput(answer);
    ASSERT_TRUE(got) << answer << ": " << FailureText(got.error());
    EXPECT_EQ(*got, on) << answer;
  }
  // The last line decides even when a readable one stands before it, and the words are matched in
  // lower case only, so TRUE is refused. An answer of nothing but white space is trimmed away and
  // counts as none.
  const std::pair<std::string, std::string> unread[] = {
      {"1\nyes", "app_tool_failed/: phpBB answered `config:get board_disable` with \"yes\", which this node could not read"},
      {"TRUE", "app_tool_failed/: phpBB answered `config:get board_disable` with \"TRUE\", which this node could not read"},
      {"", "app_tool_failed/: phpBB answered `config:get board_disable` with nothing at all"},
      {" \n\t\n", "app_tool_failed/: phpBB answered `config:get board_disable` with nothing at all"},
  };
  for (const auto& [answer, message] : unread) {
    auto got = phpbbDisabledFromOutput(answer);
    ASSERT_FALSE(got) << answer;
    EXPECT_EQ(FailureText(got.error()), message);
  }
}

// Pins the answers that need neither a board nor a tool, so no files or bed are required.
TEST(PhpbbRecipe, DescriptionAndFixedAnswers) {
  phpbbRecipe r;
  const apps::AppRecipeMeta m = r.meta();
  EXPECT_EQ(m.Slug, "phpbb");
  EXPECT_EQ(m.Name, "phpBB");
  EXPECT_EQ(m.CardDepth, "installed-only");
  EXPECT_EQ(m.MinPHP, "74");
  EXPECT_EQ(m.Extensions, (std::vector<std::string>{"json", "mbstring", "mysqli"}));
  EXPECT_FALSE(m.Components.Reads);
  EXPECT_TRUE(m.Maintenance.Message);
  EXPECT_EQ(r.domMarkers(), (std::vector<std::string>{"general error", "sql error"}));
  // An empty record will do, because the snapshot's description is the same for every board.
  const apps::AppSnapshotSpec spec = r.snapshotSpec({});
  EXPECT_EQ(spec.Excluded, (std::vector<std::string>{"cache", "store"}));
  EXPECT_TRUE(spec.Database);
  // The slash at the end is deliberate: the probe's address must still have just one slash before
  // ucp.php.
  apps::AppRecord rec{.URL = "https://forum.test/board/"};
  // The instance only points at the record, which therefore has to outlive it.
  apps::appInstance inst{.rec = &rec};
  opreg::Ctx ctx;
  EXPECT_EQ(r.probes(ctx, inst), std::vector<std::string>{"https://forum.test/board/ucp.php"});
  EXPECT_EQ(kPhpbbUpdateConfig, "updater:\n    type: 'db_only'\n");
}

}  // namespace
}  // namespace kelvra::recipes
