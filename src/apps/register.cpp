/*
 * Connects the application engine to the rest of the program. registerApps enters the app
 * operations in the operation registry, and the other three public functions fill hooks of the
 * advisor, the reconcile and the account code. Those hooks run later, on their owner's call, and
 * read the stores or the recipes afresh each time; nothing is kept here between calls. What they
 * hand over is cut down to the types of the asking side, so those modules need not handle engine
 * records. The recipes have to be registered before account removal asks for them.
 */
#include "apps/register.hpp"

#include "account/removal.hpp"
#include "account/site_work.hpp"
#include "advisor/hooks.hpp"
#include "lifecycle/reconcile.hpp"
#include "apps/bulk.hpp"
#include "apps/install.hpp"
#include "apps/maintenance.hpp"
#include "apps/mirror.hpp"
#include "apps/ops.hpp"
#include "apps/policy.hpp"
#include "apps/recipe.hpp"
#include "apps/records.hpp"
#include "apps/requirements.hpp"
#include "apps/timers.hpp"
#include "apps/update.hpp"
#include "opreg/registry.hpp"

namespace kelvra::apps {

namespace {

// Gives account removal the owner and directory of the restore points of all installations, since
// the empty text sets no filter. A missing snapshot directory gives an empty list, and records
// that cannot be read are left out, so only a failure of the listing itself comes back as an
// error.
base::Result<std::vector<account::RestorePoint>> restorePoints() {
  auto list = ListAppSnapshots("");
  if (!list) return base::Fail(list.error());
  std::vector<account::RestorePoint> out;
  // The list belongs to this call and is dropped afterwards, so its strings can be moved out. The
  // snapshot entries must not be read again after this loop.
  for (AppSnapshot& s : *list) out.push_back({std::move(s.Account), std::move(s.Root)});
  return out;
}

// Every recipe as account removal sees it: its installations of an account
// and forgetting one of them.
std::vector<account::RecipeHandle> removalRecipes() {
  std::vector<account::RecipeHandle> out;
  // The recipe list is read on every call, so the handles match the recipes registered at that
  // moment, not those present when the hook was set.
  for (const appRecipe* r : appRecipeList()) {
    account::RecipeHandle h{.Slug = r->meta().Slug};
    // The closure holds a plain pointer to the recipe, not a copy, so a handle must not be used
    // after its recipe is gone. The account is handed to the recipe, which does the filtering.
    h.Instances = [r](std::string_view acc) -> base::Result<std::vector<std::optional<account::Installation>>> {
      auto list = r->instances(acc);
      if (!list) return base::Fail(list.error());
      std::vector<std::optional<account::Installation>> out;
      // The handle's signature asks for optional entries, but each one made here holds a value.
      // Only the id and the account are passed on; the id is what Detach below takes back.
      for (AppRecord& rec : *list) out.push_back(account::Installation{std::move(rec.ID), std::move(rec.Account)});
      return out;
    };
    // Detaching goes through the recipe and not straight to AppRegistry::Detach, because WordPress
    // sites live in a registry of their own. The context is the caller's at the time of the call,
    // so it is a parameter and not captured.
    h.Detach = [r](opreg::Ctx& ctx, std::string_view id) { return r->detach(ctx, id); };
    out.push_back(std::move(h));
  }
  return out;
}

// The unattended updates: their switch and window, and the pass the
// automatic-update timer starts.
void registerAppAutoUpdates() {
  // Showing and setting share this one operation, so a call that only wants to look is also
  // registered as a POST that mutates.
  opreg::Register<AppAutoParams, AppAutoView>({.Name = "app.auto",
                                               .Summary = "Show or set the node's application auto-update timer and window",
                                               .Method = "POST",
                                               .Path = "/v1/apps/auto",
                                               .CLI = "app auto",
                                               .Mutates = true,
                                               .Unlocked = true},
                                              appAutoOp);
  // The unattended counterpart of app.update: it takes its choices from the stored policies, where
  // an installation without a policy counts as "security".
  opreg::Register<AppUpdateAllParams, AppUpdateRunResult>(
      {.Name = "app.update.all",
       .Summary = "Carry out every installation's auto-update policy, each behind a restore point",
       .Method = "POST",
       .Path = "/v1/apps/update-all",
       .CLI = "app update-all",
       .Mutates = true,
       .Unlocked = true,
       .AIHidden = true},
      appUpdateAllOp);
}

// The maintenance switch of installations: one switched, and the listing.
void registerAppMaintenance() {
  // This operation and the listing below share one path and are told apart by the method alone, so
  // neither method can be changed without looking at the other.
  opreg::Register<AppMaintenanceParams, AppMaintenanceResult>(
      {.Name = "app.maintenance",
       .Summary = "Take an application out of service, or put it back, through its own switch",
       .Method = "POST",
       .Path = "/v1/apps/maintenance",
       .CLI = "app maintenance",
       .Mutates = true,
       .Unlocked = true,
       .AIHidden = true},
      appMaintenanceOp);
  // The reading half is open to the user role and does not mutate; the switch above names no role.
  opreg::Register<AppMaintenanceReadParams, AppMaintenanceView>(
      {.Name = "app.maintenance.list",
       .Summary = "Which installations are out of service, and which cannot be",
       .Method = "GET",
       .Path = "/v1/apps/maintenance",
       .CLI = "app maintenance-list",
       .Roles = {"user"}},
      appMaintenanceListOp);
}

}  // namespace

// Expected once at start-up, with a registrar that adds the recipes. The operations registered
// below do not depend on which recipes it adds.
void registerApps(AppRecipeRegistrar recipes) {
  // The reset has to come before the registrar, or it would undo what the registrar had just
  // added.
  resetAppRecipes();
  // An empty registrar is allowed: the operations are still registered, only no recipes are added
  // here.
  if (recipes) recipes();
  opreg::Register<AppRecipesParams, AppRecipeList>({.Name = "app.recipes",
                                                    .Summary = "List the applications this node can install",
                                                    .Method = "GET",
                                                    .Path = "/v1/apps/recipes",
                                                    .CLI = "app recipes",
                                                    .Roles = {"user"}},
                                                   appRecipes);
  // Shares its path with app.attach; GET lists and POST attaches.
  opreg::Register<AppListParams, AppList>({.Name = "app.list",
                                           .Summary = "List the managed applications, with their card",
                                           .Method = "GET",
                                           .Path = "/v1/apps",
                                           .CLI = "app list",
                                           .Roles = {"user"}},
                                          appListOp);
  // Unlocked means that it runs beside other operations and not under the node write lock. Its
  // registry changes therefore depend on appRegistryUpdate, which reloads under the registry's own
  // lock; saving a copy loaded earlier could drop an entry attached in the meantime.
  opreg::Register<AppScanParams, AppScanResult>({.Name = "app.scan",
                                                 .Summary = "Find application installations and bring them under management",
                                                 .Method = "POST",
                                                 .Path = "/v1/apps/scan",
                                                 .CLI = "app scan",
                                                 .Mutates = true,
                                                 .Roles = {"user"},
                                                 .Unlocked = true,
                                                 .AIHidden = true},
                                                appScan);
  opreg::Register<AppAttachParams, AppAttachResult>({.Name = "app.attach",
                                                     .Summary = "Bring one application installation under management",
                                                     .Method = "POST",
                                                     .Path = "/v1/apps",
                                                     .CLI = "app attach",
                                                     .Mutates = true,
                                                     .Unlocked = true,
                                                     .AIHidden = true},
                                                    appAttach);
  // The only path here with a placeholder, and the only DELETE, so it cannot be confused with
  // fixed paths such as /v1/apps/scan. The value is an installation id.
  opreg::Register<AppDetachParams, AppDetachResult>({.Name = "app.detach",
                                                     .Summary = "Stop managing an application (the installation is left alone)",
                                                     .Method = "DELETE",
                                                     .Path = "/v1/apps/{instance}",
                                                     .CLI = "app detach",
                                                     .Mutates = true,
                                                     .Unlocked = true,
                                                     .AIHidden = true},
                                                    appDetach);
  // The only GET operation in this file that does not name the user role.
  opreg::Register<AppRequirementsParams, AppRequirementReport>(
      {.Name = "app.requirements",
       .Summary = "What an application needs from a website, and whether it has it",
       .Method = "GET",
       .Path = "/v1/apps/requirements",
       .CLI = "app requirements"},
      appRequirementsOp);
  // The only operation here marked as billable and as returning a secret, so its result needs more
  // care than the others when it is logged or passed on. It has to stay Unlocked because an
  // install waits for the directory and installation locks.
  opreg::Register<AppInstallParams, AppInstallResult>({.Name = "app.install",
                                                       .Summary = "Install an application from the platform mirror",
                                                       .Method = "POST",
                                                       .Path = "/v1/apps/install",
                                                       .CLI = "app install",
                                                       .Mutates = true,
                                                       .Unlocked = true,
                                                       .Billable = true,
                                                       .ReturnsSecret = true},
                                                      appInstallOp);
  // Besides app.scan, the only mutating operation here that names the user role.
  opreg::Register<AppInspectParams, AppInspectResult>({.Name = "app.inspect",
                                                       .Summary = "Re-measure an application's card now",
                                                       .Method = "POST",
                                                       .Path = "/v1/apps/inspect",
                                                       .CLI = "app inspect",
                                                       .Mutates = true,
                                                       .Roles = {"user"},
                                                       .Unlocked = true},
                                                      appInspect);
  // Unlocked is required, not just convenient. An update holds the installation's lock, and that
  // lock must never be waited for while the node write lock is held; running this under the node
  // lock would break that order and could leave two operations waiting for each other.
  opreg::Register<AppUpdateParams, AppRunResult>(
      {.Name = "app.update",
       .Summary = "Update an application behind a restore point, with checks and automatic rollback",
       .Method = "POST",
       .Path = "/v1/apps/update",
       .CLI = "app update",
       .Mutates = true,
       .Unlocked = true},
      appUpdateOp);
  // Answers with the same type as app.list, so a change to AppList affects both operations.
  opreg::Register<AppPolicyParams, AppList>({.Name = "app.policy",
                                             .Summary = "Set an installation's auto-update policy",
                                             .Method = "POST",
                                             .Path = "/v1/apps/policy",
                                             .CLI = "app policy",
                                             .Mutates = true,
                                             .Unlocked = true},
                                            appPolicyOp);
  // The history is short by design: SaveAppRun keeps the 20 newest runs of an installation, so
  // older ones cannot be listed.
  opreg::Register<AppRunsParams, AppRunList>({.Name = "app.runs",
                                              .Summary = "The engine's history for an installation",
                                              .Method = "GET",
                                              .Path = "/v1/apps/runs",
                                              .CLI = "app runs",
                                              .Roles = {"user"}},
                                             appRunsOp);
  opreg::Register<AppSnapshotsParams, AppSnapshotList>({.Name = "app.snapshots",
                                                        .Summary = "The restore points an installation has",
                                                        .Method = "GET",
                                                        .Path = "/v1/apps/snapshots",
                                                        .CLI = "app snapshots",
                                                        .Roles = {"user"}},
                                                       appSnapshots);
  // The only operation here marked Destructive. Like an update it holds the installation's lock,
  // so it must stay Unlocked for the same reason.
  opreg::Register<AppRestoreParams, AppRestoreResult>({.Name = "app.restore",
                                                       .Summary = "Put an installation back from a restore point",
                                                       .Method = "POST",
                                                       .Path = "/v1/apps/restore",
                                                       .CLI = "app restore",
                                                       .Mutates = true,
                                                       .Unlocked = true,
                                                       .Destructive = true,
                                                       .AIHidden = true},
                                                      appRestore);
  registerAppAutoUpdates();
  registerAppMaintenance();
  // Carries AIHidden although app.update, app.inspect and app.policy, whose work it can do for
  // several installations, do not. A change to one of those three is likely to matter here too.
  opreg::Register<AppBulkParams, AppBulkResult>(
      {.Name = "app.bulk",
       .Summary = "Update, re-measure, set the policy of or take out of service several installations at once",
       .Method = "POST",
       .Path = "/v1/apps/bulk",
       .CLI = "app bulk",
       .Mutates = true,
       .Unlocked = true,
       .AIHidden = true},
      appBulkOp);
  // The fetching half of the mirror pair; app.mirror.list below only reads and is open to the user
  // role.
  opreg::Register<AppMirrorSyncParams, AppMirrorSyncResult>(
      {.Name = "app.mirror.sync",
       .Summary = "Fetch the signed application catalogue from the platform mirror",
       .Method = "POST",
       .Path = "/v1/apps/mirror/sync",
       .CLI = "app mirror sync",
       .Mutates = true,
       .Unlocked = true},
      appMirrorSync);
  opreg::Register<AppMirrorListParams, AppMirrorList>({.Name = "app.mirror.list",
                                                       .Summary = "What the platform mirror carries on this node's channel",
                                                       .Method = "GET",
                                                       .Path = "/v1/apps/mirror",
                                                       .CLI = "app mirror list",
                                                       .Roles = {"user"}},
                                                      appMirrorList);
}

// The hooks object is shared and reached by reference, so these assignments replace whatever was
// set before. The closures capture nothing and can be called at any later time.
void registerAdvisorHooks() {
  advisor::AdvisorHooks& h = advisor::advisorHooks();
  h.appRuns = []() -> base::Result<std::vector<advisor::appRunFacts>> {
    // No installation filter and no limit, since 0 means unlimited. The amount stays modest
    // because the store keeps 20 runs per installation: three installations give about 60 entries.
    auto runs = ListAppRuns("", 0);
    if (!runs) return base::Fail(runs.error());
    std::vector<advisor::appRunFacts> out;
    for (AppRun& r : *runs) {
      // Designated initialisers must follow the order in which appRunFacts declares its members,
      // so reordering that struct breaks this line. Strings are moved out of the local list; times
      // and flags are copied.
      out.push_back({.Instance = std::move(r.Instance), .Account = std::move(r.Account), .Action = std::move(r.Action),
                     .Verdict = std::move(r.Verdict), .RollbackDetail = std::move(r.RollbackDetail),
                     .StartedAt = r.StartedAt, .RolledBack = r.RolledBack, .DryRun = r.DryRun});
    }
    return out;
  };
  h.installationAccounts = []() -> base::Result<std::vector<std::string>> {
    auto all = appEveryInstallation("");
    if (!all) return base::Fail(all.error());
    std::vector<std::string> out;
    // One entry per installation, not per account: an account with three installations appears
    // three times, so a caller that counts accounts has to remove the duplicates.
    for (AppRecord& rec : *all) out.push_back(std::move(rec.Account));
    return out;
  };
}

void registerAppsReconcile() {
  lifecycle::SetStep(lifecycle::Step::AppRefreshTimers, [](lifecycle::ReconcileInput& in) {
    // This step ends without an error whatever happens to the timers, so it cannot make the
    // reconcile report a failure.
    ensureAppRefreshTimers(in.ctx);
    return base::Error();
  });
  // Here the outcome is handed back, unlike in the step above, so a timer that cannot be rendered
  // is reported to the reconcile.
  lifecycle::SetStep(lifecycle::Step::AppUpdateTimer,
                     [](lifecycle::ReconcileInput& in) { return appRenderUpdateTimer(in.node); });
}

void registerAccountHooks() {
  // Plain function addresses are stored, so nothing is read at this point. The restore points and
  // recipes are looked up when a removal runs, which is why this may be called before
  // registerApps.
  account::removalSteps().AppRestorePoints = &restorePoints;
  account::removalSteps().Recipes = &removalRecipes;
  // The check is asked by operations that already hold the node write lock. It must therefore
  // answer at once with a conflict and never wait for an installation's lock; a replacement has to
  // keep to that.
  account::siteWorkCheck() = &appRefuseWhileChanging;
}

}  // namespace kelvra::apps
