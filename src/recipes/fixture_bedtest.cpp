// The recipes' shared bed itself (bed_testing.hpp): a website with an empty
// document root the account owns, the node pinned to the WP-CLI stand-in,
// Debian's WordPress tree, and releases staged from a tree in the bed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "recipes/bed_testing.hpp"
#include "sys/account.hpp"

namespace kelvra::recipes {
namespace {

class RecipeFixtureBed : public testing::RecipeBed {};

TEST_F(RecipeFixtureBed, ASiteDebiansWordPressAndAStagedRelease) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = testing::BedSite("rcpfix", "fixture.test");
  EXPECT_EQ(s.Docroot, "/home/rcpfix/domains/fixture.test/public_html");
  struct stat st {};
  ASSERT_EQ(::stat(s.Docroot.c_str(), &st), 0);
  auto ids = sys::userIDs("rcpfix");
  ASSERT_TRUE(ids);
  EXPECT_EQ(static_cast<int>(st.st_uid), ids->uid);
  EXPECT_TRUE(std::filesystem::is_empty(s.Docroot));
  auto node = state::LoadNode();
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Webserver, "apache");
  EXPECT_EQ(node->WordPress.WPCLISHA256.size(), 64u);
  auto dom = state::LoadDomain("fixture.test");
  ASSERT_TRUE(dom);
  EXPECT_EQ(dom->Account, "rcpfix");
  EXPECT_EQ(dom->PHP, "82");

  // The version the image's package holds, as its tree says it.
  const std::string version = testing::WordPressTreeVersion();
  ASSERT_FALSE(version.empty());
  EXPECT_NE(base::ReadFile(std::string(testing::kWordPressTree) + "/wp-includes/version.php").value_or("").find(
                "$wp_version = '" + version + "'"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(std::string(testing::kWordPressTree) + "/wp-config.php"));

  testing::StageReleasesFrom(testing::kWordPressTree, version);
  opreg::Ctx ctx;
  auto release = appengine::appSelectRelease("wordpress", "");
  ASSERT_TRUE(release);
  EXPECT_EQ(release->Version, version);
  auto staged = appengine::appStageRelease(ctx, "wordpress", nullptr, *release, "en_US");
  ASSERT_TRUE(staged) << staged.error().Message();
  EXPECT_TRUE(std::filesystem::exists(staged->Dir + "/wp-login.php"));
  const std::string dir = staged->Dir;
  staged->close();
  EXPECT_FALSE(std::filesystem::exists(dir));
  testing::ForgetStagedReleases();
}

}  // namespace
}  // namespace kelvra::recipes
