/*
 * Tries a WordPress update on a recorded copy and repeats it on production only when the trial
 * ends green. wpRunCloneUpdate sets the order: choose the copy, refresh it unless told not to, run
 * wpRunSafeUpdate on it, let wpJudgeTrial turn that run into a verdict and a target list, then run
 * wpRunSafeUpdate on production with that list. One WPRun collects log, checks and targets on the
 * way. The finish lambda saves it when nothing is applied; after a production run its contents are
 * merged into that run's record, which is saved instead.
 */
#include "wpupdate/cloneupdate.hpp"

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"
#include "wp/runner.hpp"
#include "wp/sites.hpp"
#include "wpupdate/clone.hpp"
#include "wpupdate/clones.hpp"
#include "wpupdate/points.hpp"

namespace kelvra::wpupdate {

base::Result<WPClone> wpCloneForUpdate(const wp::WPRecord& rec, std::string_view asked) {
  const std::string want = base::ascii::ToLower(base::ascii::TrimSpace(asked));
  if (!want.empty()) {
    auto found = LoadWPCloneByTarget(want);
    if (!found) return base::Fail(found.error());
    // Two levels of failure: an error from the lookup itself was returned above, while an empty
    // value inside a good result means the name was never recorded.
    if (!*found)
      return base::Fail(opreg::Fail("not_found", "clone", base::Sprintf("%s is not a recorded clone", want)));
    // A trial on another site's copy would say nothing about this site, so a recorded clone with a
    // different source is refused.
    if ((*found)->Source != rec.ID)
      return base::Fail(opreg::Fail("invalid_parameter", "clone",
                                    base::Sprintf("%s is a copy of %s, not of %s", want, (*found)->Source, rec.ID)));
    return std::move(**found);
  }
  auto list = ListWPClones(rec.ID, "");
  if (!list) return base::Fail(list.error());
  if (list->empty())
    return base::Fail(opreg::Fail(
        "conflict", "mode",
        base::Sprintf("a clone-based update needs a copy to try it on, and %s has none. Make one first:\n  kelvctl "
                      "wp clone %s --to staging.%s\n…or use the in-place pipeline, which takes a restore point and "
                      "rolls back by itself:\n  kelvctl wp safe-update %s --policy on",
                      rec.ID, rec.ID, rec.Domain, rec.ID)));
  // With several copies none is picked by guess; the message lists the targets so the caller can
  // name one.
  if (list->size() > 1) {
    std::vector<std::string> targets;
    for (const WPClone& c : *list) targets.push_back(c.Target);
    return base::Fail(opreg::Fail("invalid_parameter", "clone",
                                  base::Sprintf("%s has %d copies (%s); name the one to try the update on with --clone",
                                                rec.ID, list->size(), textfmt::Join(targets, ", "))));
  }
  return std::move(list->front());
}

std::pair<std::string, std::string> wpSplitSiteID(std::string_view id) {
  const size_t slash = id.find('/');
  if (slash == std::string_view::npos) return {std::string(id), ""};
  return {std::string(id.substr(0, slash)), std::string(id.substr(slash + 1))};
}

wpTrialJudgement wpJudgeTrial(const WPRun& trial, std::string_view production, std::string_view copy,
                              std::string_view copyURL) {
  wpTrialJudgement out;
  // Only "nothing-to-do" and "green" are recognised by name. Every other verdict drops through to
  // the blocked case at the end, so an unfamiliar one keeps production untouched.
  if (trial.Verdict == "nothing-to-do") {
    out.verdict = "nothing-to-do";
    out.line = base::Sprintf("the copy had nothing to update, so neither has %s", production);
    return out;
  }
  if (trial.Verdict == "green") {
    for (const WPRunTarget& t : trial.Targets)
      if (t.Changed && !t.To.empty())
        out.targets.push_back({.Type = t.Type, .Slug = t.Slug, .To = t.To, .Why = "green on " + std::string(copy)});
    // A green trial that changed nothing is turned into "nothing-to-do", so the caller stops
    // before it opens production.
    if (out.targets.empty()) {
      out.verdict = "nothing-to-do";
      out.line = base::Sprintf("the trial changed nothing, so there is nothing to apply to %s", production);
    } else {
      out.verdict = "green";
    }
    return out;
  }
  std::vector<std::string> broken;
  for (const WPCheck& c : trial.Checks)
    if (c.Failed()) broken.push_back(c.Name + ": " + c.Detail);
  // A trial can end badly without one failed check; this keeps the parentheses in the message from
  // being empty.
  if (broken.empty()) broken.push_back("the update itself failed");
  out.verdict = "blocked";
  out.line = base::Sprintf("%s was not touched: the same update broke the copy at %s (%s). The copy is still broken on "
                           "purpose — look at it, then decide.",
                           production, copyURL, textfmt::Join(broken, ", "));
  return out;
}

WPRunOutcome wpRunCloneUpdate(opreg::Ctx& ctx, const wp::WPRecord& rec, const WPSafeUpdateParams& p,
                              const wpSafeRequest& req) {
  auto chosen = wpCloneForUpdate(rec, p.Clone);
  if (!chosen) return {std::nullopt, chosen.error()};
  const WPClone& clone = *chosen;
  auto id = wpSnapshotID(rec.ID);
  if (!id) return {std::nullopt, id.error()};
  WPRun run{.ID = "run-" + *id,
            .Site = rec.ID,
            .Account = rec.Account,
            .Mode = "clone",
            .StartedAt = base::Time::Now().UTC(),
            .Verdict = "green",
            .DryRun = req.DryRun,
            .Clone = clone.Target};
  auto log = [&](const std::string& line) {
    run.Log.push_back(line);
    ctx.Logf("%s", line);
  };
  // The clone run is written on the paths that apply nothing.
  auto finish = [&](const std::string& verdict, const std::string& line, base::Error err, bool reportWrite) {
    run.Verdict = verdict;
    if (!line.empty()) log(line);
    run.FinishedAt = base::Time::Now().UTC();
    base::Error written = SaveWPRun(run);
    if (!err && reportWrite) err = written;
    return WPRunOutcome{run, err};
  };

  // The dry run selects its targets on production and returns before the refresh, so the copy is
  // neither rebuilt nor updated.
  if (req.DryRun) {
    wp::WPRecord prod = rec;
    auto site = wp::wpOpenSite(ctx, prod);
    if (!site) return {std::nullopt, site.error()};
    auto targets = wpSelectTargets(ctx, *site, req);
    // Closed before the selection is checked, so the site is released on the failing path too.
    site->close();
    if (!targets) return {std::nullopt, targets.error()};
    run.Targets = std::move(*targets);
    return finish("nothing-to-do",
                  base::Sprintf("dry run: %d component(s) would be tried on %s first", run.Targets.size(), clone.Target),
                  {}, true);
  }

  // Only the exact value "off" keeps the copy as it is; an empty or different value refreshes it.
  if (p.Refresh == "off") {
    log(base::Sprintf("using the copy %s as it is (--refresh off); it was taken %s", clone.Target,
                      textfmt::humanAge(clone.CreatedAt)));
  } else {
    log(base::Sprintf("refreshing the copy %s from %s before trying anything", clone.Target, rec.ID));
    auto [domain, path] = wpSplitSiteID(clone.Target);
    // Source and target are those of the recorded clone, a target such as "staging.shop.test/blog"
    // being split into To and Path. Replace is on because the copy already stands there.
    WPCloneParams again{.Site = rec.ID, .To = domain, .Path = path, .Label = "staging", .Protect = "",
                        .Replace = "on", .DryRun = "", .Account = ""};
    if (auto made = wpCloneOp(ctx, again); !made) {
      run.RollbackDetail = "the copy could not be refreshed, so nothing was tried and nothing was updated: " +
                           textfmt::shortErr(made.error());
      return finish("blocked", "", made.error(), false);
    }
  }

  auto sel = wp::wpSiteRecords(ctx, "", clone.Target);
  if (!sel) return {std::nullopt, sel.error()};
  WPRunOutcome trial;
  {
    auto copy = wp::wpOpenSite(ctx, *sel->recs.front());
    if (!copy) return {std::nullopt, copy.error()};
    // The trial keeps the caller's selection but takes no snapshot. The blocked message in
    // wpJudgeTrial tells the reader that the broken copy is left in place to be looked at.
    wpSafeRequest onCopy = req;
    onCopy.Mode = "clone-trial";
    onCopy.Snapshot = false;
    onCopy.DryRun = false;
    trial = wpRunSafeUpdate(ctx, *copy, onCopy);
    copy->close();
  }
  // Linked before the error is examined, so a blocked record still points at the trial when one
  // was recorded.
  if (trial.run) run.CloneRun = trial.run->ID;
  if (trial.err) {
    run.RollbackDetail = base::Sprintf("the trial on %s could not run: %s", clone.Target, textfmt::shortErr(trial.err));
    return finish("blocked", "", trial.err, false);
  }
  const WPRun& tried = *trial.run;
  // The prefix keeps the trial's results apart from production's once both lists are joined:
  // "http" on the copy becomes "clone:http".
  for (const WPCheck& c : tried.Checks) run.Checks.push_back({"clone:" + c.Name, c.Status, c.Detail, c.Millis});
  run.Targets = tried.Targets;

  wpTrialJudgement verdict = wpJudgeTrial(tried, rec.ID, clone.Target, clone.TargetURL);
  if (verdict.verdict == "blocked") run.RollbackDetail = verdict.line;
  // Both "blocked" and "nothing-to-do" end here, before production is opened for the update.
  if (verdict.verdict != "green") return finish(verdict.verdict, verdict.line, {}, true);

  log(base::Sprintf("the copy is green; applying %d component(s) to %s", verdict.targets.size(), rec.ID));
  wp::WPRecord prod = rec;
  auto site = wp::wpOpenSite(ctx, prod);
  if (!site) return {std::nullopt, site.error()};
  wpSafeRequest onProd = req;
  // The list proven on the copy replaces the caller's selection. All and Policy are switched off
  // so that neither can widen it.
  onProd.Targets = verdict.targets;
  onProd.All = false;
  onProd.Policy = false;
  onProd.Mode = "clone";
  onProd.FromTrial = true;
  WPRunOutcome applied = wpRunSafeUpdate(ctx, *site, onProd);
  site->close();
  if (applied.err || !applied.run) return applied;
  // From here the production run's record is the one that lasts. The record built above is not
  // saved on this path, so its clone link, checks and log lines are copied over, the trial's first
  // to keep them in time order.
  WPRun& done = *applied.run;
  done.Clone = clone.Target;
  done.CloneRun = run.CloneRun;
  std::vector<WPCheck> checks = run.Checks;
  checks.insert(checks.end(), done.Checks.begin(), done.Checks.end());
  done.Checks = std::move(checks);
  std::vector<std::string> lines = run.Log;
  lines.insert(lines.end(), done.Log.begin(), done.Log.end());
  done.Log = std::move(lines);
  // The update is already applied at this point; a failed save comes back as the error together
  // with the run.
  applied.err = SaveWPRun(done);
  return applied;
}

}  // namespace kelvra::wpupdate
