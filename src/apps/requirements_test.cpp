// Application requirements in a temporary root: fake PHP builds under
// /opt/kelvra/php (a shell script prints the module list and counts its
// runs), the fixture recipe, the mirror's release through its test
// override, and the account's quota from stand-ins for quotaon and repquota
// on PATH (the kernel here serves no quotas).
#include "apps/requirements.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "appengine/stage.hpp"
#include "apps/fixture_testing.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/node.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::apps {
namespace {

namespace fs = std::filesystem;
using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

// A recipe that also limits its placement, which the measurement discovers through a dynamic_cast.
// It accepts the document root and refuses every subdirectory.
class PlacedFixture : public testing::FixtureRecipe, public appPlacementLimiter {
 public:
  using FixtureRecipe::FixtureRecipe;
  std::string placementRefusal(std::string_view path) const override {
    return path.empty() ? "" : "phpBB must sit at the root of a website";
  }
};

// Each test gets its own object and so its own root, saved node and account. The module cache and
// the mirror override belong to the process and outlive a test, so they have to be reset by hand.
class AppRequirements : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests share series 83 under different roots and run well within an entry's 30 seconds.
    // Without this, a test could be answered with the module list of an earlier test's build.
    appForgetPHPModulesForTesting();
    state::NodeState node;
    node.Hostname = "node1.host.test";
    node.Webserver = "nginx";
    // A fatal failure in SetUp keeps the test body from running, so no test works on a half-saved
    // node or account.
    ASSERT_TRUE(node.Save());
    state::Account acc;
    acc.Username = "bob";
    ASSERT_TRUE(acc.Save());
    site_.Name = "shop.test";
    site_.Account = "bob";
    site_.PHP = "83";
    // The lambda reads files_ when it is called, so a test can change the release's file count
    // between two checks. An empty version stands for the newest, 3.3.11, and any version but that
    // one is refused as not found.
    appengine::appSetMirrorOverrideForTesting(
        {.SelectRelease = [this](std::string_view, std::string_view v) -> base::Result<appengine::AppRelease> {
          if (!v.empty() && v != "3.3.11") return base::Fail(opreg::Fail("not_found", "version", "no such release"));
          return appengine::AppRelease{.Version = "3.3.11", .Files = files_};
        }});
  }
  void TearDown() override {
    // The override holds a pointer to this fixture, so it must be gone before the object is
    // destroyed.
    appengine::appSetMirrorOverrideForTesting({});
    appForgetPHPModulesForTesting();
  }
  // A PHP build the registry lists, whose CLI prints these modules.
  void addPHP(const std::string& series, bool cli = true) {
    // The empty php-fpm file makes the series count as installed. Passing false for cli stops here
    // and leaves the build without bin/php.
    WriteFile(paths::At("/opt/kelvra/php/" + series + "/sbin/php-fpm"), "");
    if (!cli) return;
    const std::string bin = paths::At("/opt/kelvra/php/" + series + "/bin/php");
    fs::create_directories(paths::At("/tmp"));
    // Each run appends a line to the runs file, which lets a test count the runs. The output has
    // two section headings, a blank line, a mixed-case name and a padded one, so the parser meets
    // each form it has to handle.
    WriteFile(bin, "#!/bin/sh\necho run >> " + runs() + "\nprintf '[PHP Modules]\\nCore\\nmbstring\\n  PDO  \\n\\n[Zend Modules]\\n'\n");
    fs::permissions(bin, fs::perms::owner_all);
  }
  std::string runs() const { return paths::At("/tmp/php-runs"); }
  AppRecipeMeta meta(std::string min, std::string max) const {
    return testing::FixtureRecipe::Complete({.Slug = "phpbb", .Name = "phpBB", .MinPHP = min, .MaxPHP = max});
  }

  kelvra::testing::ScopedRoot root_;
  state::Domain site_;
  // Zero means the mirror gives no count, so tests that leave it alone get a met file-count entry
  // whatever the quota is.
  int64_t files_ = 0;
};

