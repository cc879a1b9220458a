/*
 * Runs one action over a selection of WordPress sites and returns one row per site. wpBulkRun
 * checks the request, selects and narrows the records, then hands wpBulkOne to the shared bulk
 * loop as a callback. wpBulkOne starts a row as "ok" and passes it by value to the helper for the
 * action, which calls one handler and turns its answer into a status, a changed flag and a detail
 * line. A handler's error becomes a "failed" row, so only the checks and the selection before the
 * loop can fail the run itself.
 */
#include "wpupdate/bulk.hpp"

#include <algorithm>
#include <set>

#include "apps/bulk.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "state/scope.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "wp/sites.hpp"
#include "wpupdate/policy.hpp"
#include "wpupdate/policyselect.hpp"
#include "wpupdate/safeupdate.hpp"

namespace kelvra::wpupdate {

namespace {

WPBulkRow cronRow(opreg::Ctx& ctx, const WPBulkParams& p, WPBulkRow row, const wpBulkHandlers& h) {
  // A dry run is answered here without calling the handler, because the parameters built below
  // carry no dry-run flag and the call would really switch the schedule.
  if (p.DryRun == "on") {
    row.Status = "planned";
    row.Detail = p.State == "off" ? "WordPress would run its own schedule again"
                                  : "the system would run this site's due events";
    return row;
  }
  auto set = h.cron(ctx, {.Site = row.Site, .State = p.State, .Minutes = p.Minutes});
  if (!set) {
    row.Status = "failed";
    row.Detail = textfmt::shortErr(set.error());
    return row;
  }
  row.Changed = set->Changed;
  // The text follows the state the handler reports, not the one that was asked for.
  row.Detail = set->System ? base::Sprintf("the system runs the due events every %d minutes", set->Minutes)
                           : "WordPress runs its own schedule again";
  return row;
}

WPBulkRow policyRow(opreg::Ctx& ctx, const WPBulkParams& p, WPBulkRow row, const wpBulkHandlers& h) {
  if (p.DryRun == "on") {
    row.Status = "planned";
    row.Detail = wpBulkPolicyText(p);
    return row;
  }
  // Verbs that were not given go through as empty strings; Safe is fixed to "on" for a bulk run.
  auto set = h.policy(ctx, {.Site = row.Site, .Core = p.Core, .Plugins = p.Plugins, .Themes = p.Themes, .Safe = "on"});
  if (!set) {
    row.Status = "failed";
    row.Detail = textfmt::shortErr(set.error());
    return row;
  }
  // Every successful set counts as a change, since nothing here compares the old policy with the
  // new one. The detail shows all three verbs of the returned policy, even when only one was
  // requested.
  row.Changed = true;
  row.Detail = base::Sprintf("core %s, plugins %s, themes %s", set->Policy.Core, set->Policy.Plugins,
                             set->Policy.Themes);
  return row;
}

WPBulkRow secureRow(opreg::Ctx& ctx, const WPBulkParams& p, WPBulkRow row, const wpBulkHandlers& h) {
  const bool dry = p.DryRun == "on";
  // Unlike cron and policy, a dry run does reach the handler, which works out what would change.
  // Yes stays false, so a bulk run never confirms a measure on the user's behalf.
  auto applied = h.secure(ctx, {.Site = row.Site, .Set = p.Set, .Yes = false, .DryRun = dry});
  if (!applied) {
    row.Status = "failed";
    row.Detail = textfmt::shortErr(applied.error());
    return row;
  }
  int64_t inPlace = 0, changed = 0, skipped = 0, failed = 0, wouldChange = 0;
  std::string firstFailure;
  for (const wp::WPHardenChange& c : applied->Changes) {
    // Each measure is judged by the first match: an error outranks a skip, and a skip outranks
    // changed or applied. A changed measure adds to both counts, so one changed and one merely
    // applied give "2 measure(s) in place, 1 changed".
    if (!c.Error.empty()) {
      if (failed++ == 0) firstFailure = c.ID + ": " + c.Error;
    } else if (!c.Skipped.empty()) {
      skipped++;
      // The handler's skip reason is compared as text: only "dry run" marks a measure that would
      // change. Rewording it there would turn this count into zero.
      if (dry && c.Skipped == "dry run") wouldChange++;
    } else if (c.Changed) {
      changed++;
      inPlace++;
    } else if (c.Applied) {
      inPlace++;
    }
  }
  row.Changed = changed > 0;
  row.Detail = base::Sprintf("%d measure(s) in place, %d changed, %d skipped", inPlace, changed, skipped);
  if (dry) {
    row.Status = "planned";
    row.Detail = base::Sprintf("%d measure(s) would change", wouldChange);
  }
  // Tested last so that it overrides "ok" and "planned" alike. Changed keeps its value, so a row
  // can be failed and changed when some measures took effect before or after the one that failed.
  if (failed > 0) {
    row.Status = "failed";
    row.Detail = base::Sprintf("%d measure(s) failed — %s", failed, firstFailure);
  }
  return row;
}

WPBulkRow updateRow(opreg::Ctx& ctx, const WPBulkParams& p, WPBulkRow row, const wpBulkHandlers& h) {
  auto ran = h.update(ctx, {.Site = row.Site,
                            .All = "on",
                            .Mode = p.Mode,
                            .Refresh = "on",
                            .Snapshot = "on",
                            .DBRollback = "auto",
                            .DryRun = p.DryRun});
  if (!ran) {
    row.Status = "failed";
    row.Detail = textfmt::shortErr(ran.error());
    return row;
  }
  const WPRun& run = ran->Run;
  // Set before the outcome is judged, so failed and skipped rows still point to their run.
  row.Run = run.ID;
  // The order of these tests matters. A dry run can list targets under the verdict
  // "nothing-to-do", which the last branch would report as failed. A rollback is tested before the
  // verdict so that the row carries its detail.
  if (p.DryRun == "on") {
    row.Status = "planned";
    row.Detail = wpBulkPlanText(run.Targets);
  } else if (run.Targets.empty()) {
    row.Status = "skipped";
    row.Detail = "nothing to update";
  } else if (run.RolledBack) {
    row.Status = "failed";
    row.Detail = "the update was rolled back: " + run.RollbackDetail;
  } else if (run.Verdict == "green" || run.Verdict.empty()) {
    row.Changed = true;
    row.Detail = wpBulkPlanText(run.Targets);
  } else {
    row.Status = "failed";
    row.Detail = "verdict " + run.Verdict;
  }
  return row;
}

}  // namespace

const wpBulkHandlers& wpBulkOperations() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers.
  static const wpBulkHandlers real{.update = wpSafeUpdateOp,
                                   .secure = wp::wpHardenApply,
                                   .policy = wpPolicySetOp,
                                   .cron = wp::wpCronSetOp};
  return real;
}

