// The Joomla recipe's readings of Joomla's own files and answers: the
// version file, the table prefix, the console's extension table and its
// offline answer, and the description the engine registers. The runs of
// Joomla's installer and console are in joomla_bedtest.cpp.
#include "recipes/joomla.hpp"

#include <gtest/gtest.h>

#include "apps/fixture_testing.hpp"
#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::recipes {
namespace {

using apps::testing::FailureText;

// Each case overwrites the same file below a temporary root. The flag is true for all of them,
// even where no version comes out, because it only says that the file could be read. The fourth
// case has MINOR and PATCH but no MAJOR and gives an empty version; the fifth declares MAJOR as 4
// and then 5 and gives 5.1.0.
TEST(JoomlaRecipe, DetectReadsTheVersionFile) {
  kelvra::testing::ScopedRoot root;
  struct Case {
    std::string file, version;
  } cases[] = {
      {"const MAJOR_VERSION = 5;\nconst MINOR_VERSION = 2;\nconst PATCH_VERSION = 3;", "5.2.3"},
      {"public const MAJOR_VERSION = 4;\n public const MINOR_VERSION=4;", "4.4"},
      {"const MAJOR_VERSION = 5;", "5"},
      {"const MINOR_VERSION = 2;\nconst PATCH_VERSION = 3;", ""},
      {"const MAJOR_VERSION = 4; const MAJOR_VERSION = 5; const MINOR_VERSION = 1; const PATCH_VERSION = 0;", "5.1.0"},
      {"<?php // no version here", ""},
  };
  for (const Case& c : cases) {
    kelvra::testing::WriteFile(paths::At("/srv/site/libraries/src/Version.php"), c.file);
    EXPECT_EQ(joomlaDetect("/srv/site"), std::make_pair(c.version, true)) << c.file;
  }
  // Nothing was written here, so the flag is false. It is the only thing that sets a missing file
  // apart from one without a version.
  EXPECT_EQ(joomlaDetect("/srv/elsewhere"), std::make_pair(std::string(), false));
}

// Dots and hyphens are dropped before counting, so the characters may come from several labels:
// "a-b.c.de" gives a, b, c and d. A name with fewer than four is not padded, as "a.b" shows with
// "jab_".
TEST(JoomlaRecipe, PrefixTakesFourLettersOrDigitsOfTheDomain) {
  const std::pair<std::string, std::string> cases[] = {
      {"example.com", "jexam_"}, {"a-b.c.de", "jabcd_"}, {"My-Site.ORG", "jmysi_"},
      {"x.io", "jxio_"},         {"a.b", "jab_"},        {"1-2.de", "j12de_"},
  };
  for (const auto& [domain, prefix] : cases) EXPECT_EQ(joomlaPrefix(domain), prefix) << domain;
}

// The console's table as Joomla 5 draws it.
constexpr std::string_view kExtensionList = R"(
 Extensions
 ==========

 ------------------------------------------ ---- --------- ----------- ---------
  Extension Name                            ID   Version   Type        Enabled
 ------------------------------------------ ---- --------- ----------- ---------
  System - Automatic Update Notification    233  5.2.1     plugin      Yes
  plg_quickicon_autoupdate                  240  5.2.1     plugin      no
  com_content                               22   5.2.1     component   yes
  four columns only                         7    1.0       module
  mod_menu                                  abc  5.2.1     module      yes
  com_content                               23   5.2.2     component   yes
)";

// Of the six data rows four remain: one has only four columns, and mod_menu has "abc" where the id
// belongs. The heading and the rules fall out as well. Both com_content rows stay, because the
// list does not merge equal names as the id map does.
TEST(JoomlaRecipe, ComponentsAreTheRowsOfTheExtensionTable) {
  auto comps = joomlaComponents(kExtensionList);
  ASSERT_EQ(comps.size(), 4u);
  EXPECT_EQ(comps[0].Name, "System - Automatic Update Notification") << "single spaces stay inside a column";
  EXPECT_EQ(comps[0].Slug, comps[0].Name);
  EXPECT_EQ(comps[0].Kind, "plugin");
  EXPECT_EQ(comps[0].Version, "5.2.1");
  EXPECT_EQ(comps[0].Status, "active") << "\"Yes\" in any letter case";
  EXPECT_EQ(comps[1].Status, "inactive");
  EXPECT_EQ(comps[2].Kind, "component");
  // The table has no column for a newer version, so nothing may be filled in here.
  EXPECT_TRUE(comps[0].Update.empty());
  // The header has five columns like a real row; it is dropped because its second one, "ID", is
  // not a number.
  EXPECT_TRUE(joomlaComponents("Extension Name  ID  Version  Type  Enabled\n").empty()) << "the header alone";
  EXPECT_TRUE(joomlaComponents("").empty());
}

// com_content is listed with 22 and then 23, and the map keeps 23. mod_menu is missing because its
// id is not a number.
TEST(JoomlaRecipe, ExtensionIDsByNameTheLaterRowWinning) {
  auto ids = joomlaExtensionIDs(kExtensionList);
  EXPECT_EQ(ids, (std::map<std::string, int64_t>{{"System - Automatic Update Notification", 233},
                                                 {"plg_quickicon_autoupdate", 240},
                                                 {"com_content", 23}}));
}

