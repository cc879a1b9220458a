// The PrestaShop recipe's own rules in a temporary root: detection, the
// name split, the back office's discovery, the PHP ceiling line of the
// card, the refusals and the description. The release unwrapping, the
// installer's run, the card and the check are in shops_bedtest.cpp.
#include "recipes/prestashop.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "apps/fixture_testing.hpp"
#include "base/paths.hpp"
#include "recipes/runtools.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::recipes {
namespace {

namespace fs = std::filesystem;
using apps::testing::FailureText;
using kelvra::testing::WriteFile;

TEST(PrestashopRecipe, DetectReadsTheVersionClass) {
  kelvra::testing::ScopedRoot root;
  // The cases cover blanks around "=", none at all, and a class without the constant, which is
  // still detected but with an empty version.
  const std::pair<std::string, std::pair<std::string, bool>> cases[] = {
      {"<?php\nfinal class Version {\n    const VERSION = '8.1.7';\n", {"8.1.7", true}},
      {"public const VERSION='1.7.8.11';", {"1.7.8.11", true}},
      {"<?php class Version {}", {"", true}},
  };
  for (const auto& [text, want] : cases) {
    // Each case overwrites the same file, so the cases cannot influence one another.
    WriteFile(paths::At("/srv/shop/src/Core/Version.php"), text);
    EXPECT_EQ(prestashopDetect("/srv/shop"), want) << text;
  }
  EXPECT_EQ(prestashopDetect("/srv/none"), std::make_pair(std::string(), false));
}

TEST(PrestashopRecipe, NameSplitsAtTheLastSpace) {
  // Both the empty and the blank name take the fallback pair, and a single word serves as first
  // and last name.
  const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
      {"", {"Site", "Owner"}},
      {"   ", {"Site", "Owner"}},
      {" bob ", {"bob", "bob"}},
      {"Anna Maria Jansen", {"Anna Maria", "Jansen"}},
      {"Jan de Vries", {"Jan de", "Vries"}},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(appSplitName(name), want) << name;
}

TEST(PrestashopRecipe, TheInstallersBaseUriIsTheSitesPathBetweenSlashes) {
  // Doubled slashes at either end collapse, so "//shop//" still gives "/shop/", while the slash
  // inside "/a/b/" stays.
  const std::pair<std::string, std::string> cases[] = {
      {"https://ps.test", "/"},          {"https://ps.test/", "/"},       {"https://ps.test/shop", "/shop/"},
      {"https://ps.test//shop//", "/shop/"}, {"https://ps.test/a/b/", "/a/b/"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(siteBasePath(url, "ps.test"), want) << url;
}

TEST(PrestashopRecipe, TheBackOfficeIsTheFirstAdminDirectoryWithAnIndex) {
  kelvra::testing::ScopedRoot root;
  const std::string dir = "/srv/shop";
  // Sorts before admin123abc, so it would be chosen if the index.php were not required.
  fs::create_directories(paths::At(dir + "/admin000"));                  // no index.php
  WriteFile(paths::At(dir + "/admin123abc/index.php"), "<?php");
  WriteFile(paths::At(dir + "/admin999zz/index.php"), "<?php");
  // A plain file that also sorts before admin123abc; only the directory test keeps it out.
  WriteFile(paths::At(dir + "/admin0file"), "a file named like it");
  WriteFile(paths::At(dir + "/Admin1/index.php"), "<?php");              // not lower case
  EXPECT_EQ(prestashopAdminDir(dir), "admin123abc");
  // "admin" is a prefix of the other names and so sorts first; the answer moves to it although
  // admin123abc is still there.
  WriteFile(paths::At(dir + "/admin/index.php"), "<?php");
  EXPECT_EQ(prestashopAdminDir(dir), "admin");
  EXPECT_EQ(prestashopAdminDir("/srv/none"), "");
}

TEST(PrestashopRecipe, TheCeilingLineOnlyAboveTheCeiling) {
  EXPECT_EQ(prestashopCeilingLine("83", "81", "8.1.7"),
            "this shop is served with PHP 8.3 and PrestaShop 8.1.7 supports PHP 8.1 at the newest; it is running "
            "outside what PrestaShop tests");
  // "81" equals the ceiling and "74" is below it. The empty series, "8.3" and "x" all count as 0,
  // so they stay silent too.
  for (const char* php : {"81", "74", "", "8.3", "x"}) EXPECT_EQ(prestashopCeilingLine(php, "81", "8.1.7"), "") << php;
}

TEST(PrestashopRecipe, TheDescriptionAndTheRefusals) {
  prestashopRecipe r;
  apps::AppRecipeMeta m = r.meta();
  EXPECT_EQ(m.Slug, "prestashop");
  EXPECT_EQ(m.Upgrade, "owner");
  EXPECT_EQ(m.MinPHP, "72");
  EXPECT_EQ(m.MaxPHP, "81");
  EXPECT_EQ(m.DBStem, "shop");
  // The count catches an extension dropped from or added to the list by accident.
  EXPECT_EQ(m.Extensions.size(), 12u);
  EXPECT_FALSE(m.Maintenance.Supported);
  EXPECT_FALSE(m.Maintenance.How.empty());
  // An empty instance and context are enough, because the upgrade refuses without looking at its
  // arguments.
  apps::appInstance inst;
  opreg::Ctx ctx;
  EXPECT_EQ(FailureText(r.upgrade(ctx, inst, {.Version = "9.0.0"}, "/tmp/x")), "not_supported/app: " + m.UpgradeNote);
  kelvra::testing::ScopedRoot root;
  // The directory exists but is empty, so the refusal is about the missing prestashop.zip and not
  // about the directory.
  fs::create_directories(paths::At("/stage/a"));
  auto bad = r.unwrapRelease(paths::At("/stage/a"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(FailureText(bad.error()),
            "invalid_release/app: the PrestaShop archive does not carry prestashop.zip; nothing was installed");
}

}  // namespace
}  // namespace kelvra::recipes
