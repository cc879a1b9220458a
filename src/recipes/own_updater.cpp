/*
 * Turns off the updating built into Joomla and Nextcloud by running their own console scripts
 * through the installation's PHP runner. Each recipe's syncOwnUpdater hands over to a free
 * function that stops at the policy "none", makes the runner, issues its commands and collects
 * failures as notes. ownUpdaterWarning joins those notes into one sentence.
 */
#include "recipes/own_updater.hpp"

#include "recipes/joomla.hpp"
#include "recipes/nextcloud.hpp"
#include "recipes/recipe_tools.hpp"
#include "textfmt/text.hpp"

namespace kelvra::recipes {

using namespace std::chrono_literals;

std::string ownUpdaterWarning(std::string_view app, std::string_view id, const std::vector<std::string>& notes) {
  if (notes.empty()) return "";
  return std::string(app) + "'s own unattended updater could not all be switched off on " + std::string(id) +
         " (Kelvra and " + std::string(app) + " may both act): " + textfmt::Join(notes, "; ");
}

std::string joomlaSyncOwnUpdater(opreg::Ctx& ctx, apps::appInstance& inst, const apps::AppPolicy& policy) {
  // Tested before the runner is made, so "none" works even where the account is missing. Any other
  // value, an empty one included, goes on.
  if (policy.Updates == "none") return "";
  auto runner = instanceRunner(inst);
  if (!runner) return "Joomla's own updater was left as it was: " + textfmt::shortErr(runner.error());
  apps::appPHPRunner& r = **runner;
  // The list comes first because extension:disable is given a numeric id, looked up here by name.
  // If it fails, nothing has been changed yet, hence the early return.
  auto listed = r.run(ctx, 120s, kJoomlaConsole, {"extension:list"});
  if (!listed)
    return "Joomla's own updater was left as it was: its extension list could not be read (" +
           textfmt::shortErr(listed.error()) + ")";
  const auto ids = joomlaExtensionIDs(*listed);
  std::vector<std::string> notes;
  for (const std::string name : {"plg_quickicon_autoupdate", "plg_task_updatenotification"}) {
    auto it = ids.find(name);
    // An extension the site does not list needs no switching off and leaves no note.
    if (it == ids.end()) continue;
    // A failure is noted and the loop goes on, so one extension cannot keep the other enabled.
    if (auto off = r.run(ctx, 120s, kJoomlaConsole, {"extension:disable", std::to_string(it->second)}); !off)
      notes.push_back(name + ": " + textfmt::shortErr(off.error()));
  }
  const std::string url = inst.rec ? inst.rec->URL : "";
  if (auto gone = r.run(ctx, 120s, kJoomlaConsole, {"core:autoupdate:unregister", "--live-site=" + url}); !gone)
    notes.push_back("the site could not be unregistered from Joomla's automated update service (" +
                    textfmt::shortErr(gone.error()) + "); the local half is off either way");
  return ownUpdaterWarning("Joomla", inst.rec ? inst.rec->ID : "", notes);
}

std::string nextcloudSyncOwnUpdater(opreg::Ctx& ctx, apps::appInstance& inst, const apps::AppPolicy& policy) {
  if (policy.Updates == "none") return "";
  auto runner = instanceRunner(inst);
  if (!runner) return "Nextcloud's own updater was left as it was: " + textfmt::shortErr(runner.error());
  apps::appPHPRunner& r = **runner;
  std::vector<std::string> notes;
  // No return on failure: the web updater is still switched off when the notifier could not be.
  if (auto off = r.run(ctx, 600s, kOccScript, {"app:disable", "updatenotification"}); !off)
    notes.push_back("the update notifier: " + textfmt::shortErr(off.error()));
  // Without --type=boolean, occ would store the value as a string.
  if (auto off = r.run(ctx, 600s, kOccScript, {"config:system:set", "upgrade.disable-web", "--value=true", "--type=boolean"});
      !off)
    notes.push_back("the web updater: " + textfmt::shortErr(off.error()));
  return ownUpdaterWarning("Nextcloud", inst.rec ? inst.rec->ID : "", notes);
}

std::string joomlaRecipe::syncOwnUpdater(opreg::Ctx& ctx, apps::appInstance& inst,
                                         const apps::AppPolicy& policy) const {
  return joomlaSyncOwnUpdater(ctx, inst, policy);
}

std::string nextcloudRecipe::syncOwnUpdater(opreg::Ctx& ctx, apps::appInstance& inst,
                                            const apps::AppPolicy& policy) const {
  return nextcloudSyncOwnUpdater(ctx, inst, policy);
}

}  // namespace kelvra::recipes
