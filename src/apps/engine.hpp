// The update engine: one managed installation moved to another release of
// its application and proven. It chooses the release from the signed
// catalogue, takes a restore point, stages the release, lets the recipe
// upgrade, compares the site before and after (probes, new lines in the
// error logs, page markers, the recipe's own checks) and puts the
// installation back from the restore point when anything failed. Every run
// that gets past the refusals leaves a run record; a recipe with a pipeline
// of its own saves its record itself and the engine holds it to a contract.
//
// app.update, the unattended policy runs and the bulk runs all come in
// through appSafeUpgrade. The engine works on the caller's thread, beside the
// node write lock (the recipes run the site's own tools, as the account), and
// holds the installation's own lock (appLockInstallation) while it runs, so
// two changes of one installation never overlap. Past a dry run, it takes a
// turn under the node write lock before it changes anything (appSiteTurn):
// the operations that change the site it runs on (its removal, PHP version,
// document root, the account's suspension) refuse while the installation's
// lock is held (appRefuseWhileChanging), and one that held the node when the
// run began is waited for and finds the run refused. Never call it while
// this process holds the node write lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appengine/checks.hpp"
#include "apps/recipe.hpp"
#include "apps/records.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::apps {

// The version as runs show it: "an unknown version" when blank.
std::string appShownVersion(std::string_view version);

// Refuses what must not start (an owner-moved recipe, a pending setup, a
// release the recipe's gate turns down, a drill without a restore point),
// then runs the recipe's own pipeline under the contract, or the engine's.
// A change's turn under the node write lock (described as `op`), taken with
// the installation's lock held and before anything is changed: nil when the
// site and its account are as `inst` found them; not_found when the site was
// removed, conflict when its account, PHP version, document root or the
// account's state changed ("... nothing was changed — run it again").
base::Error appSiteTurn(const opreg::Ctx& ctx, std::string_view op, const appInstance& inst);
appUpgradeOutcome appSafeUpgrade(opreg::Ctx& ctx, appInstance& inst, const appRecipe& recipe,
                                 const appChangeOptions& opts);
// engine_contract when the run of a recipe's own pipeline cannot be trusted.
base::Error appEnforceContract(const std::optional<AppRun>& run, const appChangeOptions& opts);
// The engine's own pipeline; the run is saved on every way out that has one.
appUpgradeOutcome appGenericUpgrade(opreg::Ctx& ctx, appInstance& inst, const appRecipe& recipe,
                                    const appChangeOptions& opts);
// The baseline: the probe base's "/" and the recipe's probes (trimmed, blanks
// and repeats skipped), each fetched once, failures kept.
std::vector<appengine::appProbeResult> appProbeInstance(opreg::Ctx& ctx, appInstance& inst, const appRecipe& recipe);
// "http", "php-error-log", "dom", then the recipe's own checks.
std::vector<AppCheck> appRunChecks(opreg::Ctx& ctx, appInstance& inst, const appRecipe& recipe,
                                   const std::vector<appengine::appProbeResult>& baseline,
                                   const appengine::appLogMark& phpLog, const appengine::appLogMark& siteLog);
// Makes the entry point throw, for a drill. The file is reached from the
// account's home without a link leading out of it and opened without
// following a link at its last name; it must already be a regular file.
base::Error appInjectDrillFault(const appInstance& inst, const appRecipe& recipe);

}  // namespace kelvra::apps
