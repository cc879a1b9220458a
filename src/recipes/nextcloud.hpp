// The Nextcloud recipe: how the engine recognises, installs, measures,
// updates, checks and pauses a Nextcloud instance.
//
// Nextcloud's own work is done by its occ script at the top of the
// installation, started through the engine's PHP runner as the account, in
// the installation directory, with the site's PHP and a time limit; each
// operation makes its own runner and closes it on every way out. An instance
// installed here keeps its files outside the document root, in
// /home/<account>/nextcloud-data/<name>, which the install makes and never
// removes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/recipe.hpp"
#include "base/error.hpp"
#include "recipes/recipe_base.hpp"

namespace kelvra::recipes {

class nextcloudRecipe : public recipeBase, public apps::appMaintainer, public apps::appUpdaterSync {
 public:
  nextcloudRecipe();

  base::Result<bool> readMaintenance(opreg::Ctx& ctx, apps::appInstance& inst) const override;
  base::Error setMaintenance(opreg::Ctx& ctx, apps::appInstance& inst, bool on,
                             const apps::appMaintenanceNote& note) const override;

  // Switches Nextcloud's own updater off unless the policy is "none"; a
  // warning text when that was not done whole (own_updater.cpp).
  std::string syncOwnUpdater(opreg::Ctx& ctx, apps::appInstance& inst, const apps::AppPolicy& policy) const override;
};

// The script occ is started as, relative to the installation.
inline constexpr std::string_view kOccScript = "occ";
// The most entries of Nextcloud's integrity list a card keeps.
inline constexpr size_t kNextcloudIntegrityMax = 50;

// The $OC_VersionString of version.php, and whether it is there: a tree is
// Nextcloud only when its version can be read.
std::pair<std::string, bool> nextcloudDetect(const std::string& dir);
// /home/<account>/nextcloud-data/<name>: the domain, then "-" and the path
// below the document root (surrounding "/" removed, inner "/" as "-") when
// the instance is not at the top.
std::string nextcloudDataDir(std::string_view account, std::string_view domain, std::string_view path);

// The verdict of `occ integrity:check-core --output=json` ("ok", "modified"
// or "unknown") and at most kNextcloudIntegrityMax entries "<file>: <problem>".
struct nextcloudIntegrityVerdict {
  std::string Verdict;
  std::vector<std::string> Entries;
};
nextcloudIntegrityVerdict nextcloudIntegrity(std::string_view json);

}  // namespace kelvra::recipes
