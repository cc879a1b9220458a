/*
 * Applies one action to a selection of installations and turns each outcome into a row. appBulkOp
 * checks the request, picks the records and drives appBulkLoop, which calls appBulkOne for each
 * record within the limit; policy and inspect are handled there, update and maintenance in
 * functions of their own. The row is passed along by value and ended() gives it its final status
 * and detail. One installation's trouble stays in its row, while a bad request, a lack of root or
 * a failed listing fails the whole run. Dry runs return "planned" ahead of the call that would
 * make the change.
 */
#include "apps/bulk.hpp"

#include <chrono>

#include "appengine/stage.hpp"
#include "apps/engine.hpp"
#include "apps/maintenance.hpp"
#include "apps/ops.hpp"
#include "apps/policy.hpp"
#include "apps/recipe.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::apps {

namespace {

// Returns the row it was given so that callers can finish and return in one statement. They return
// by value, so the row is copied out before their local one goes away.
AppBulkRow& ended(AppBulkRow& row, std::string status, std::string detail) {
  row.Status = std::move(status);
  row.Detail = std::move(detail);
  return row;
}

std::string noRecipe(const AppRecord& rec) { return "this node has no recipe for " + rec.App + " any more"; }

}  // namespace

int64_t appBulkSeconds(std::chrono::nanoseconds took) {
  // Adding half a second before the truncating cast does the rounding: 1.4 s becomes 1.9 and gives
  // 1, 1.5 s becomes 2.0 and gives 2.
  return std::chrono::duration_cast<std::chrono::seconds>(took + std::chrono::milliseconds(500)).count();
}

std::set<std::string> appBulkPicked(std::string_view text) {
  std::set<std::string> out;
  // The set folds repeated ids into one, and ids differing only in case count as repeats.
  for (const std::string& piece : textfmt::splitList(text)) out.insert(base::ascii::ToLower(piece));
  return out;
}

AppBulkRow appBulkUpdateOne(opreg::Ctx& ctx, AppRecord& rec, const AppBulkParams& p, AppBulkRow row) {
  auto found = appRecipeFor(rec.App);
  if (!found) return ended(row, "skipped", noRecipe(rec));
  const appRecipe& recipe = **found;
  const AppRecipeMeta meta = recipe.meta();
  if (meta.Upgrade != "platform")
    return ended(row, "skipped",
                 meta.UpgradeNote.empty() ? "this platform does not move its releases" : meta.Name + ": " + meta.UpgradeNote);
  // The run below always asks for a restore point, so a policy that rules one out is a reason to
  // skip rather than something to override.
  if (rec.Policy && rec.Policy->Unsafe)
    return ended(row, "skipped",
                 "its policy switches off the restore point, and a bulk run will not update without a way back — "
                 "update it on its own if that is what you want");
  auto inst = appOpenInstance(ctx, rec);
  if (!inst) return ended(row, "skipped", "it could not be opened: " + textfmt::shortErr(inst.error()));
  // The interface is optional: a recipe that does not implement it has no objection, and neither
  // does one answering with an empty string.
  if (const auto* b = dynamic_cast<const appUpdateBlocker*>(&recipe))
    if (std::string why = b->notUpdatable(*inst); !why.empty()) return ended(row, "skipped", std::move(why));
  row.From = recipe.detect(inst->dir).first;
  auto release = appengine::appSelectRelease(rec.App, p.Version);
  if (!release) return ended(row, "skipped", "no release could be chosen: " + textfmt::shortErr(release.error()));
  row.To = release->Version;
  // An undetected version does not count as up to date, so such an installation goes on to the
  // update.
  if (!row.From.empty() && row.From == release->Version) return ended(row, "skipped", "it is already on " + row.From);
  if (const auto* g = dynamic_cast<const appReleaseGate*>(&recipe))
    if (std::string why = g->refuseRelease(*inst, *release); !why.empty()) return ended(row, "skipped", std::move(why));
  if (p.DryRun == "on")
    return ended(row, "planned", base::Sprintf("would move from %s to %s", appShownVersion(row.From), release->Version));

  appUpgradeOutcome out = appSafeUpgrade(ctx, *inst, recipe,
                                         {.Version = p.Version, .Snapshot = true, .DBRollback = "auto", .DryRun = false,
                                          .Drill = false, .Reason = "bulk"});
  // Copied before the error is looked at, so a failed row still names its run. The run's From and
  // To replace the values worked out above, because the engine is given p.Version and not the
  // release chosen here.
  if (out.Run) {
    row.Run = out.Run->ID;
    row.From = out.Run->From;
    row.To = out.Run->To;
  }
  if (out.Err) return ended(row, "failed", textfmt::shortErr(out.Err));
  if (!out.Run) return ended(row, "failed", "the engine returned no run record");
  const AppRun& run = *out.Run;
  if (run.Verdict == "nothing-to-do") return ended(row, "skipped", "nothing to update");
  // Tested ahead of the verdict, so a run that was rolled back can never be reported as ok.
  if (run.RolledBack) return ended(row, "failed", "the update was rolled back: " + run.RollbackDetail);
  if (run.Verdict == "green") {
    row.Changed = true;
    return ended(row, "ok", base::Sprintf("%s → %s", appShownVersion(run.From), run.To));
  }
  return ended(row, "failed", "verdict " + run.Verdict);
}

