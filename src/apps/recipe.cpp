#include "apps/recipe.hpp"

namespace kelvra::apps {

std::vector<account::RecipeHandle> appRecipeList() { return {}; }

}  // namespace kelvra::apps
