// The Matomo recipe's readings in a temporary root: the version, the set-up
// state of config/config.ini.php, the release root of an unpacked archive,
// what a placement reports, and the refusal of updates and the check while
// the setup is pending. The console runs are in matomo_bedtest.cpp.
#include "recipes/matomo.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "appengine/stage.hpp"
#include "apps/fixture_testing.hpp"
#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::recipes {
namespace {

namespace fs = std::filesystem;
using apps::testing::FailureText;
using kelvra::testing::WriteFile;

// The second half of the pair tells whether the file was read, not whether a version was found:
// the third case has only MAJOR_VERSION, a number without quotes, and gives an empty version with
// true. In the second case two constants match on one line and the first wins, so the answer is
// 4.16.1-b2 and not 9.
TEST(MatomoRecipe, DetectReadsTheVersionFile) {
  kelvra::testing::ScopedRoot root;
  const std::pair<std::string, std::string> cases[] = {
      {"<?php\nfinal class Version\n{\n    const VERSION = '5.3.2';\n", "5.3.2"},
      {"const  VERSION='4.16.1-b2'; const VERSION = '9';", "4.16.1-b2"},
      {"const MAJOR_VERSION = 5;", ""},
  };
  for (const auto& [file, version] : cases) {
    WriteFile(paths::At("/srv/matomo/core/Version.php"), file);
    EXPECT_EQ(matomoDetect("/srv/matomo"), std::make_pair(version, true)) << file;
  }
  // Nothing is written under /srv/none, so the flag turns false here; the version is as empty as
  // in the third case above, and the flag alone tells the two apart.
  EXPECT_EQ(matomoDetect("/srv/none"), std::make_pair(std::string(), false));
}

// The username key counts only at the start of a line, after nothing but blanks or tabs. That is
// why the fourth case, with username behind the host value, and the fifth, a comment that mentions
// it, both read as not configured. An empty file is not configured either.
TEST(MatomoRecipe, ConfiguredOnlyWithAUsernameLineOfItsOwn) {
  kelvra::testing::ScopedRoot root;
  const std::pair<std::string, bool> cases[] = {
      {"; <?php exit; ?>\n[database]\nhost = \"localhost\"\nusername = \"bob_matomo\"\n", true},
      {"[database]\n   username=\"bob\"\n", true},
      {"[database]\n\tusername\t= \"bob\"\n", true},
      {"[database]\nhost = \"localhost\" username = \"bob\"\n", false},
      {"[database]\n; the wizard writes username = here\n", false},
      {"[General]\nsalt = \"x\"\n", false},
      {"", false},
  };
  for (const auto& [file, configured] : cases) {
    WriteFile(paths::At("/srv/matomo/config/config.ini.php"), file);
    EXPECT_EQ(matomoConfigured("/srv/matomo"), configured) << file;
  }
  // A missing file reads the same as an empty one: the setup is still pending, and no error comes
  // back.
  EXPECT_FALSE(matomoConfigured("/srv/none"));
}

TEST(MatomoRecipe, TheReleaseRootIsTheMatomoDirectory) {
  kelvra::testing::ScopedRoot root;
  const std::string base = paths::At("/var/lib/kelvra/apps/stage/m");
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; whatever they
    // need comes in as the directory.
    void (*plant)(const std::string& dir);
    bool found;
  } cases[] = {
      {"a directory", [](const std::string& d) { fs::create_directories(d + "/matomo/core"); }, true},
      {"a file", [](const std::string& d) { WriteFile(d + "/matomo", "not a tree"); }, false},
      {"nothing", [](const std::string& d) { WriteFile(d + "/How to install Matomo.html", "read me"); }, false},
      {"a link to a directory",
       [](const std::string& d) {
         // The link leads to a real directory inside the same stage, so the refusal comes from
         // matomo being a link and not from a broken or outside target.
         fs::create_directories(d + "/elsewhere");
         fs::create_symlink(d + "/elsewhere", d + "/matomo");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty stage; the directory left by the first case would otherwise
    // stand where the second writes its file.
    fs::remove_all(base);
    fs::create_directories(base);
    c.plant(base);
    auto got = matomoRecipe().unwrapRelease(base);
    if (c.found) {
      // A fatal assertion, since the next line dereferences the result.
      ASSERT_TRUE(got) << FailureText(got.error());
      EXPECT_EQ(*got, base + "/matomo");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(FailureText(got.error()),
                "invalid_release/app: the Matomo archive does not carry a matomo directory; nothing was installed");
    }
  }
}

// unwrapRelease sees what appStripWrapper leaves. Two entries at the top mean nothing is stripped,
// and matomo is found in base. A single matomo-5.3.2 is stripped, and matomo is found inside it. A
// single matomo is itself taken for the wrapper, so the search runs inside it, finds core and
// index.php but no further matomo, and the release is refused.
TEST(MatomoRecipe, ArchiveShapesAfterTheEnginesWrapperIsStripped) {
  kelvra::testing::ScopedRoot root;
  const std::string base = paths::At("/var/lib/kelvra/apps/stage/shapes");
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string root;  // "" when refused
  } cases[] = {
      {"matomo beside a file", {"matomo/core/Version.php", "How to install Matomo.html"}, "/matomo"},
      {"matomo inside one wrapping directory", {"matomo-5.3.2/matomo/core/Version.php"}, "/matomo-5.3.2/matomo"},
      {"matomo alone", {"matomo/core/Version.php", "matomo/index.php"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base);
    for (const std::string& f : c.files) WriteFile(base + "/" + f, "<?php");
    // The same order of calls as the case names assume: strip first, then look for matomo in the
    // directory that comes back.
    auto got = matomoRecipe().unwrapRelease(appengine::appStripWrapper(base));
    if (c.root.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(FailureText(got.error()),
                "invalid_release/app: the Matomo archive does not carry a matomo directory; nothing was installed");
    } else {
      ASSERT_TRUE(got) << FailureText(got.error());
      EXPECT_EQ(*got, base + c.root);
    }
  }
}

TEST(MatomoRecipe, APlacementReportsTheSetupStillToBeDone) {
  kelvra::testing::ScopedRoot root;
  apps::AppInstallRequest req;
  req.Dir = "/home/bob/domains/stats.test/public_html/stats";
  // The trailing slash is there on purpose: the first warning and the AdminURL below must carry
  // the address without it, and without a doubled slash before index.php.
  req.URL = "https://stats.test/stats/";
  req.Release.Version = "5.3.2";
  opreg::Ctx ctx;
  const std::vector<std::string> warnings = {
      "Matomo has no command-line installer, so this installation is not finished yet: open "
      "https://stats.test/stats and complete Matomo's own setup, which asks for the database below. Nobody else can "
      "finish it — the wizard asks for the database password.",
      "the wizard asks for the database this platform just made; its name, its login and its password are printed "
      "with this result and are not stored anywhere else",
      "from then on Kelvra updates this Matomo like any other application: a restore point first, Matomo's own "
      "updater, and an automatic rollback if the checks fail",
  };
  // Without a readable version file the release names the version.
  auto out = matomoRecipe().install(ctx, req);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Version, "5.3.2");
  EXPECT_EQ(out->AdminURL, "https://stats.test/stats/index.php?module=Installation&action=welcome");
  // Both stay empty because placing the files creates no administrator whose login could be
  // reported.
  EXPECT_TRUE(out->AdminUser.empty() && out->AdminPassword.empty());
  EXPECT_EQ(out->Warnings, warnings);
  // From here the tree has a version of its own, and 5.3.1 on disk wins over the 5.3.2 the request
  // still names. The recipe is given the path without the temporary root, so only the test's own
  // write goes through paths::At.
  WriteFile(paths::At(req.Dir + "/core/Version.php"), "<?php const VERSION = '5.3.1';");
  out = matomoRecipe().install(ctx, req);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Version, "5.3.1");
}

