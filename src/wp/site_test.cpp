// The install-target checks, names and limits of new databases, plugin
// lists, and the PHP chosen to run WP-CLI.
#include "wp/site.hpp"

#include <gtest/gtest.h>

#include "wp/failure_testing.hpp"
#include <sys/stat.h>

#include <cstdlib>

#include "account/pages.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"
#include "wp/runner.hpp"

namespace kelvra::wp {
namespace {

// Results and refusals are compared as one string: failure() puts the code, the parameter and the
// message together, so the table needs a single expected column.
TEST(WPSubdir, PlainDirectoryNamesOnly) {
  const std::string bad = "invalid_parameter/path: path must be one or more plain directory names below the document "
                          "root, got ";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  / ", ""},
      {"/blog/", "blog"},
      {" shop/en ", "shop/en"},
      {"My_Site-2.0", "My_Site-2.0"},
      {"a//b", bad + "\"a//b\""},
      {"a/./b", bad + "\"a/./b\""},
      {"..", bad + "\"..\""},
      {"-x", bad + "\"-x\""},
      {".hidden", bad + "\".hidden\""},
      {"a b", bad + "\"a b\""},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), bad + "\"" + std::string(65, 'a') + "\""},
  };
  // The last two rows sit on either side of the length limit: 64 characters pass and 65 do not.
  // "a//b" shows that an inner empty part is refused, while the outer slashes of "/blog/" are just
  // trimmed.
  for (const Case& c : cases) {
    auto r = wpSubdir(c.in);
    EXPECT_EQ(r ? *r : failure(r.error()), c.want) << c.in;
  }
}

// The first row mixes it all: "Akismet" is lowered, "bad slug" and "-dash" are dropped, and the
// second akismet stays because duplicates are not merged. The last row has the longest slug, 63
// characters, next to one of 64 that is too long.
TEST(WPPluginList, SlugsOrDefaults) {
  using V = std::vector<std::string>;
  struct Case {
    std::string list;
    V defaults, want;
  } cases[] = {
      {" Akismet , wordfence,bad slug,-dash,akismet ", {"x"}, {"akismet", "wordfence", "akismet"}},
      {"", {}, {}},
      {"  ", {"classic-editor"}, {"classic-editor"}},
      {std::string(63, 'p') + "," + std::string(64, 'q'), {}, {std::string(63, 'p')}},
  };
  for (const Case& c : cases) EXPECT_EQ(wpPluginList(c.list, c.defaults), c.want) << c.list;
}

// A list that names something and no slug is refused, never read as empty.
TEST(WPPluginList, AListWithoutASlugIsRefusedNamingTheBadParts) {
  // " , ," is taken because it has neither valid nor bad parts, just like the empty list. "Bad
  // Slug,akismet" is taken because one slug is valid. The refused rows quote their parts as typed,
  // capitals included.
  struct Case {
    std::string list, want;  // want: "" when the list is taken
  } cases[] = {
      {"", ""},
      {" , ,", ""},
      {"Bad Slug,-x", R"(invalid_parameter/plugins: --plugins names no plugin slug (lower-case letters, digits and )"
                      R"(dashes): "Bad Slug", "-x")"},
      {"bad_slug!", R"(invalid_parameter/plugins: --plugins names no plugin slug (lower-case letters, digits and )"
                    R"(dashes): "bad_slug!")"},
      {std::string(64, 'q'), "invalid_parameter/plugins: --plugins names no plugin slug (lower-case letters, digits "
                             "and dashes): \"" + std::string(64, 'q') + "\""},
      {"Bad Slug,akismet", ""},
  };
  for (const Case& c : cases) {
    base::Error err = wpRefusePluginList(c.list);
    EXPECT_EQ(err ? failure(err) : "", c.want) << c.list;
  }
  // Shows why an install has to ask wpRefusePluginList as well: wpPluginList alone turns the same
  // refused list into the defaults.
  EXPECT_EQ(wpPluginList("Bad Slug,-x", {"akismet"}), std::vector<std::string>{"akismet"})
      << "the list the refusal guards: it would have read as empty";
}