// With 83 and 84 installed, the table covers a site below, above and inside the range, ranges open
// on one or both sides, and values that are not a series. 85 is not installed and is still
// reported as above the range, because the check compares the site's own value.
TEST_F(AppRequirements, PHPSeriesAgainstTheRecipesRange) {
  addPHP("83");
  addPHP("84");
  struct Case {
    std::string site, min, max;
    bool met;
    std::string name, detail, fix;
  } cases[] = {
      {"74", "81", "84", false, "8.1 \u2013 8.4", "phpBB needs PHP 8.1 or newer and this site is served with 7.4",
       "move the site to a series this node has and this application supports \u2014 8.4, 8.3 (`kelvctl php set "
       "shop.test 84`, or the PHP version on the website's own page in the panel)"},
      {"85", "81", "84", false, "8.1 \u2013 8.4", "phpBB runs on PHP 8.4 at the newest and this site is served with 8.5",
       "move the site to a series this node has and this application supports \u2014 8.4, 8.3 (`kelvctl php set "
       "shop.test 84`, or the PHP version on the website's own page in the panel)"},
      {"83", "81", "84", true, "8.1 \u2013 8.4", "the site is served with PHP 8.3", ""},
      {"83", "", "", true, "any", "the site is served with PHP 8.3", ""},
      {"56", "74", "", false, "7.4 or newer", "phpBB needs PHP 7.4 or newer and this site is served with 5.6",
       "move the site to a series this node has and this application supports \u2014 8.4, 8.3 (`kelvctl php set "
       "shop.test 84`, or the PHP version on the website's own page in the panel)"},
      {"84", "", "74", false, "7.4 or older", "phpBB runs on PHP 7.4 at the newest and this site is served with 8.4",
       "no PHP series installed on this node is one phpBB supports; this node has 8.3, 8.4. Either an administrator "
       "adds a supported series (`kelvctl php add \u2026`) or this application waits for a release that supports a "
       "newer one"},
      {"", "81", "84", false, "8.1 \u2013 8.4", "the site's PHP series (\"\") is not a series this node can read",
       "set one with `kelvctl php set shop.test 84`"},
      {"8.3", "81", "84", false, "8.1 \u2013 8.4", "the site's PHP series (\"8.3\") is not a series this node can read",
       "set one with `kelvctl php set shop.test 84`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site + " in " + c.min + "-" + c.max);
    site_.PHP = c.site;
    AppRequirement r = appCheckPHPSeries(site_, meta(c.min, c.max));
    EXPECT_EQ(r.Kind, "php-series");
    EXPECT_EQ(r.Met, c.met);
    EXPECT_EQ(r.Name, c.name);
    EXPECT_EQ(r.Detail, c.detail);
    EXPECT_EQ(r.Fix, c.fix);
  }
  // With the builds removed the list of series is empty, which must give the wording for none and
  // not an empty string.
  fs::remove_all(paths::At("/opt/kelvra/php"));
  EXPECT_EQ(appInstalledSeries(), "no PHP series at all");
}

// Also checks that the report's order is stable: index 0 is the series, 1 to 4 are the extensions
// in the recipe's order, and 5 is the file count.
TEST_F(AppRequirements, ExtensionsMatchWithoutCaseAndTheSitesOwnCount) {
  addPHP("83");
  // Padded and in capitals, so it matches the recipe's intl only if appSiteExtensions trims and
  // lowers it. The fake PHP does not print it, which leaves the site's own list as the only way to
  // pass.
  site_.PHPExtensions = {" INTL "};
  AppRecipeMeta m = meta("", "");
  // MBString is in the module list under another case, intl comes from the site, gd is in neither,
  // and pdo is printed with spaces around it. Only gd may end up as a blocker.
  m.Extensions = {"MBString", "intl", "gd", "pdo"};
  auto recipe = testing::Fixture(m);
  AppRequirementReport rep = appMeasureRequirements(*recipe, site_, "", "");
  ASSERT_EQ(rep.Requirements.size(), 6u);
  EXPECT_TRUE(rep.Requirements[1].Met);
  EXPECT_EQ(rep.Requirements[1].Detail, "PHP 8.3 loads it");
  EXPECT_EQ(rep.Requirements[2].Detail, "the site has it switched on, so its own pool loads it");
  EXPECT_TRUE(rep.Requirements[2].Met);
  EXPECT_FALSE(rep.Requirements[3].Met);
  EXPECT_EQ(rep.Requirements[3].Detail, "PHP 8.3 on this node does not load gd");
  EXPECT_EQ(rep.Requirements[3].Fix,
            "switch it on for this site with `kelvctl php ext enable shop.test gd` (Website \u2192 PHP \u2192 "
            "Extensions in the panel); if it is not on offer there, this node's PHP build does not ship it and an "
            "administrator has to add it");
  EXPECT_TRUE(rep.Requirements[4].Met) << "a module line is trimmed";
  EXPECT_FALSE(rep.Installable);
  ASSERT_EQ(rep.Blockers.size(), 1u);
  EXPECT_EQ(rep.Blockers[0], rep.Requirements[3].Detail + " \u2014 " + rep.Requirements[3].Fix);
  // The second measurement within 30 seconds reads the cached list.
  appMeasureRequirements(*recipe, site_, "", "");
  // Two measurements of four extensions each leave a single line, so the interpreter ran once and
  // not once per extension or per report.
  EXPECT_EQ(ReadFile(runs()), "run\n");

  // The gate measures again and must refuse for the same reason as the report; the path shows up
  // only in the website's name.
  base::Error refused = appRequireInstallable(*recipe, site_, "forum", "");
  auto* f = base::As<opreg::Failure>(refused);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "requirements_not_met");
  EXPECT_EQ(f->Field, "app");
  EXPECT_EQ(f->Message, "phpBB cannot run on shop.test/forum as it is configured: " + rep.Blockers[0]);
}

