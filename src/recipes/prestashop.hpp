// The PrestaShop recipe: how the engine recognises, installs, measures and
// checks a PrestaShop shop. A release carries the shop as a second archive,
// prestashop.zip, which the recipe unpacks before the engine places it. The
// platform never moves a shop's releases: PrestaShop upgrades itself through
// a module it fetches from its own marketplace.
//
// The shop is installed by PrestaShop's command-line installer, started
// through the engine's PHP runner as the account with its arguments in the
// runner's argument file; root then removes the installer without following
// a link and finds the back office under the name the installer gave it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/recipe.hpp"
#include "base/error.hpp"
#include "recipes/recipe_base.hpp"

namespace kelvra::recipes {

class prestashopRecipe : public recipeBase, public apps::appReleaseUnwrapper {
 public:
  prestashopRecipe();

  // prestashop.zip unpacked into `shop` beside it; invalid_release without it.
  base::Result<std::string> unwrapRelease(const std::string& unpacked) const override;
};

// PrestaShop's command-line installer, relative to the installation.
inline constexpr std::string_view kPrestashopInstaller = "install/index_cli.php";

// PrestaShop: a readable src/Core/Version.php, whose VERSION constant gives
// the version (empty without one).
std::pair<std::string, bool> prestashopDetect(const std::string& dir);
// A name as first and last name: "Site" "Owner" for an empty one, a single
// word as both, otherwise cut at the last space.
std::pair<std::string, std::string> appSplitName(std::string_view name);
// The first directory in name order whose name begins with "admin" and
// which holds an index.php; "" when none does.
std::string prestashopAdminDir(const std::string& dir);
// The card's line when the website's PHP series is above the shop's
// ceiling ("" otherwise); series are digits ("83"), anything else counts 0.
std::string prestashopCeilingLine(std::string_view sitePHP, std::string_view maxPHP, std::string_view version);

}  // namespace kelvra::recipes
