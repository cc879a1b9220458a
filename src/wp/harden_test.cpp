// The hardening catalogue, the block bodies, the table-prefix statement,
// the permission walk on a tree with planted links and other owners' files,
// the text renderings and the operations' refusals before a site is opened.
#include "wp/harden.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testsupport/testsupport.hpp"
#include "wp/failure_testing.hpp"
#include "wp/hardenops.hpp"

namespace kelvra::wp {
namespace {

// Pins the catalogue row by row, because its order is also the order in which a set is applied and
// a list is printed. Adding or moving a measure means changing this table as well.
TEST(WPHardenSpecs, CatalogueInOrder) {
  struct Row {
    const char *id, *title, *cls;
    bool reversible, snapshot;
  } want[] = {
      {"permissions", "File and directory permissions", "critical", false, false},
      {"dir-browsing", "Block directory browsing", "critical", true, false},
      {"wp-config", "Block access to wp-config.php", "critical", true, false},
      {"cache-php", "No PHP execution in the cache directories", "critical", true, false},
      {"sensitive-files", "Block readme, licence and leftover files", "critical", true, false},
      {"admin-user", "No administrator called \"admin\"", "critical", false, true},
      {"xmlrpc", "Block xmlrpc.php", "recommended", true, false},
      {"php-in-includes", "No PHP execution in wp-includes", "recommended", true, false},
      {"php-in-uploads", "No PHP execution in wp-content/uploads", "recommended", true, false},
      {"script-concat", "Disable admin script concatenation", "recommended", true, false},
      {"file-edit", "Disable the built-in theme and plugin editor", "recommended", true, false},
      {"bot-protection", "Turn away scanners and aggressive crawlers", "recommended", true, false},
      {"htaccess-files", "Block access to .htaccess and .htpasswd", "recommended", true, false},
      {"author-enumeration", "Block ?author=N user enumeration", "recommended", true, false},
      {"salts", "Regenerate the authentication salts", "recommended", false, true},
      {"table-prefix", "Randomise the database table prefix", "recommended", false, true},
  };
  const std::vector<wpHardenSpec> specs = wpHardenSpecs();
  // Fatal on purpose: the loop below indexes want by the position in specs, so a longer catalogue
  // would read past the table's end.
  ASSERT_EQ(specs.size(), std::size(want));
  int blocks = 0;
  for (size_t i = 0; i < specs.size(); i++) {
    const wpHardenSpec& s = specs[i];
    EXPECT_EQ(s.ID, want[i].id);
    EXPECT_EQ(s.Title, want[i].title) << s.ID;
    EXPECT_EQ(s.Class, want[i].cls) << s.ID;
    EXPECT_EQ(s.Reversible, want[i].reversible) << s.ID;
    // The flag and the function must agree, since a revert is refused when either is missing.
    EXPECT_EQ(s.Reversible, bool(s.revert)) << s.ID;
    EXPECT_EQ(s.Snapshot, want[i].snapshot) << s.ID;
    // Calling an empty std::function throws, and the operations call both of these without testing
    // them first.
    EXPECT_TRUE(s.apply && s.detect) << s.ID;
    EXPECT_FALSE(s.Why.empty()) << s.ID;
    // Adds one for each id with a block body. Twelve of the measures are reversible; script-concat
    // and file-edit are taken back without a block, which leaves the ten expected below.
    blocks += !wpHardenBlockOf(s.ID).body.empty();
  }
  EXPECT_EQ(blocks, 10);
  EXPECT_EQ(wpCriticalIDs(), (std::vector<std::string>{"permissions", "dir-browsing", "wp-config", "cache-php",
                                                       "sensitive-files", "admin-user"}));
  // Index 14 is the salts row counted from zero. The 57 characters include the space after the
  // full stop, so only the opening sentence of the text is pinned.
  EXPECT_EQ(specs[14].Why.substr(0, 57), "The eight salts in wp-config.php key every login cookie. ");
}

TEST(WPHardenSpecs, BlockBodiesAsSections) {
  EXPECT_EQ(wpHardenBlockOf("php-in-includes").dir, "wp-includes");
  // Apache merges matching Files and FilesMatch sections in the order they appear, so the two
  // grants have to follow the denial. A request for wp-tinymce.php matches the .php pattern first
  // and is denied, then the later section grants it again.
  EXPECT_EQ(wpHardenBlockOf("php-in-includes").body,
            "<FilesMatch \"(?i)\\.(php|phtml|php3|php4|php5|php7|php8|phps|pht)$\">\n    Require all denied\n"
            "</FilesMatch>\n<Files \"wp-tinymce.php\">\n    Require all granted\n</Files>\n<Files \"ms-files.php\">\n"
            "    Require all granted\n</Files>\n");
  // Both conditions must hold for the 403. The query strings author=1 and p=2&author=1 match,
  // while author=jane and xauthor=1 do not, and a URI containing wp-admin is let through so that
  // the dashboard's own author filters keep working.
  EXPECT_EQ(wpHardenBlockOf("author-enumeration").body,
            "<IfModule mod_rewrite.c>\n    RewriteEngine On\n    RewriteCond %{QUERY_STRING} (^|&)author=[0-9]\n"
            "    RewriteCond %{REQUEST_URI} !wp-admin\n    RewriteRule ^ - [F,L]\n</IfModule>\n");
  EXPECT_EQ(wpHardenBlockOf("cache-php").dir, "wp-content/cache");
  EXPECT_EQ(wpHardenBlockOf("php-in-uploads").dir, "wp-content/uploads");
  EXPECT_EQ(wpHardenBlockOf("dir-browsing").body, "Options -Indexes\n");
  // An id without a block gives an empty body and no error, which is how callers tell the
  // .htaccess measures from the others.
  EXPECT_EQ(wpHardenBlockOf("salts").body, "");
}

TEST(WPHardenTablePrefix, RenamesOnlyTheOldPrefixQuoted) {
  // Of the six lines three qualify. The spaces around wp_users are trimmed and the blank line is
  // passed over; other_wp_t holds the prefix but does not start with it, and wpx_meta differs from
  // wp_ at the third character. Only the leading prefix is replaced, so wp_options becomes
  // wpab12cd_options.
  auto [sql, n] = wpRenameStatement("wp_options\n  wp_users \nother_wp_t\n\nwpx_meta\nwp_we`ird\n", "wp_", "wpab12cd_");
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(sql, "RENAME TABLE `wp_options` TO `wpab12cd_options`, `wp_users` TO `wpab12cd_users`, `wp_we``ird` TO "
                 "`wpab12cd_we``ird`");
  EXPECT_EQ(wpRenameStatement("other\n", "wp_", "wpx_").second, 0u);
  // Each inner backtick is doubled and one is added at either end: the two after b become four,
  // and the closing one makes five.
  EXPECT_EQ(wpQuoteIdent("a`b``"), "`a``b`````");
}

TEST(WPHardenPermissions, WalkFollowsNoLinkAndLeavesOthersFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the tree to the account";
  testing::TempDir tmp;
  // chown takes any number, so no account with this id has to exist on the machine running the
  // test.
  const int uid = 4321;
  const std::string home = tmp.path() + "/home/site", site = home + "/public_html";
  std::filesystem::create_directories(site + "/wp-content/private");
  auto file = [&](const std::string& p, mode_t mode, int owner) {
    testing::WriteFile(p, "x\n");
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
  };
  // Lies outside the site and is reached only through the link made below. Its 0600 is neither of
  // the modes the walk gives to ordinary entries, so a followed link would show.
  file(tmp.path() + "/rootfile", 0600, 0);
  file(site + "/index.php", 0664, uid);
  file(site + "/wp-config.php", 0644, uid);
  // Starts at the very mode the site's own wp-config.php should end with, so the later 0644 proves
  // that the location counts and not just the file name.
  file(site + "/wp-content/wp-config.php", 0600, uid);
  file(site + "/wp-content/other", 0666, 4999);
  ASSERT_EQ(::symlink((tmp.path() + "/rootfile").c_str(), (site + "/link").c_str()), 0);
  // The test runs as root and so created these directories as root's. Unless they are handed over,
  // the walk would leave them alone as another owner's, and the 0755 checks would fail.
  for (const std::string& d : {site, site + "/wp-content", site + "/wp-content/private"}) {
    ASSERT_EQ(::chown(d.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
  }
  // False but known: wp-config.php is there to be judged and still has 0644, and the site's
  // directory has 0700.
  EXPECT_EQ(wpDetectPermissions(home, site), (std::pair{false, true}));
  EXPECT_TRUE(wpFixPermissions(home, site, uid));
  // Uses lstat so that a link reports its own mode and not its target's; the mask drops the file
  // type and keeps the permission bits.
  auto mode = [](const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(site), 0755u);
  EXPECT_EQ(mode(site + "/wp-content/private"), 0755u);
  EXPECT_EQ(mode(site + "/index.php"), 0644u);
  EXPECT_EQ(mode(site + "/wp-config.php"), 0600u);
  EXPECT_EQ(mode(site + "/wp-content/wp-config.php"), 0644u) << "only the site's own wp-config.php is 0600";
  EXPECT_EQ(mode(site + "/wp-content/other"), 0666u) << "another owner's file is left alone";
  EXPECT_EQ(mode(tmp.path() + "/rootfile"), 0600u) << "the link's target is untouched";
  EXPECT_EQ(mode(site + "/link"), 0777u);
  // In place even though wp-content/other still has 0666: a file the walk must leave alone does
  // not keep the measure from counting as applied.
  EXPECT_EQ(wpDetectPermissions(home, site), (std::pair{true, true}));
  // A second walk has to report no change, as the returned value ends up as Changed and decides
  // between "applied" and "already in place".
  EXPECT_FALSE(wpFixPermissions(home, site, uid)) << "nothing left to change";

  // The site's directory itself a link: nothing is walked, nothing known.
  ASSERT_EQ(::symlink(site.c_str(), (home + "/linked").c_str()), 0);
  // Gives the walk something it would correct, so that the unchanged 0666 below shows that it
  // never went through the link.
  ASSERT_EQ(::chmod((site + "/index.php").c_str(), 0666), 0);
  EXPECT_FALSE(wpFixPermissions(home, home + "/linked", uid));
  EXPECT_EQ(mode(site + "/index.php"), 0666u);
  EXPECT_EQ(wpDetectPermissions(home, home + "/linked"), (std::pair{false, false}));
  ::unlink((site + "/wp-config.php").c_str());
  // index.php still has 0666 here and the answer is true all the same, so detection does not look
  // at every file; with wp-config.php gone, the 0755 of the site's directory settles it.
  EXPECT_EQ(wpDetectPermissions(home, site), (std::pair{true, true})) << "without wp-config.php the directory decides";
}

TEST(WPHardenTexts, ListAndResults) {
  // The totals are set by hand and printed as they stand, not counted from Measures, which is why
  // three rows can go with 1/6 and 0/10.
  WPHardenList list{.Site = "shop.example", .Critical = 6, .CriticalApplied = 1, .Recommended = 10};
  // One row for each mark: known and applied, known and not applied, and not known. The last two
  // rows also differ in Reversible, which controls the suffix.
  list.Measures = {{.ID = "permissions", .Title = "File and directory permissions", .Class = "critical",
                    .Applied = true, .Known = true},
                   {.ID = "xmlrpc", .Title = "Block xmlrpc.php", .Class = "recommended", .Reversible = true,
                    .Known = true},
                   {.ID = "salts", .Title = "Regenerate the authentication salts", .Class = "recommended"}};
  EXPECT_EQ(list.Text(),
            "HARDENING shop.example\n"
            "  critical 1/6 applied · recommended 0/10 applied\n\n"
            "  [x] permissions          critical     File and directory permissions  (irreversible)\n"
            "  [ ] xmlrpc               recommended  Block xmlrpc.php\n"
            "  [?] salts                recommended  Regenerate the authentication salts  (irreversible)");
  // The four changes take one branch of the rendering each: changed, unchanged, skipped and
  // failed.
  WPHardenResult applied{.Site = "shop.example", .Snapshot = "shop.example-20261216T231000Z-abc123"};
  applied.Changes = {{.ID = "permissions", .Applied = true, .Changed = true},
                     {.ID = "dir-browsing", .Applied = true},
                     {.ID = "admin-user", .Skipped = "dry run"},
                     {.ID = "table-prefix", .Error = "wp db query: failed"}};
  EXPECT_EQ(applied.Text(), "[kelvra] hardening shop.example\n"
                            "  restore point: shop.example-20261216T231000Z-abc123\n"
                            "  ok permissions          applied\n"
                            "  =  dir-browsing         already in place\n"
                            "  -  admin-user           skipped: dry run\n"
                            "  !  table-prefix         wp db query: failed");
  // The same two outcomes read differently once reverted is set, and DryRun alters only the
  // heading.
  WPHardenResult reverted{.Site = "shop.example", .DryRun = true, .reverted = true};
  reverted.Changes = {{.ID = "xmlrpc", .Changed = true}, {.ID = "wp-config"}};
  EXPECT_EQ(reverted.Text(), "[kelvra] hardening (dry run) shop.example\n"
                             "  ok xmlrpc               taken back\n"
                             "  =  wp-config            was not in place");
}

TEST(WPHardenOps, RefusedBeforeTheSiteIsOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "the operations require root";
  testing::ScopedRoot root;
  opreg::Ctx ctx;
  auto apply = [&](WPHardenApplyParams p) {
    auto r = wpHardenApply(ctx, p);
    return r ? std::string("ok") : failure(r.error());
  };
  const std::string exactlyOne =
      "invalid_parameter/measure: name exactly one of --measure <id> or --set critical|recommended|all; `kelvctl wp "
      "harden shop.example` lists the measures";
  // Neither a measure nor a set is given. The site in the message is already trimmed and in lower
  // case, so the suggested command can be used as printed.
  EXPECT_EQ(apply({.Site = " Shop.Example "}), exactlyOne);
  EXPECT_EQ(apply({.Site = "shop.example", .Measure = "xmlrpc", .Set = "all"}), exactlyOne);
  // Ids are compared with their case, so the upper-case form is unknown although xmlrpc exists.
  EXPECT_EQ(apply({.Site = "shop.example", .Measure = "XMLRPC"}),
            "invalid_parameter/measure: \"XMLRPC\" is not a hardening measure; `kelvctl wp harden shop.example` lists "
            "them");
  // A valid set passes the checks on the selection, so the blank site is what gets refused.
  EXPECT_EQ(apply({.Site = " ", .Set = "critical"}), "parameter_required/site: site is required");
  // The spaces around the id are trimmed before the lookup, so this finds the measure and is
  // refused for being irreversible, not for being unknown.
  auto salts = wpHardenRevert(ctx, {.Site = "shop.example", .Measure = " salts "});
  ASSERT_FALSE(salts);
  EXPECT_EQ(failure(salts.error()), "conflict/measure: salts cannot be taken back: " + wpHardenSpecs()[14].Why);
  auto unknown = wpHardenRevert(ctx, {.Site = "shop.example", .Measure = "nope "});
  ASSERT_FALSE(unknown);
  // The message quotes the measure as it was typed, trailing space included, although the lookup
  // used the trimmed form.
  EXPECT_EQ(failure(unknown.error()),
            "invalid_parameter/measure: \"nope \" is not a hardening measure; `kelvctl wp harden shop.example` lists "
            "them");
  auto missing = wpHardenList(ctx, {.Site = "gone.example"});
  ASSERT_FALSE(missing);
  // Compares only the code and the slash after it, ten characters, and leaves the wording free.
  EXPECT_EQ(failure(missing.error()).substr(0, 10), "not_found/");
}

}  // namespace
}  // namespace kelvra::wp