TEST(MatomoRecipe, APendingSetupRefusesTheUpdateAndChecksOnlyWarn) {
  kelvra::testing::ScopedRoot root;
  apps::AppRecord rec{.ID = "matomo:stats.test", .URL = "https://stats.test/"};
  apps::appInstance inst{.rec = &rec, .dir = "/home/bob/domains/stats.test/public_html"};
  // The file exists but has no username line, so the pending state comes from its content and not
  // from a missing file.
  WriteFile(paths::At(inst.dir + "/config/config.ini.php"), "[database]\nhost = \"localhost\"\n");
  const std::string reason =
      "Matomo's own setup has not been finished yet — open https://stats.test and complete the wizard";
  matomoRecipe r;
  EXPECT_EQ(r.notUpdatable(inst), reason);
  opreg::Ctx ctx;
  // The refusal carries the text of notUpdatable behind the error code and the instance's ID. The
  // staged directory is never created here, so the answer cannot depend on it.
  EXPECT_EQ(FailureText(r.upgrade(ctx, inst, {.Version = "5.3.2"}, paths::At("/var/lib/kelvra/apps/stage/x"))),
            "setup_pending/app: matomo:stats.test: " + reason);
  auto checks = r.checks(ctx, inst);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Name, "setup-finished");
  // A pending setup is a warning and not a failure, and it is the only check reported.
  EXPECT_EQ(checks[0].Status, "warn");
  EXPECT_EQ(checks[0].Detail,
            "Matomo's own setup has not been finished, so there is nothing to verify beyond the files on disk");
  // The same record and instance are asked again: the answer follows the file at each call, and an
  // empty string means that an update may go ahead.
  WriteFile(paths::At(inst.dir + "/config/config.ini.php"), "[database]\nusername = \"bob\"\n");
  EXPECT_EQ(r.notUpdatable(inst), "");
}

TEST(MatomoRecipe, DescriptionAndFixedAnswers) {
  matomoRecipe r;
  const apps::AppRecipeMeta m = r.meta();
  EXPECT_EQ(m.Slug, "matomo");
  EXPECT_EQ(m.DBStem, "");
  EXPECT_EQ(m.InstallDepth, "setup-pending");
  EXPECT_EQ(m.MinPHP, "74");
  EXPECT_EQ(m.Extensions,
            (std::vector<std::string>{"json", "mbstring", "pdo_mysql", "zlib", "dom", "simplexml", "iconv", "curl"}));
  EXPECT_FALSE(m.Maintenance.Supported);
  EXPECT_EQ(m.Components.Kind, "plugin");
  EXPECT_EQ(r.domMarkers(), (std::vector<std::string>{"there is an error", "matomo could not connect", "fatal error"}));
  const apps::AppSnapshotSpec spec = r.snapshotSpec({});
  EXPECT_EQ(spec.Excluded, std::vector<std::string>{"tmp"});
  EXPECT_TRUE(spec.Database);
  // No directory is set, because the probe address is built from the record's URL alone; its
  // trailing slash must not be doubled in front of matomo.php.
  apps::AppRecord rec{.URL = "https://stats.test/"};
  apps::appInstance inst{.rec = &rec};
  opreg::Ctx ctx;
  EXPECT_EQ(r.probes(ctx, inst), std::vector<std::string>{"https://stats.test/matomo.php"});
}

}  // namespace
}  // namespace kelvra::recipes