// The build is listed but has no command-line binary, so reading its modules fails.
TEST_F(AppRequirements, AnUnreadableModuleListIsOneUnmetRequirement) {
  addPHP("83", false);
  AppRecipeMeta m = meta("", "");
  m.Extensions = {"mbstring", "gd"};
  AppRequirementReport rep = appMeasureRequirements(*testing::Fixture(m), site_, "", "");
  // Series, one shared entry for both extensions, and file count. One entry per extension would
  // make four.
  ASSERT_EQ(rep.Requirements.size(), 3u);
  const AppRequirement& r = rep.Requirements[1];
  EXPECT_EQ(r.Kind, "php-extension");
  EXPECT_EQ(r.Name, "mbstring, gd");
  EXPECT_FALSE(r.Met);
  EXPECT_TRUE(r.Detail.starts_with("the extensions this site's interpreter loads could not be read: ")) << r.Detail;
  EXPECT_EQ(r.Fix, "check that PHP 8.3 is installed on this node (kelvctl php list)");
  // A failed read is not kept: the build that appears is read at once.
  addPHP("83");
  EXPECT_TRUE(appPHPModules("83"));
}

// Tests the arithmetic on plain numbers first, then the same limits through the mirror and the
// quota tools, expecting identical texts.
TEST_F(AppRequirements, FileCountAgainstTheQuota) {
  // Leaves room for exactly 1000 files, so 1000 and 1001 lie on either side of the boundary.
  const files::FileQuota q{.InodeUsed = 9000, .InodeLimit = 10000};
  AppRequirement fits = appFileCountRequirement("phpBB", "3.3.11", 1000, q, "bob");
  EXPECT_TRUE(fits.Met);
  EXPECT_EQ(fits.Detail, "phpBB 3.3.11 carries 1000 files and directories, and this account has 1000 of its 10000 left");
  AppRequirement over = appFileCountRequirement("phpBB", "3.3.11", 1001, q, "bob");
  EXPECT_FALSE(over.Met);
  EXPECT_EQ(over.Detail,
            "phpBB 3.3.11 unpacks 1001 files and directories and this account has room for 1000 more (9000 of its "
            "10000 file limit are in use)");
  EXPECT_EQ(over.Fix,
            "raise this account's file limit \u2014 `kelvctl account limits bob --inodes 10001` (Account \u2192 Limits "
            "in the panel) \u2014 or remove files the account no longer needs");
  EXPECT_EQ(appFileCountRequirement("phpBB", "3.3.11", 5, std::nullopt, "bob").Detail,
            "phpBB 3.3.11 carries 5 files and directories, and this account has no file limit in force");

  // The same through the mirror's count and the quota report.
  const std::string bin = paths::At("/tmp/bin");
  WriteFile(bin + "/quotaon", "#!/bin/sh\necho \"user quota on $2 (/dev/x) is on\"\n");
  // The bobby row comes first and has a hard limit of 5 files with 1 in use. A lookup by prefix
  // would take it and report room for 4, not the 1000 expected from bob's 9000 of 10000.
  WriteFile(bin + "/repquota",
            "#!/bin/sh\necho 'User,Status,BlockStatus,BlockUsed,BlockSoft,BlockHard,BlockGrace,FileUsed,FileSoft,"
            "FileHard'\necho 'bobby,ok,ok,1,0,0,,1,0,5'\necho 'bob,ok,ok,100,0,0,,9000,0,10000,'\n");
  fs::permissions(bin + "/quotaon", fs::perms::owner_all);
  fs::permissions(bin + "/repquota", fs::perms::owner_all);
  // Copied into a string because setenv may invalidate the pointer getenv returns, and the value
  // is needed again to restore PATH.
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  // Points the quota lookup at the temporary root. Like PATH, this is process-wide, so both are
  // put back right after the two checks and before their results are compared.
  files::quotaFilesystemForTesting() = paths::At("/");
  files_ = 1001;
  AppRequirement viaMirror = appCheckFileCount(site_, "", meta("", ""));
  files_ = 1000;
  AppRequirement fitsMirror = appCheckFileCount(site_, "3.3.11", meta("", ""));
  ::setenv("PATH", oldPath.c_str(), 1);
  files::quotaFilesystemForTesting() = "/";
  EXPECT_EQ(viaMirror.Detail, over.Detail);
  EXPECT_EQ(viaMirror.Fix, over.Fix);
  EXPECT_TRUE(fitsMirror.Met) << fitsMirror.Detail;

  // A version the mirror lacks, or a release without a count.
  for (auto [count, version] : {std::pair<int64_t, std::string>{0, ""}, {1000, "9.9"}}) {
    // The first pair selects a release with a count of 0, the second asks for 9.9, which the
    // override refuses. Both must pass with the same detail, before any quota is looked at.
    files_ = count;
    AppRequirement r = appCheckFileCount(site_, version, meta("", ""));
    EXPECT_TRUE(r.Met);
    EXPECT_EQ(r.Detail,
              "the mirror does not say how many files this release carries, so the account's file quota was not "
              "compared with it");
  }
}