AppBulkRow appBulkMaintenanceOne(opreg::Ctx& ctx, AppRecord& rec, const AppBulkParams& p, AppBulkRow row) {
  auto found = appRecipeFor(rec.App);
  if (!found) return ended(row, "skipped", noRecipe(rec));
  const AppRecipeMeta meta = (*found)->meta();
  // Both are required: the recipe must implement the interface and its meta must declare support.
  if (!dynamic_cast<const appMaintainer*>(*found) || !meta.Maintenance.Supported)
    return ended(row, "skipped", appMaintenanceHow(meta.Maintenance.How));
  if (p.DryRun == "on") return ended(row, "planned", "would go " + p.State + " through " + meta.Maintenance.How);
  auto done = appMaintenanceOp(ctx, {.Instance = rec.ID, .State = p.State, .Title = "", .Message = p.Message, .Account = ""});
  if (!done) return ended(row, "failed", textfmt::shortErr(done.error()));
  // An installation already in the wanted state ends "ok" with Changed false, which separates it
  // from one that was really switched.
  row.Changed = done->Changed;
  return ended(row, "ok", "maintenance mode " + done->State + (done->Changed ? "" : " (it already was)"));
}

AppBulkRow appBulkOne(opreg::Ctx& ctx, AppRecord& rec, const AppBulkParams& p) {
  AppBulkRow row{.Instance = rec.ID, .App = rec.App, .Account = rec.Account, .Status = "ok"};
  const bool dry = p.DryRun == "on";
  if (p.Action == "policy") {
    if (dry) return ended(row, "planned", "its auto-update policy would become `" + p.Updates + "`");
    if (auto r = appPolicyOp(ctx, {.Instance = rec.ID, .Updates = p.Updates, .Unsafe = ""}); !r)
      return ended(row, "failed", textfmt::shortErr(r.error()));
    row.Changed = true;
    return ended(row, "ok", "its auto-update policy is now `" + p.Updates + "`");
  }
  if (p.Action == "inspect") {
    if (dry) return ended(row, "planned", "its card would be re-measured");
    if (auto r = appInspect(ctx, {.Account = "", .Instance = rec.ID}); !r)
      return ended(row, "failed", textfmt::shortErr(r.error()));
    row.Changed = true;
    return ended(row, "ok", "card re-measured");
  }
  if (p.Action == "update") return appBulkUpdateOne(ctx, rec, p, std::move(row));
  if (p.Action == "maintenance") return appBulkMaintenanceOne(ctx, rec, p, std::move(row));
  return ended(row, "failed", "unknown action " + p.Action);
}

base::Result<AppBulkResult> appBulkOp(opreg::Ctx& ctx, const AppBulkParams& p) {
  AppBulkResult out{.Action = p.Action, .DryRun = p.DryRun == "on"};
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  // The two sides are equal exactly when the request is wrong. With neither given it is true ==
  // true, with both false == false; naming just one makes them differ.
  if (p.Account.empty() == (p.All != "on"))
    return base::Fail(opreg::Fail("invalid_parameter", "account",
                                  "name exactly one of --account <user> or --all: a bulk run over every installation "
                                  "on the node is something to type, not something to default to"));
  if (p.Action == "policy" && p.Updates.empty())
    return base::Fail(opreg::Fail("invalid_parameter", "updates", "a policy run needs --updates none|security|all"));
  // After the check above, an empty account can only mean that --all was given.
  auto all = appEveryInstallation(p.Account);
  if (!all) return base::Fail(all.error());
  std::vector<AppRecord> chosen;
  if (std::set<std::string> picked = appBulkPicked(p.Instances); !picked.empty()) {
    for (AppRecord& rec : *all)
      if (picked.erase(base::ascii::ToLower(rec.ID))) chosen.push_back(std::move(rec));
    for (const std::string& id : picked) {  // std::set: ascending
      out.Rows.push_back({.Instance = id, .Status = "skipped", .Detail = "not a managed installation of this selection"});
      // These rows never pass through appBulkLoop, so they are counted here, and they do not use
      // up the limit.
      out.Skipped++;
    }
  } else {
    chosen = std::move(*all);
  }
  if (chosen.empty()) return out;

  // The callbacks capture locals by reference, which holds because the loop finishes before
  // returning. With a limit of 2 and five chosen, the first two are worked on and the other three
  // get the "skipped" row built by the last callback.
  appBulkLoop(
      ctx, {.action = p.Action, .noun = "installation", .limit = p.Limit, .dryRun = out.DryRun}, chosen.size(), out,
      out.Rows, [&](size_t i) { return chosen[i].ID; }, [&](size_t i) { return appBulkOne(ctx, chosen[i], p); },
      [&](size_t i, std::string detail) {
        const AppRecord& rec = chosen[i];
        return AppBulkRow{.Instance = rec.ID, .App = rec.App, .Account = rec.Account, .Status = "skipped",
                          .Detail = std::move(detail)};
      });
  return out;
}

std::string AppBulkResult::Text() const {
  // The heading counts rows, so unmatched ids are included: a dry update run with three rows
  // starts "APPLICATION BULK UPDATE (dry run) — 3 installation(s)".
  return appBulkText("APPLICATION", "installation", *this, Rows, [](const AppBulkRow& r) { return r.Instance; });
}

}  // namespace kelvra::apps
