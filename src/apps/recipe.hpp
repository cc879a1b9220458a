// The application recipe registry, as account removal sees it.
#pragma once

#include <vector>

#include "account/removal.hpp"

namespace kelvra::apps {

// Every registered recipe, sorted by slug. No recipe is registered yet.
std::vector<account::RecipeHandle> appRecipeList();

}  // namespace kelvra::apps