// Measures one recipe at the root and in a subdirectory, so only the placement entry differs, then
// compares the whole printed report.
TEST_F(AppRequirements, ReportTextWithPlacementAndSetupPending) {
  addPHP("83");
  AppRecipeMeta m = meta("81", "");
  m.InstallDepth = "setup-pending";
  auto recipe = std::make_shared<PlacedFixture>(m);
  AppRequirementReport root = appMeasureRequirements(*recipe, site_, "", "");
  // Series, placement and file count; the recipe names no extensions, so there is no entry for
  // them.
  ASSERT_EQ(root.Requirements.size(), 3u);
  EXPECT_EQ(root.Requirements[1].Name, "document root");
  EXPECT_TRUE(root.Installable);
  AppRequirementReport sub = appMeasureRequirements(*recipe, site_, "forum", "");
  // The refused placement carries its remedy on an indented line of its own, while met entries
  // have none. The long file-count name overruns its column without being cut, and the closing
  // note ends without a newline.
  EXPECT_EQ(sub.Text(),
            "REQUIREMENTS \u2014 phpBB on shop.test/forum (PHP 8.3): not installable here\n"
            "  yes  php-series     8.1 or newer             the site is served with PHP 8.3\n"
            "  no   placement      /forum                   phpBB must sit at the root of a website\n"
            "       install it on a website of its own, or on a subdomain \u2014 `kelvctl domain add app.shop.test "
            "--account bob`\n"
            "  yes  file-count     files this account may still create the mirror does not say how many files this "
            "release carries, so the account's file quota was not compared with it\n"
            "\n"
            "This application has no command-line installer of its own: Kelvra places it\n"
            "and creates its database, and the last screens of the application's own\n"
            "setup wizard are finished in a browser.");
  EXPECT_EQ(testing::Fixture(meta("", ""))->meta().Name, "phpBB");
  // The same subdirectory with a plain recipe leaves just series and file count.
  EXPECT_EQ(appMeasureRequirements(*testing::Fixture(meta("", "")), site_, "forum", "").Requirements.size(), 2u)
      << "a recipe without place limits has no placement requirement";
}

}  // namespace
}  // namespace kelvra::apps
