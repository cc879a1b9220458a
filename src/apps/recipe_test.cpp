// The recipe registry's start-up stops, each in a child process that must
// print its reason and exit 1.
#include "apps/recipe.hpp"

#include <gtest/gtest.h>

#include "apps/fixture_testing.hpp"

namespace kelvra::apps {
namespace {

using apps::testing::FixtureRecipe;

// A fixture whose description is taken as given, without completion.
class RawRecipe : public FixtureRecipe {
 public:
  explicit RawRecipe(AppRecipeMeta m) : FixtureRecipe(m), raw_(std::move(m)) {}
  AppRecipeMeta meta() const override { return raw_; }

 private:
  AppRecipeMeta raw_;
};

std::shared_ptr<const appRecipe> raw(std::string slug, std::string depth = "full", std::string upgrade = "platform") {
  return std::make_shared<RawRecipe>(
      AppRecipeMeta{.Slug = std::move(slug), .InstallDepth = std::move(depth), .Upgrade = std::move(upgrade)});
}

TEST(AppRecipeRegistryDeathTest, BadDescriptionsStopStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::vector<std::shared_ptr<const appRecipe>> recipes;
    std::string message;
  } cases[] = {
      {{raw("  ")}, "app recipe with no slug"},
      {{raw(" PhpBB "), raw("phpbb")}, "duplicate app recipe phpbb"},
      {{raw("phpbb", "Full")}, "app recipe phpbb declares no install depth"},
      {{raw("phpbb", "")}, "app recipe phpbb declares no install depth"},
      {{raw("phpbb", "setup-pending", "vendor")}, "app recipe phpbb declares no upgrade owner"},
      // The checks run in order: the install depth is reported first.
      {{raw("phpbb", "later", "nobody")}, "app recipe phpbb declares no install depth"},
  };
  for (const Case& c : cases)
    EXPECT_EXIT(
        {
          resetAppRecipes();
          for (const auto& r : c.recipes) registerAppRecipe(r);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "^" + c.message + "\n$")
        << c.message;
}

TEST(AppRecipeRegistry, GoodDescriptionsAreStoredByTheirCleanSlug) {
  resetAppRecipes();
  registerAppRecipe(raw(" PhpBB "));
  registerAppRecipe(raw("drupal", "setup-pending", "owner"));
  ASSERT_TRUE(appRecipeFor("PHPBB "));
  ASSERT_EQ(appRecipeList().size(), 2u);
  EXPECT_EQ(appRecipeList()[0]->meta().Slug, "drupal");
  resetAppRecipes();
  EXPECT_TRUE(appRecipeList().empty());
}

}  // namespace
}  // namespace kelvra::apps