TEST(AppDB, HintsAndLimits) {
  EXPECT_EQ(appDBHint("My-Blog.Site"), "myblogsite");
  EXPECT_EQ(appDBHint("--!"), "app");
  EXPECT_EQ(appDBHint(""), "app");
  // Of 26 usable letters the first 16 stay, up to "p".
  EXPECT_EQ(appDBHint("abcdefghijklmnopqrstuvwxyz"), "abcdefghijklmnop");
  // The capital umlaut is two bytes in UTF-8, both outside the ASCII ranges, so both are dropped.
  EXPECT_EQ(appDBHint("Äb1"), "b1") << "only ASCII letters and digits stay";

  // The rows cover a limit set only by the account, one set only by the node, and none at all. In
  // the first, the account's 20 connections win over 50, while its 0 queries give way to the
  // node's 1000.
  struct Case {
    int64_t accConns, accQueries, nodeConns, nodeQueries, wantConns, wantQueries;
  } cases[] = {{20, 0, 50, 1000, 20, 1000}, {0, 5, 50, 0, 50, 5}, {0, 0, 0, 0, 0, 0}};
  for (const Case& c : cases) {
    state::Account acc;
    acc.Limits.DBMaxUserConnections = c.accConns;
    acc.Limits.DBMaxQueriesPerHour = c.accQueries;
    state::NodeState node;
    node.Database.Limits = {c.nodeConns, c.nodeQueries};
    EXPECT_EQ(appDBLimits(acc, node), std::make_pair(c.wantConns, c.wantQueries));
  }
}

// The directories build on each other: /srv/a is filled near the start and used again at the end,
// where its placeholder is removed.
TEST(WPRefuseNonEmpty, OnlyTheNodesOwnLeftovers) {
  testing::ScopedRoot root;
  auto placeholder = account::PlaceholderFor(nullptr, {});
  ASSERT_TRUE(placeholder) << placeholder.error().Message();
  // A directory that does not exist passes, as the install has nothing there to overwrite.
  EXPECT_FALSE(wpRefuseNonEmpty("/srv/missing"));

  // Both permitted leftovers are present at once, so neither exception may depend on the other
  // being absent.
  testing::WriteFile(paths::At("/srv/a/index.html"), *placeholder);
  ::mkdir(paths::At("/srv/a/.well-known").c_str(), 0755);
  EXPECT_FALSE(wpRefuseNonEmpty("/srv/a"));
  EXPECT_TRUE(isOurPlaceholder("/srv/a/index.html"));

  // Here the name is right but the kind is wrong: a plain file is not the directory that is let
  // through.
  testing::WriteFile(paths::At("/srv/b/.well-known"), "a file");
  EXPECT_EQ(failure(wpRefuseNonEmpty("/srv/b")),
            "docroot_not_empty/domain: /srv/b is not empty (.well-known) — WordPress is only installed into an empty "
            "document root. Move or delete what is there first; this operation will not overwrite it.");

  // Six files are written out of order and four are named, in alphabetical order, so the test also
  // relies on the listing being sorted.
  for (std::string n : {"f", "a", "e", "c", "b", "d"}) testing::WriteFile(paths::At("/srv/c/" + n), "x");
  EXPECT_NE(failure(wpRefuseNonEmpty("/srv/c")).find("/srv/c is not empty (a, b, c, d) —"), std::string::npos);

  // An edited page is the customer's: it blocks the install and stays.
  testing::WriteFile(paths::At("/srv/d/index.html"), *placeholder + "<!-- mine -->");
  EXPECT_NE(failure(wpRefuseNonEmpty("/srv/d")).find("(index.html)"), std::string::npos);
  std::vector<std::string> log;
  opreg::Ctx ctx;
  ctx.Log = [&](const std::string& l) { log.push_back(l); };
  wpDropOurPlaceholder(ctx, "/srv/d");
  // No log line at all: a page that is not the node's own is passed over in silence, not reported
  // as a failed removal.
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(testing::ReadFile(paths::At("/srv/d/index.html")).empty());
  wpDropOurPlaceholder(ctx, "/srv/a");
  EXPECT_EQ(log, std::vector<std::string>{"removed the placeholder index.html so the site serves WordPress"});
  // The removed file is recognised by reading back as empty, the counterpart of the non-empty read
  // for /srv/d above.
  EXPECT_TRUE(testing::ReadFile(paths::At("/srv/a/index.html")).empty());
}

