// Switching an application's own unattended updater off while the
// platform's policy updates the installation, so that the two never act on
// one site at once. Only ever off: a policy of "none" leaves the updater as
// it is, also one switched off before. Neither switch fails the operation
// that called it: every problem becomes the warning text it returns (empty
// when the switch did all it had to).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apps/recipe.hpp"

namespace kelvra::recipes {

// The switches of joomlaRecipe and nextcloudRecipe.
//
// Joomla: plg_quickicon_autoupdate and plg_task_updatenotification
// disabled (those the extension list names), the site unregistered from
// Joomla's automated update service.
std::string joomlaSyncOwnUpdater(opreg::Ctx& ctx, apps::appInstance& inst, const apps::AppPolicy& policy);
// Nextcloud: the app "updatenotification" disabled and the web updater
// switched off (upgrade.disable-web); both steps are always tried.
std::string nextcloudSyncOwnUpdater(opreg::Ctx& ctx, apps::appInstance& inst, const apps::AppPolicy& policy);

// "<app>'s own unattended updater could not all be switched off on <id>
// (Kelvra and <app> may both act): <notes joined by "; ">", or "" without
// notes.
std::string ownUpdaterWarning(std::string_view app, std::string_view id, const std::vector<std::string>& notes);

}  // namespace kelvra::recipes
