// The pieces of a copy that need no site: the define() rewrite (a
// commented duplicate, a missing DB_HOST, a password PHP must read back
// unchanged), the URL pairs, the search-replace summary, the file count.
#include "wpupdate/copy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testsupport/testsupport.hpp"
#include "wp/failure_testing.hpp"
#include "wpupdate/sitecopy.hpp"

namespace kelvra::wpupdate {
namespace {

// Each line covers one case: a commented define, spaces inside the parentheses, a lower-case name
// in double quotes, a trailing comment, and a last line that no rewrite may touch.
const std::string kConfig =
    "<?php\n"
    "// define('DB_NAME', 'old_commented');\n"
    "define( 'DB_NAME', 'shop_wp' );\n"
    "DEFINE(\"db_user\",\"shop_wp\");\n"
    "define('DB_PASSWORD', 'secret');  // keep me\n"
    "define('DB_HOST', 'localhost');\n"
    "$table_prefix = 'wp_';\n";

TEST(WPConfigRewrite, EveryDefineOfEachConstantTheRestByteForByte) {
  // The value holds a quote, single and double backslashes and dollar signs. In a single-quoted
  // PHP literal only the quote and the backslashes need escaping, and "$1" must not be taken as a
  // group reference.
  const std::string password = R"(p$1'\a\\b"$$)";
  auto got = wpRewriteConfigBody(kConfig, {{"DB_NAME", "stg_wp"}, {"DB_USER", "stg_u"}, {"DB_PASSWORD", password},
                                           {"DB_HOST", "localhost:/run/mysqld/mysqld.sock"}});
  ASSERT_TRUE(got) << got.error().Message();
  // The commented define changes as well. The db_user line keeps its double-quoted name while its
  // value gets single quotes, and "// keep me" stays. In the password one backslash becomes two
  // and two become four.
  EXPECT_EQ(*got,
            "<?php\n"
            "// define('DB_NAME', 'stg_wp');\n"
            "define( 'DB_NAME', 'stg_wp' );\n"
            "DEFINE(\"db_user\",'stg_u');\n"
            "define('DB_PASSWORD', 'p$1\\'\\\\a\\\\\\\\b\"$$');  // keep me\n"
            "define('DB_HOST', 'localhost:/run/mysqld/mysqld.sock');\n"
            "$table_prefix = 'wp_';\n");
  EXPECT_EQ(wpPHPQuote(R"(a'b\c)"), R"('a\'b\\c')");
}

// The one answer that reads a site's facts: whole, it gives what the
// commands one by one would print; anything else sends the reader back to
// them.
TEST(WPSiteFactsAnswer, WholeAnswersOnlyAndMissingOptionsAsTheCommandsGiveThem) {
  wpSiteFacts f;
  // The padded database name comes back trimmed, and both addresses lose their trailing slash.
  ASSERT_TRUE(wpFactsFromAnswer(R"({"path":"/home/a/d/wp-config.php","db_name":" shop_wp ","table_prefix":"wp_",)"
                                R"("siteurl":"https://shop.example/","home":"https://shop.example/blog/"})",
                                f));
  EXPECT_EQ(f.ConfigPath, "/home/a/d/wp-config.php");
  EXPECT_EQ(f.DBName, "shop_wp");
  EXPECT_EQ(f.Prefix, "wp_");
  EXPECT_EQ(f.SiteURL, "https://shop.example");
  EXPECT_EQ(f.Home, "https://shop.example/blog");

  wpSiteFacts none;
  // A false prefix or address is accepted as a missing option and becomes an empty string.
  ASSERT_TRUE(wpFactsFromAnswer(R"({"path":"/w/wp-config.php","db_name":"x","table_prefix":false,)"
                                R"("siteurl":false,"home":false})",
                                none));
  EXPECT_EQ(none.Prefix, "");
  EXPECT_EQ(none.SiteURL, "") << "left for the record's URL, as when option get fails";
  EXPECT_EQ(none.Home, "");

  // Refused in turn: no output, text ahead of the JSON, a false path, a null database name, a null
  // site URL, a missing home, and an array in place of an object. Null and false differ for
  // siteurl: false was accepted above, null is not.
  for (const char* answer : {
           "",
           "Notice: a plugin's output\n"
           R"({"path":"/w/wp-config.php","db_name":"x","table_prefix":"wp_","siteurl":"u","home":"h"})",
           R"({"path":false,"db_name":"x","table_prefix":"wp_","siteurl":"u","home":"h"})",
           R"({"path":"/w/wp-config.php","db_name":null,"table_prefix":"wp_","siteurl":"u","home":"h"})",
           R"({"path":"/w/wp-config.php","db_name":"x","table_prefix":"wp_","siteurl":null,"home":"h"})",
           R"({"path":"/w/wp-config.php","db_name":"x","table_prefix":"wp_","siteurl":"u"})",
           R"(["/w/wp-config.php"])",
       }) {
    wpSiteFacts g;
    EXPECT_FALSE(wpFactsFromAnswer(answer, g)) << answer;
  }
}

TEST(WPConfigRewrite, AMissingHostIsRefusedAndNothingWritten) {
  std::string noHost = kConfig;
  // Cuts exactly the DB_HOST line; the length is taken from the same text, newline included.
  noHost.erase(noHost.find("define('DB_HOST'"), std::string("define('DB_HOST', 'localhost');\n").size());
  // DB_HOST is asked for last, so the three constants before it were already rewritten when the
  // call fails, and still no text comes back.
  auto got = wpRewriteConfigBody(noHost, {{"DB_NAME", "a"}, {"DB_USER", "b"}, {"DB_PASSWORD", "c"}, {"DB_HOST", "d"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(wp::failure(got.error()),
            "invalid_parameter/site: the copied wp-config.php has no plain define() for DB_HOST, so the copy cannot be "
            "pointed at its own database. This has to be done by hand — until it is, the copy would write to the "
            "original's database.");
  // A value holding ")" is no plain define().
  EXPECT_FALSE(wpRewriteConfigBody("define('DB_NAME', getenv('X'));", {{"DB_NAME", "a"}}));
}

TEST(WPURLReplacements, PairsInOrder) {
  // Flattens each pair to "from > to", so one comparison checks the content and the order
  // together.
  auto pairs = [](std::string_view to, wpSiteURLs facts) {
    std::vector<std::string> out;
    for (const wpReplacement& r : wpURLReplacements(to, facts)) out.push_back(r.From + " > " + r.To);
    return out;
  };
  // Home differs from the site URL only by its slash, so it and its twin are already taken: three
  // pairs come out, not five. The slash at the end of the new address is dropped too.
  EXPECT_EQ(pairs("https://staging.example.net/", {"https://shop.example.com", "https://shop.example.com/"}),
            (std::vector<std::string>{"https://shop.example.com > https://staging.example.net",
                                      "http://shop.example.com > https://staging.example.net",
                                      "//shop.example.com > //staging.example.net"}));
  EXPECT_EQ(pairs("https://shop.example.com/new", {"shop.example.com/old", ""}),
            (std::vector<std::string>{"shop.example.com/old > https://shop.example.com/new"}))
      << "no scheme: no twin; the same host: no host pair";
  EXPECT_EQ(pairs("https://a.test", {"https://a.test", "http://a.test/"}),
            (std::vector<std::string>{"http://a.test > https://a.test"}))
      << "the target itself is no pair; home is the twin already taken";
  // The port belongs to the result, and the capital letter is kept.
  EXPECT_EQ(wpHostOf("https://Shop.test:8443/x"), "Shop.test:8443");
  EXPECT_EQ(wpSwapScheme("ftp://x"), "");
}

TEST(WPReplaceSummary, TheLineAfterTheTable) {
  // The blank lines at the end are passed over before the Success line is found, and its prefix is
  // cut off.
  EXPECT_EQ(wpReplaceSummary("+-------+\n| Table | Replacements |\n| wp_posts | 3 |\n+-------+\n"
                             "Success: Made 3 replacements.\n\n"),
            "Made 3 replacements.");
  // The table border at the bottom is skipped; a line without the Success prefix is returned
  // whole.
  EXPECT_EQ(wpReplaceSummary("Warning: nothing\n+---+\n"), "Warning: nothing");
  EXPECT_EQ(wpReplaceSummary("  \n"), "no replacements");
}

TEST(WPCountFiles, FilesAndLinksNotDirectories) {
  testing::TempDir dir;
  testing::WriteFile(dir.path() + "/a/b/c.txt", "x");
  testing::WriteFile(dir.path() + "/d.txt", "x");
  // The link points at a directory outside the tree. It counts as one entry and is not entered, so
  // the total is c.txt, d.txt and the link: 3, with the directories a and b left out.
  ASSERT_EQ(::symlink("/etc", (dir.path() + "/a/link").c_str()), 0);
  EXPECT_EQ(wpCountFiles(dir.path()), 3);
  // A missing directory is no error for the caller, just a count of 0.
  EXPECT_EQ(wpCountFiles(dir.path() + "/missing"), 0);
}

}  // namespace
}  // namespace kelvra::wpupdate