// WP-CLI's PHP over fake /opt/kelvra/php trees: the site's own series, the
// newest usable one with a warning, the system PHP, or none.
TEST(WPPHPChoice, OwnNewestSystemOrNone) {
  // The node gains PHP builds step by step and each expectation holds only for the state reached
  // by then, so the order of the steps matters.
  testing::ScopedRoot root;
  testing::TempDir bin;
  const char* oldPath = std::getenv("PATH");
  // Kept as a copy, since PATH is overwritten next and has to be put back at the end of the test.
  const std::string savedPath = oldPath ? oldPath : "";
  ::setenv("PATH", bin.path().c_str(), 1);
  // Each tree gets an FPM binary, while the command line one is optional; this allows a series
  // that can serve sites but cannot run WP-CLI.
  auto build = [](const std::string& xy, bool cli) {
    testing::WriteFile(paths::At("/opt/kelvra/php/" + xy + "/sbin/php-fpm"), "");
    if (cli) {
      testing::WriteFile(paths::At("/opt/kelvra/php/" + xy + "/bin/php"), "#!/bin/sh\n");
      ::chmod(paths::At("/opt/kelvra/php/" + xy + "/bin/php").c_str(), 0755);
    }
  };
  // Flattens the choice to "binary version series | warning", or to the failure's text, so each
  // case is one comparison.
  auto choose = [](const std::string& series) {
    state::Domain d;
    d.PHP = series;
    auto r = wpPHP(d);
    if (!r) return failure(r.error());
    return r->php.bin + " " + r->php.dot + " " + r->php.xy + " | " + r->warning;
  };
  EXPECT_EQ(choose("84"), "php_not_installed/: this node has no PHP installed (kelvctl php add 84)");
  build("73", true);
  // The site's own series is installed, yet 7.3 is below the 7.4 that the message asks for, so it
  // does not count.
  EXPECT_EQ(choose("73"), "php_not_installed/: no PHP 7.4 or newer is installed on this node (kelvctl php add 84)");
  testing::WriteFile(bin.path() + "/php", "#!/bin/sh\n");
  ::chmod((bin.path() + "/php").c_str(), 0755);
  // The system PHP has no series, which leaves the third field empty and explains the two blanks
  // before the bar.
  EXPECT_EQ(choose("73"), "php system  | WordPress was installed with the node's system PHP because no Kelvra PHP "
                          "build new enough for WP-CLI is present");
  // Several usable series are added, so that "newest" has to be chosen: 8.4 must win over 8.1 and
  // 8.3, and over 8.5, which lacks the command line binary.
  build("81", true);
  build("83", true);
  build("84", true);
  build("85", false);
  const std::string php = paths::At("/opt/kelvra/php/");
  // The site's own series is usable, so nothing follows the bar: a warning appears only when
  // another PHP steps in.
  EXPECT_EQ(choose("84"), php + "84/bin/php 8.4 84 | ");
  EXPECT_EQ(choose("73"), php + "84/bin/php 8.4 84 | the site runs PHP 7.3, which is older than WP-CLI supports; "
                                "WordPress was installed with PHP 8.4 — move the site to 8.4 before using it");
  // "84/bin/php 8.4 84 |" is 19 characters long, so the comparison stops at the bar and leaves the
  // wording of the warning open.
  EXPECT_EQ(choose("85").substr(0, php.size() + 19), php + "84/bin/php 8.4 84 |") << "8.5 has no CLI binary";
  ::setenv("PATH", savedPath.c_str(), 1);
}

}  // namespace
}  // namespace kelvra::wp