std::string wpBulkPlanText(const std::vector<WPRunTarget>& targets) {
  if (targets.empty()) return "nothing to update";
  std::vector<std::string> named;
  for (size_t i = 0; i < targets.size() && i < 4; i++) {
    const WPRunTarget& t = targets[i];
    named.push_back(base::Sprintf("%s %s→%s", t.Type == "core" ? std::string("core") : t.Slug, t.From, t.To));
  }
  std::string out = textfmt::Join(named, ", ");
  if (targets.size() > 4) out += base::Sprintf(" and %d more", targets.size() - 4);
  return out;
}

std::string wpBulkPolicyText(const WPBulkParams& p) {
  std::vector<std::string> parts;
  if (!p.Core.empty()) parts.push_back("core " + p.Core);
  if (!p.Plugins.empty()) parts.push_back("plugins " + p.Plugins);
  if (!p.Themes.empty()) parts.push_back("themes " + p.Themes);
  // Needs at least one verb, or the text ends after "would set "; wpBulkRun refuses a policy run
  // without any.
  return "would set " + textfmt::Join(parts, ", ");
}

WPBulkRow wpBulkOne(opreg::Ctx& ctx, const WPBulkParams& p, const wp::WPRecord& rec, const wpBulkHandlers& h) {
  WPBulkRow row{.Site = rec.ID, .Account = rec.Account, .Status = "ok"};
  if (p.Action == "cron") return cronRow(ctx, p, std::move(row), h);
  if (p.Action == "policy") return policyRow(ctx, p, std::move(row), h);
  if (p.Action == "secure") return secureRow(ctx, p, std::move(row), h);
  if (p.Action == "update") return updateRow(ctx, p, std::move(row), h);
  // The action name is not checked before the loop, so an unknown one gives a failed row for each
  // site tried.
  row.Status = "failed";
  row.Detail = "unknown action " + p.Action;
  return row;
}

