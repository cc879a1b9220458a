// Removing an installer directory from an installation in a temporary root:
// links inside it and the directory itself as a link are removed as links,
// a document root that links elsewhere inside the home is still reached,
// and a path that leaves the installation is refused.
#include "recipes/tree.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::recipes {
namespace {

namespace fs = std::filesystem;
using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

// The files under outside() are the witnesses: a removal that followed a link would delete them,
// and expectOutsideIntact would then find the contents changed.
class RecipeTree : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(outside() + "/keep.txt", "outside the site");
    WriteFile(outside() + "/deeper/also.txt", "outside too");
  }
  std::string site() const { return paths::At("/home/bob/domains/cms.test/public_html"); }
  std::string outside() const { return paths::At("/srv/other"); }
  void expectOutsideIntact() const {
    EXPECT_EQ(ReadFile(outside() + "/keep.txt"), "outside the site");
    EXPECT_EQ(ReadFile(outside() + "/deeper/also.txt"), "outside too");
  }
  // As a member it is constructed before SetUp runs, so the files written there already land in
  // the temporary root.
  kelvra::testing::ScopedRoot root_;
};

TEST_F(RecipeTree, AnInstallerHoldingALinkOutIsRemovedAndTheOutsideKeepsItsFiles) {
  WriteFile(site() + "/installation/index.php", "installer");
  WriteFile(site() + "/installation/sql/mysql/base.sql", "schema");
  // One link leads to a directory and the next to a file, so both kinds are met during the same
  // removal.
  fs::create_symlink(outside(), site() + "/installation/sql/out");
  fs::create_symlink(outside() + "/keep.txt", site() + "/installation/file-out");
  WriteFile(site() + "/index.php", "the site");

  ASSERT_FALSE(removeTreeBeneath(site(), "installation"));
  // symlink_status looks at the entry itself, so a link left behind would still count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(site() + "/installation")));
  EXPECT_EQ(ReadFile(site() + "/index.php"), "the site");
  expectOutsideIntact();
}

TEST_F(RecipeTree, AnInstallerThatIsItselfALinkLosesOnlyTheLink) {
  fs::create_directories(site());
  fs::create_symlink(outside(), site() + "/install");
  ASSERT_FALSE(removeTreeBeneath(site(), "install"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(site() + "/install")));
  expectOutsideIntact();
}

TEST_F(RecipeTree, ADocumentRootLinkedInsideTheHomeIsReached) {
  const std::string real = paths::At("/home/bob/public_html");
  WriteFile(real + "/mw-config/index.php", "setup");
  // Only the parent is created, because site() itself has to be the link.
  fs::create_directories(fs::path(site()).parent_path());
  fs::create_symlink(real, site());
  ASSERT_FALSE(removeTreeBeneath(site(), "mw-config"));
  EXPECT_FALSE(fs::exists(real + "/mw-config"));
}

TEST_F(RecipeTree, NothingToRemoveAndPathsOutsideTheInstallation) {
  fs::create_directories(site());
  EXPECT_FALSE(removeTreeBeneath(site(), "installation")) << "nothing there is no error";
  EXPECT_FALSE(removeTreeBeneath(site(), "a/b/c")) << "nor a missing directory on the way";
  fs::create_symlink(outside(), site() + "/via");
  // The target exists behind the link, so following it would succeed and delete also.txt; the
  // expected error shows that the walk stopped at "via".
  base::Error through = removeTreeBeneath(site(), "via/deeper");
  EXPECT_TRUE(through) << "a link on the way below the installation is never followed";
  // "../public_html" leads back to the installation itself, yet it is refused because its cleaned
  // form starts with "../".
  for (const char* bad : {"", ".", "..", "../public_html", "/etc"})
    EXPECT_TRUE(removeTreeBeneath(site(), bad)) << bad;
  expectOutsideIntact();
}

}  // namespace
}  // namespace kelvra::recipes