TEST(JoomlaRecipe, OfflineAnswersPlainAndDrawnAsATable) {
  // Bars, spaces and tabs all separate the option from its value, and letter case does not matter.
  // In "offline maybe\noffline 0" the first line has no readable value, so the search goes on and
  // the second one decides.
  const std::pair<std::string, bool> read[] = {
      {"offline  1", true},
      {"+---------+-------+\n| Option  | Value |\n+---------+-------+\n| offline | false |\n+---------+-------+", false},
      {"| offline | 1 |", true},
      {"offline TRUE", true},
      {"offline yes", true},
      {"offline No", false},
      {"offline maybe\noffline 0", false},
      {"Option Value\n offline\ttrue\n", true},
  };
  for (const auto& [answer, on] : read) {
    auto got = joomlaOfflineFromTable(answer);
    ASSERT_TRUE(got) << answer << ": " << FailureText(got.error());
    EXPECT_EQ(*got, on) << answer;
  }
  // The option must match as a whole word, so offline_message does not count, and neither a
  // missing value nor 2 is a flag. All of these must give an error, since answering false would
  // report an unreadable site as online.
  for (const std::string unread : {"", "offline", "offline_message  1", "offline 2", "| offline |"}) {
    auto got = joomlaOfflineFromTable(unread);
    ASSERT_FALSE(got) << unread;
    EXPECT_EQ(FailureText(got.error()),
              "app_tool_failed/: Joomla answered `config:get offline` in a shape this node could not read");
  }
}

// Checks the answers that need neither a tool nor a site on disk, so a change to what the recipe
// declares about itself shows up here.
TEST(JoomlaRecipe, DescriptionAndFixedAnswers) {
  joomlaRecipe r;
  const apps::AppRecipeMeta m = r.meta();
  EXPECT_EQ(m.Slug, "joomla");
  EXPECT_EQ(m.Name, "Joomla");
  EXPECT_TRUE(m.NeedsDB);
  EXPECT_EQ(m.MinPHP, "83");
  EXPECT_EQ(m.Extensions, (std::vector<std::string>{"json", "mbstring", "mysqli", "xml", "zlib"}));
  EXPECT_TRUE(m.Maintenance.Supported);
  // Agrees with the bed's maintenance test, where a title leads to no console call.
  EXPECT_FALSE(m.Maintenance.Title);
  EXPECT_TRUE(m.Maintenance.Message);
  EXPECT_EQ(m.Components.Kind, "extension");
  EXPECT_TRUE(m.Components.Reads);
  EXPECT_EQ(r.entryPoint(), "index.php");
  const apps::AppSnapshotSpec spec = r.snapshotSpec({});
  EXPECT_EQ(spec.Paths, std::vector<std::string>{"."});
  // Paths relative to the installation, taken out of the "." above: caches, temporary files and
  // logs, each for the site and, except tmp, for the administrator's side too.
  EXPECT_EQ(spec.Excluded, (std::vector<std::string>{"cache", "administrator/cache", "tmp", "logs", "administrator/logs"}));
  EXPECT_TRUE(spec.Database);
  apps::AppRecord rec{.URL = "http://cms.test/"};
  // The instance only points to the record, so rec has to live as long as inst does.
  apps::appInstance inst{.rec = &rec};
  opreg::Ctx ctx;
  // The address is the record's URL with "administrator/" added, and its scheme is kept: http
  // stays http.
  EXPECT_EQ(r.probes(ctx, inst), std::vector<std::string>{"http://cms.test/administrator/"});
}

// Runs the check on one instance before and after the directory appears. The second answer
// changes, so the check looks at the disk on each call.
TEST(JoomlaRecipe, TheCheckFindsALeftOverInstaller) {
  kelvra::testing::ScopedRoot root;
  apps::AppRecord rec{.ID = "joomla:cms.test"};
  apps::appInstance inst{.rec = &rec, .dir = "/home/bob/domains/cms.test/public_html"};
  kelvra::testing::WriteFile(paths::At(inst.dir + "/index.php"), "<?php");
  opreg::Ctx ctx;
  auto checks = joomlaRecipe().checks(ctx, inst);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Name, "installer-removed");
  EXPECT_EQ(checks[0].Status, "pass");
  EXPECT_EQ(checks[0].Detail, "installation/ is not in the document root");
  // Any file creates the directory. This one is not the installer's own script, so the check has
  // to fail on the directory being there and not on joomla.php.
  kelvra::testing::WriteFile(paths::At(inst.dir + "/installation/index.php"), "<?php");
  checks = joomlaRecipe().checks(ctx, inst);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Status, "fail");
  EXPECT_EQ(checks[0].Detail,
            "installation/ is still in the document root; Joomla will refuse to open the site and the directory can "
            "re-run the installer");
}

}  // namespace
}  // namespace kelvra::recipes
