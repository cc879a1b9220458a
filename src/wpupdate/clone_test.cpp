// The staging clone operation's own pieces: emptying the copy's directory
// without ever leaving the home, the plan of a dry run, where the copy goes,
// the texts, and forgetting a record.
#include "wpupdate/clone.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"
#include "wpupdate/clones.hpp"

namespace kelvra::wpupdate {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Serves as uid and gid alike, for the home and for the owner handed to the code under test, so a
// later stat can tell whether a new directory was given to that owner.
constexpr int kNobody = 65534;

// Members are initialised in the order they are declared: root comes first because paths::At needs
// the temporary root in place, and home comes before owner, whose initialiser reads it. Keep that
// order when adding members.
struct Home {
  testing::ScopedRoot root;
  std::string home = paths::At("/home/bob");
  wpTreeOwner owner{kNobody, kNobody, home, ""};
  Home() {
    // The directory has to exist before its ownership can be changed. Parents made on the way keep
    // the test process's own user; only the home itself is handed over.
    fs::create_directories(home);
    ::chown(home.c_str(), kNobody, kNobody);
  }
};

// Which copies lie inside their source, and which would overwrite it.
TEST(WPCopyNesting, ACopyInsideItsSourceIsFoundAndOneOverItsSourceRefused) {
  // The rows cover the spellings a plain prefix check gets wrong. Doubled and trailing slashes
  // still give "deep/er"; public_html_staging shares the text of its source but is a sibling, not
  // a child; and a source ending in "staging/.." is public_html itself, so copying onto
  // public_html is refused.
  struct Case {
    const char *src, *dst;
    const char* inner;  // the copy's path inside the source, "" for none
    bool refused;
  } cases[] = {
      {"/home/a/domains/x/public_html", "/home/a/domains/x/public_html/staging", "staging", false},
      {"/home/a/domains/x/public_html/", "/home/a/domains/x/public_html//deep/er/", "deep/er", false},
      {"/home/a/domains/x/public_html", "/home/a/domains/x/public_html_staging", "", false},
      {"/home/a/domains/x/public_html", "/home/a/domains/staging.x/public_html", "", false},
      {"/home/a/domains/x/public_html/blog", "/home/a/domains/x/public_html", "", true},
      {"/home/a/domains/x/public_html/a/b", "/home/a/domains/x/public_html", "", true},
      {"/home/a/domains/x/public_html", "/home/a/domains/x/public_html/", "", true},
      {"/home/a/domains/x/public_html/staging/..", "/home/a/domains/x/public_html", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " -> " + c.dst);
    // No value and an empty path both become "" here, so a row with "" states only that no path
    // inside the source was found.
    EXPECT_EQ(wpPathBelow(c.src, c.dst).value_or(""), c.inner);
    // This is the opposite direction to wpPathBelow: it fails when the source equals the
    // destination or lies below it. A copy inside its source passes, as the first two rows show.
    base::Error err = wpRefuseCopyOverSource(c.src, c.dst, "DST");
    EXPECT_EQ(static_cast<bool>(err), c.refused);
    // The message repeats the source exactly as it was passed, "/staging/.." included, and shows
    // the third argument in place of the destination's path.
    if (err) {
      EXPECT_EQ(err.Message(), std::string(c.src) + " lies inside DST, so a copy there would overwrite the site it is "
                                                    "copied from; make the copy in another directory or on another "
                                                    "subdomain");
    }
  }
}

TEST(WPEmptyInstallDir, EmptiesAllButWellKnownAndMakesAMissingOne) {
  Home h;
  const std::string dir = h.home + "/domains/staging.shop.test/public_html";
  // Neither the directory nor its parents under the home exist yet, so this call has to create
  // them. A base::Error is true when it holds a failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(wpEmptyInstallDir(h.owner, dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kNobody));

  // Lies in the same temporary root but beside the home, so the file in it survives only if the
  // link made below is unlinked rather than walked into.
  const std::string outside = paths::At("/srv/keep");
  fs::create_directories(outside);
  testing::WriteFile(outside + "/file", "kept");
  fs::create_directories(dir + "/.well-known/acme-challenge");
  fs::create_directories(dir + "/wp-content/plugins");
  testing::WriteFile(dir + "/index.php", "<?php");
  fs::create_directory_symlink(outside, dir + "/link");
  ASSERT_FALSE(wpEmptyInstallDir(h.owner, dir));
  // Directory iteration has no fixed order; comparing the whole list works because a single entry
  // is expected. A second survivor would need a sort first.
  Strings left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
  EXPECT_EQ(left, Strings{".well-known"});
  EXPECT_EQ(testing::ReadFile(outside + "/file"), "kept") << "a link in the directory is removed, never followed";
}

TEST(WPEmptyInstallDir, APublicHtmlLinkedOutOfTheHomeIsRefused) {
  Home h;
  const std::string outside = paths::At("/etc/precious");
  fs::create_directories(outside + "/sub");
  testing::WriteFile(outside + "/passwd", "root:x:0:0");
  // The parent is a real directory and public_html alone is a link, so the path looks as if it
  // were inside the home until the link is resolved.
  fs::create_directories(h.home + "/domains/staging.shop.test");
  fs::create_directory_symlink(outside, h.home + "/domains/staging.shop.test/public_html");
  // The link is first the last component and then one in the middle. The second form names a
  // "blog" that does not exist, so following the link would create it under the outside directory,
  // which the last check of the loop would notice.
  for (const std::string rel : {"public_html", "public_html/blog"}) {
    base::Error err = wpEmptyInstallDir(h.owner, h.home + "/domains/staging.shop.test/" + rel);
    EXPECT_TRUE(err) << rel;
    EXPECT_EQ(testing::ReadFile(outside + "/passwd"), "root:x:0:0") << rel;
    EXPECT_TRUE(fs::exists(outside + "/sub")) << rel;
    EXPECT_FALSE(fs::exists(outside + "/blog")) << rel;
  }
  // A directory outside the home is never reached at all.
  EXPECT_TRUE(wpEmptyInstallDir(h.owner, outside));
  // The error alone would not show this, since a failure could also come after some entries had
  // been removed.
  EXPECT_TRUE(fs::exists(outside + "/sub"));
}

TEST(WPInstallDir, TheExistingDocrootOrTheNewOnesWithThePath) {
  EXPECT_EQ(wpInstallDir("bob", "staging.shop.test", nullptr, ""), "/home/bob/domains/staging.shop.test/public_html");
  state::Domain d;
  d.Name = "staging.shop.test";
  d.Account = "bob";
  // Deliberately not the usual domains/<name>/public_html, so a path rebuilt from the account and
  // the name would fail the check below.
  d.DocrootPath = "/home/bob/sites/staging";
  EXPECT_EQ(wpInstallDir("bob", "staging.shop.test", &d, "blog"), "/home/bob/sites/staging/blog");
}

TEST(WPClonePlan, DomainLineRestorePointAndProtection) {
  wp::WPRecord src{.ID = "shop.test", .Domain = "shop.test", .Account = "bob"};
  wpSiteFacts facts{.Dir = "/home/bob/domains/shop.test/public_html",
                    .DBName = "bob_wp",
                    .SiteURL = "https://shop.test",
                    .Tables = {"wp_options", "wp_posts"}};
  WPCloneParams p{.Site = "shop.test", .To = "Staging.Shop.test"};
  // The input points at src, facts and p instead of holding them, so they must outlive it. That is
  // also why setting p.Protect further down changes the second plan without building the input
  // again.
  wpClonePlanInput in{.source = &src,
                      .target = "staging.shop.test",
                      .targetURL = "https://staging.shop.test",
                      .installDir = "/home/bob/domains/staging.shop.test/public_html",
                      .facts = &facts,
                      .params = &p};
  Strings fresh = wpClonePlan(in);
  // Asserted, not just expected: the checks below index the plan, and a shorter one would be read
  // past its end.
  ASSERT_EQ(fresh.size(), 10u);
  EXPECT_EQ(fresh[0],
            "create the domain staging.shop.test for account bob (vhost, DNS record in the parent zone, certificate)");
  EXPECT_EQ(fresh[1], "create a database and login for the copy (bob_wpN)");
  EXPECT_EQ(fresh[2],
            "copy /home/bob/domains/shop.test/public_html to /home/bob/domains/staging.shop.test/public_html, without "
            "wp-content/cache, wp-content/upgrade, wp-content/upgrade-temp-backup, wp-content/backups, "
            "wp-content/object-cache.php, wp-content/advanced-cache.php, wp-content/debug.log, .maintenance");
  EXPECT_EQ(fresh[5], "wp search-replace https://shop.test → https://staging.shop.test --all-tables "
                      "--skip-columns=guid (dry run first)");
  EXPECT_EQ(fresh[9], "attach the copy to the registry as a staging site and record the clone, with a drift "
                       "baseline of 2 table(s) in bob_wp");

  // The domain line changes its wording, while the restore point and the protection add one line
  // each: 10 + 2 = 12.
  in.domainExists = in.wordpressThere = true;
  p.Protect = "on";
  Strings again = wpClonePlan(in);
  ASSERT_EQ(again.size(), 12u);
  EXPECT_EQ(again[0], "the domain staging.shop.test already exists; it would be reused");
  EXPECT_EQ(again[1], "take a full restore point of the copy already at "
                      "/home/bob/domains/staging.shop.test/public_html, then replace it");
  EXPECT_EQ(again[11], "put the copy behind HTTP basic authentication and show the password once");
}

TEST(WPCloneTexts, ResultListAndForget) {
  // The wp-cron field is left unset, which is why the text below says "wp-cron no" beside two
  // "yes". Snapshot supplies the restore point in the "replaced" line, and each warning ends up
  // behind a "!".
  WPCloneResult r{.Source = "shop.test", .Target = "staging.shop.test", .TargetURL = "http://staging.shop.test",
                  .Database = "bob_wp2", .CopyMode = "copy", .Files = 12,
                  .Replacements = {"https://shop.test → http://staging.shop.test: 4 replacements"},
                  .Salts = true, .NoIndex = true, .Snapshot = "snap-1", .Status = 200,
                  .Warnings = {"no certificate"}};
  EXPECT_EQ(r.Text(), "[kelvra] http://staging.shop.test is now a staging copy of shop.test\n"
                      "  files      12 copied (copy)\n"
                      "  database   bob_wp2\n"
                      "  urls       https://shop.test → http://staging.shop.test: 4 replacements\n"
                      "  staging    salts yes · noindex yes · wp-cron no\n"
                      "  replaced   the previous copy, restore point snap-1\n"
                      "  http       http://staging.shop.test answers 200\n"
                      "  ! no certificate\n"
                      "  push changes back with: kelvctl wp push staging.shop.test --dry-run on");
  // With DryRun set, the plan's lines stand in for the result lines, each indented by two spaces
  // and with no newline after the last.
  WPCloneResult dry{.Source = "shop.test", .Target = "staging.shop.test", .DryRun = true, .Plan = {"a", "b"}};
  EXPECT_EQ(dry.Text(), "[kelvra] clone of shop.test to staging.shop.test (dry run — nothing was changed)\n  a\n  b");
  EXPECT_EQ(WPCloneList{}.Text(),
            "WORDPRESS CLONES\n  (none — `kelvctl wp clone <site> --to staging.<site>` makes one)");
  EXPECT_EQ((WPCloneForgetResult{.Target = "x.test"}).Text(), "[kelvra] x.test is not recorded as a clone; nothing to do");
}

TEST(WPCloneForget, RemovesOnlyTheRecord) {
  testing::ScopedRoot root;
  WPClone c{.Source = "shop.test", .Target = "staging.shop.test", .Account = "bob"};
  ASSERT_FALSE(SaveWPClone(c));
  opreg::Ctx ctx;
  // Padding and capitals must still reach the record saved above, and the result reports the
  // cleaned name, not the one typed.
  auto gone = wpCloneForgetOp(ctx, {.Target = "  Staging.Shop.TEST "});
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(gone->Target, "staging.shop.test");
  EXPECT_TRUE(gone->Forgot);
  // Forgetting an unrecorded copy succeeds with Forgot false, so repeating the operation is no
  // error.
  auto again = wpCloneForgetOp(ctx, {.Target = "staging.shop.test"});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Forgot);
  opreg::Ctx list;
  EXPECT_TRUE(wpCloneListOp(list, {})->empty());
}

}  // namespace
}  // namespace kelvra::wpupdate
