/*
 * Moves one managed installation to another release through the update engine, and lists the runs
 * the engine has recorded. An update goes from appUpdateOp to appUpdateRun, which resolves and
 * opens the installation and hands it to appSafeUpgrade. The outcome can hold a failure, a run or
 * both, and appUpdateOp folds it into a single result. The history is gathered per visible
 * installation and only then sorted and cut.
 */
#include "apps/update.hpp"

#include <algorithm>

#include "apps/engine.hpp"
#include "apps/ops.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::apps {

std::string AppRunResult::Text() const {
  const AppRun& r = Run;
  std::string out = base::Sprintf("[kelvra] %s — %s\n", r.Instance, r.Verdict);
  if (!r.From.empty() || !r.To.empty())
    out += base::Sprintf("  version:      %s → %s\n", appShownVersion(r.From), appShownVersion(r.To));
  // A run that changed things without a restore point says so; a dry run without one prints no
  // line at all.
  if (!r.Snapshot.empty())
    out += base::Sprintf("  restore point %s\n", r.Snapshot);
  else if (!r.DryRun)
    out += "  restore point (none)\n";
  if (!r.Delegate.empty()) out += base::Sprintf("  ran through the WordPress toolkit as %s\n", r.Delegate);
  for (const AppCheck& c : r.Checks)
    out += base::Sprintf("  %-18s %-8s %s\n", c.Name, c.Status, textfmt::clip(c.Detail, 90));
  // The detail can be set without a rollback, as when a drill finds no entry point to break, and
  // is shown then too.
  if (r.RolledBack || !r.RollbackDetail.empty()) out += base::Sprintf("  rollback:     %s\n", r.RollbackDetail);
  return textfmt::trimTrailingNewlines(std::move(out));
}

std::string AppRunList::Text() const {
  std::string out = "APPLICATION RUNS";
  if (empty()) return out + "\n  (none)";
  for (const AppRun& r : *this)
    out += base::Sprintf("\n  %-40s %-10s %-8s %s%s", r.Instance, r.Verdict, r.Action, textfmt::humanAge(r.StartedAt),
                         r.RolledBack ? " rolled back" : "");
  return out;
}

// Only the exact word `off` gives up the restore point; an empty value still takes one.
appChangeOptions appUpdateOptions(const AppUpdateParams& p) {
  return {.Version = p.Version,
          .Snapshot = p.Snapshot != "off",
          .DBRollback = p.DBRollback,
          .DryRun = p.DryRun,
          .Drill = p.Drill,
          .Reason = "manual"};
}

base::Error appFailureWithRun(const base::Error& err, const AppRun& run) {
  const std::string where =
      base::Sprintf("; the run is %s (kelvctl app runs --instance %s)", run.ID, run.Instance);
  if (const auto* f = base::As<opreg::Failure>(err)) {
    opreg::Failure named = *f;
    named.Message += where;
    // MessageMsg belongs to the text before the run was added, so it is dropped here.
    named.MessageMsg.reset();
    return opreg::FailureOf(std::move(named));
  }
  return base::Errorf("%w%s", err, where);
}

// The early returns carry no run, so the caller passes their failures on unchanged.
appUpgradeOutcome appUpdateRun(opreg::Ctx& ctx, const AppUpdateParams& p) {
  if (base::Error err = sys::RequireRoot()) return {std::nullopt, err};
  auto resolved = appResolve(ctx, p.Instance);
  if (!resolved) return {std::nullopt, resolved.error()};
  auto& [rec, recipe] = *resolved;
  auto inst = appOpenInstance(ctx, rec);
  if (!inst) return {std::nullopt, inst.error()};
  return appSafeUpgrade(ctx, *inst, *recipe, appUpdateOptions(p));
}

base::Result<AppRunResult> appUpdateOp(opreg::Ctx& ctx, const AppUpdateParams& p) {
  appUpgradeOutcome out = appUpdateRun(ctx, p);
  if (out.Err && out.Run) return base::Fail(appFailureWithRun(out.Err, *out.Run));
  if (out.Err) return base::Fail(out.Err);
  AppRunResult res;
  if (out.Run) res.Run = std::move(*out.Run);
  return res;
}

base::Result<AppRunList> appRunsFor(const opreg::Ctx& ctx, std::string_view account, std::string_view instance,
                                    int64_t limit) {
  auto rows = appVisibleNamed(ctx, account, instance);
  if (!rows) return base::Fail(rows.error());
  AppRunList out;
  for (const AppRecord& rec : *rows) {
    // The limit applies to the merged list, so each installation is read in full: with two of 8
    // runs each and a limit of 10, the 16 are sorted and the newest 10 kept.
    auto runs = ListAppRuns(rec.ID, 0);
    if (!runs) return base::Fail(runs.error());
    for (AppRun& r : *runs) out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const AppRun& a, const AppRun& b) { return a.StartedAt.After(b.StartedAt); });
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return out;
}

base::Result<AppRunList> appRunsOp(opreg::Ctx& ctx, const AppRunsParams& p) {
  return appRunsFor(ctx, p.Account, p.Instance, p.Limit);
}

}  // namespace kelvra::apps