base::Result<WPBulkResult> wpBulkRun(opreg::Ctx& ctx, const WPBulkParams& p, const wpBulkHandlers& h) {
  WPBulkResult out{.Action = p.Action, .DryRun = p.DryRun == "on"};
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  // An account user's run is scoped to its own account, which its socket
  // names: --site or --all picks within that account, and neither means
  // all of its sites.
  const bool scoped = !state::ActorUser(ctx.Actor).empty() && !p.Account.empty();
  // Each bool adds 0 or 1. For an account user the account is not counted, so account plus --all
  // is 1 and account alone is 0, both accepted. For others, --site plus --account is 2 and is
  // refused.
  const int choices = (!p.Site.empty()) + (!p.Account.empty() && !scoped) + (p.All == "on");
  if (scoped ? choices > 1 : choices != 1)
    return base::Fail(opreg::Fail("invalid_parameter", "site",
                                  "name exactly one of --site <id>, --account <user> or --all: a bulk run over every "
                                  "site on the node is something to type, not something to default to"));
  if (p.Action == "policy" && p.Core.empty() && p.Plugins.empty() && p.Themes.empty())
    return base::Fail(
        opreg::Fail("invalid_parameter", "core", "a policy run needs at least one of --core, --plugins or --themes"));
  auto sel = wp::wpSiteRecords(ctx, p.Account, p.Site);
  if (!sel) return base::Fail(sel.error());

  // Narrowed by --sites: the named ids that were not selected are rows of
  // their own, first.
  std::vector<const wp::WPRecord*> sites(sel->recs.begin(), sel->recs.end());
  // An empty set means no narrowing. Being a set, it also drops repeated ids and puts the rows for
  // unmatched names in sorted order.
  const std::set<std::string> named = apps::appBulkPicked(p.Sites);
  if (!named.empty()) {
    std::erase_if(sites, [&](const wp::WPRecord* r) { return !named.count(r->ID); });
    for (const std::string& id : named)
      if (std::none_of(sites.begin(), sites.end(), [&](const wp::WPRecord* r) { return r->ID == id; })) {
        out.Sites.push_back({.Site = id, .Status = "skipped", .Detail = "not a managed site of this selection"});
        // Counted by hand because these rows never pass through the loop below.
        out.Skipped++;
      }
  }
  if (sites.empty()) return out;

  // It has to be a named object: a temporary would be destroyed at the end of this statement,
  // before the loop starts.
  const wpFeedOncePerRun feedOnce;  // the security selections of every site read one feed
  // The callbacks index into sites, so that vector must not change while the loop runs. The last
  // one builds the row of a site that is passed over, for example once the limit is reached.
  apps::appBulkLoop(
      ctx, {.action = p.Action, .noun = "site", .limit = p.Limit, .dryRun = out.DryRun}, sites.size(), out, out.Sites,
      [&](size_t i) { return sites[i]->ID; }, [&](size_t i) { return wpBulkOne(ctx, p, *sites[i], h); },
      [&](size_t i, std::string detail) {
        return WPBulkRow{
            .Site = sites[i]->ID, .Account = sites[i]->Account, .Status = "skipped", .Detail = std::move(detail)};
      });
  return out;
}

base::Result<WPBulkResult> wpBulkOp(opreg::Ctx& ctx, const WPBulkParams& p) {
  return wpBulkRun(ctx, p, wpBulkOperations());
}

std::string WPBulkResult::Text() const {
  return apps::appBulkText("WORDPRESS", "site", *this, Sites, [](const WPBulkRow& r) { return r.Site; });
}

}  // namespace kelvra::wpupdate
