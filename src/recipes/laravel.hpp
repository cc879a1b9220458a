// The Laravel recipe: how the engine recognises, installs, measures and
// checks a Laravel application skeleton. The platform never moves its
// releases (its dependencies belong to the customer's code) and installs it
// only at the top of a website's document root.
//
// The skeleton's own work (the application key, the migrations, the storage
// link) is done by its artisan, started through the engine's PHP runner as
// the account in the installation directory. Root writes only the
// environment file and the document root's rewrite file, both the account's.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/recipe.hpp"
#include "base/error.hpp"
#include "recipes/recipe_base.hpp"

namespace kelvra::recipes {

class laravelRecipe : public recipeBase, public apps::appPlacementLimiter {
 public:
  laravelRecipe();

  std::string placementRefusal(std::string_view path) const override;
};

// The application's own command line, relative to the installation.
inline constexpr std::string_view kLaravelArtisan = "artisan";

// A Laravel application: `artisan` and a readable framework Application.php
// below vendor/; the version from its VERSION constant (empty without one).
std::pair<std::string, bool> laravelDetect(const std::string& dir);
// .env from the release's .env.example with the platform's values merged in
// (mode 0600, the account's); invalid_release without an example.
base::Error laravelWriteEnv(int uid, int gid, const apps::AppInstallRequest& req);
// The example's text with each line of a key of `values` replaced by
// "<key>=<value>", the keys no line took appended in byte order below
// "# Added by Kelvra"; comments and order kept.
std::string laravelApplyEnv(std::string_view example, const std::map<std::string, std::string>& values);
// A value as the framework's environment reader takes it back unchanged:
// bare when it holds nothing that reader treats specially, else between
// double quotes with backslashes doubled and '"' and '$' escaped.
std::string laravelEnvQuote(std::string_view value);
// The document root's .htaccess (mode 0644, the account's): the dot files
// denied, the framework's own directories and files refused, and every
// other request not yet below <base>public/ rewritten into public/.
base::Error laravelWriteHTAccess(const std::string& dir, std::string_view basePath, int uid, int gid);

}  // namespace kelvra::recipes
