#include "apps/register.hpp"

#include "account/removal.hpp"
#include "apps/recipe.hpp"
#include "apps/snapshot.hpp"

namespace kelvra::apps {

namespace {

base::Result<std::vector<account::RestorePoint>> restorePoints() {
  auto list = ListAppSnapshots("");
  if (!list) return base::Fail(list.error());
  std::vector<account::RestorePoint> out;
  for (AppSnapshot& s : *list) out.push_back({std::move(s.Account), std::move(s.Root)});
  return out;
}

}  // namespace

void registerAccountHooks() {
  account::removalSteps().AppRestorePoints = &restorePoints;
  account::removalSteps().Recipes = &removalRecipes;
}

}  // namespace kelvra::apps
