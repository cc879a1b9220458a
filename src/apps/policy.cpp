/*
 * Decides for each installed application whether an unattended update may go ahead, and hands the
 * permitted ones to the update engine. A pass checks for root, loads the node state and tests the
 * time window, then gives the installations their turns one by one. A turn leads from the
 * effective policy through the recipe's optional hooks and the catalogue gate to appSafeUpgrade.
 * Refusals on that path become declined entries, so one installation's refusal does not stop those
 * after it. The policy setter changes the stored policy that later passes read through
 * EffectivePolicy.
 */
#include "apps/policy.hpp"

#include <charconv>
#include <cstdlib>

#include "appengine/stage.hpp"
#include "apps/engine.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "state/maintenance_window.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::apps {

namespace {

appPolicyTurn declined(const AppRecord& rec, std::string reason) {
  return {std::nullopt, AppUpdateDeclined{rec.ID, std::move(reason)}};
}

// Whether a release newer than the installed version is a security one, and
// whether the catalogue could tell.
std::pair<bool, bool> securityBetween(std::string_view slug, std::string_view installed) {
  auto catalog = appengine::appCatalog();
  // Without a catalogue the answer is "unknown", not "no security release", so the gate falls back
  // on the chosen release's own flag.
  if (!catalog) return {false, false};
  appengine::AppRelease newest;
  bool security = false;
  const bool known = catalog->Upgrade(slug, installed, newest, security);
  return {known && security, known};
}

}  // namespace

std::pair<int64_t, bool> appMajorOf(std::string_view version) {
  version = base::ascii::TrimSpace(version);
  const std::string_view head = version.substr(0, version.find('.'));
  int64_t major = 0;
  auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), major);
  // The whole head has to be consumed: "v4" stops at its first character, "4rc" after the 4, and a
  // number too large for int64_t sets ec. The 0 returned then means nothing without the flag.
  if (head.empty() || ec != std::errc() || end != head.data() + head.size()) return {0, false};
  return {major, true};
}

bool appCrossesMajor(std::string_view installed, std::string_view target) {
  auto [a, aok] = appMajorOf(installed);
  auto [b, bok] = appMajorOf(target);
  // An unreadable version on either side counts as no crossing, so an unknown installed version
  // passes this check.
  return aok && bok && a != b;
}

std::string appCatalogGate(const AppPolicy& policy, std::string_view installed, const appengine::AppRelease& release,
                           bool security, bool known) {
  if (!installed.empty() && installed == release.Version) return "it is already on " + release.Version;
  if (policy.Updates != "security") return "";
  // Tested before the security question, so a security release does not excuse a major step: 4.1
  // to 5.0 is declined even when `security` is true.
  if (appCrossesMajor(installed, release.Version))
    return base::Sprintf(
        "%s is a major step up from %s, which is a migration rather than an update: this platform does not take one "
        "unattended",
        release.Version, installed);
  // With 4.1 installed, 4.3 chosen and a security 4.2 between them, `known` and `security` are
  // both true and the move is allowed although 4.3 itself is not flagged.
  const bool securityMove = known ? security : release.Security;
  if (!securityMove)
    return base::Sprintf("its policy takes security releases only and %s is not one", release.Version);
  return "";
}

std::string appUpdateWindowSkipAt(const state::NodeState& node, bool now, std::string_view trigger,
                                  const base::Time& at) {
  if (now || trigger != "timer") return "";
  if (!node.Apps.Auto) return "application auto-updates are switched off on this node";
  const std::string spec = WindowSpec(node.Apps);
  auto window = state::ParseMaintenanceWindow(spec);
  // A window that cannot be parsed skips the pass; it does not count as open at all hours.
  if (!window) return base::Sprintf("invalid application update window %q: %v", spec, window.error());
  if (!window->Contains(at)) return base::Sprintf("outside the application update window (%s)", window->Spec);
  return "";
}

std::string appUpdateWindowSkip(const state::NodeState& node, bool now) {
  const char* trigger = std::getenv("KELVRA_APPUPDATE_TRIGGER");
  // getenv returns null for an unset variable, which a string_view must not be built from. The
  // empty trigger then makes this a manual pass, free of switch and window.
  return appUpdateWindowSkipAt(node, now, trigger ? trigger : "", base::Time::Now());
}

appPolicyTurn appPolicyRun(opreg::Ctx& ctx, AppRecord& rec, bool dryRun) {
  const AppPolicy policy = EffectivePolicy(&rec);
  auto found = appRecipeFor(rec.App);
  if (!found) return declined(rec, "this node has no recipe for " + rec.App + " any more");
  const appRecipe& recipe = **found;
  // A recipe that implements appPolicyOwner answers for itself through unattendedWork, so a policy
  // of `none` is tested for the other recipes only.
  const auto* owner = dynamic_cast<const appPolicyOwner*>(&recipe);
  if (owner) {
    if (std::string why = owner->unattendedWork(rec); !why.empty()) return declined(rec, std::move(why));
  } else if (policy.Updates == "none") {
    return declined(rec, "its policy is `none`");
  }
  const AppRecipeMeta meta = recipe.meta();
  if (meta.Upgrade != "platform") return declined(rec, "this platform does not move " + meta.Name + "'s releases");
  // This holds for policy owners too, because the engine call below asks for a snapshot in every
  // case.
  if (policy.Unsafe) return declined(rec, "its policy switches off the restore point, which an unattended run will not do");
  auto inst = appOpenInstance(ctx, rec);
  if (!inst) return declined(rec, "it could not be opened: " + textfmt::shortErr(inst.error()));
  if (const auto* b = dynamic_cast<const appUpdateBlocker*>(&recipe))
    if (std::string why = b->notUpdatable(*inst); !why.empty()) return declined(rec, std::move(why));

  std::string from, to;
  if (owner) {
    ctx.Logf("policy: carrying out %s's own update policy", rec.ID);
  } else {
    // The version is detected in the opened directory at this moment rather than taken from the
    // record. It may come back empty, which the gate accepts and the log shows as an unknown
    // version.
    from = recipe.detect(inst->dir).first;
    auto release = appengine::appSelectRelease(meta.Slug, "");
    if (!release) return declined(rec, "no release could be chosen: " + textfmt::shortErr(release.error()));
    if (const auto* g = dynamic_cast<const appReleaseGate*>(&recipe))
      if (std::string why = g->refuseRelease(*inst, *release); !why.empty()) return declined(rec, std::move(why));
    auto [security, known] = securityBetween(meta.Slug, from);
    if (std::string why = appCatalogGate(policy, from, *release, security, known); !why.empty())
      return declined(rec, std::move(why));
    to = release->Version;
    // A dry run ends here, after all the gates, so it declines for the same reasons a real pass
    // would. Policy owners skip this branch and pass DryRun on to the engine.
    if (dryRun) return {AppUpdateRunEntry{.Instance = rec.ID, .From = from, .To = to, .Verdict = "would-run", .Detail = "dry run"}, {}};
    ctx.Logf("policy: updating %s from %s to %s", rec.ID, appShownVersion(from), to);
  }

  appUpgradeOutcome out = appSafeUpgrade(ctx, *inst, recipe,
                                         {.Version = "", .Snapshot = true, .DBRollback = "auto", .DryRun = dryRun,
                                          .Drill = false, .Reason = "policy"});
  // Only an error-free run without targets means there was nothing to do. With an error the turn
  // goes on, so that the error reaches the report.
  if (owner && !out.Err && out.Run && out.Run->Targets == 0) return declined(rec, "its policy found nothing to update");
  // "failed" stands when the engine returns no run record; otherwise the record's verdict replaces
  // it below.
  AppUpdateRunEntry entry{.Instance = rec.ID, .From = from, .To = to, .Verdict = "failed"};
  if (owner && dryRun && out.Run && !out.Err) {
    entry.From = out.Run->From;
    entry.To = out.Run->To;
    entry.Verdict = "would-run";
    entry.Detail = base::Sprintf("dry run: %d component(s)", out.Run->Targets);
    return {entry, {}};
  }
  // The run record has the last word on the versions. For a policy owner `from` and `to` are still
  // empty at this point.
  if (out.Run) {
    entry.Verdict = out.Run->Verdict;
    entry.Run = out.Run->ID;
    entry.From = out.Run->From;
    entry.To = out.Run->To;
  }
  if (out.Err) entry.Detail = textfmt::shortErr(out.Err);
  return {entry, {}};
}

base::Result<AppList> appPolicyOp(opreg::Ctx& ctx, const AppPolicyParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto resolved = appResolve(ctx, p.Instance);
  if (!resolved) return base::Fail(resolved.error());
  auto& [rec, recipe] = *resolved;
  const auto* store = dynamic_cast<const appRecordStore*>(recipe);
  if (!store)
    return base::Fail(opreg::Fail(
        "not_supported", "app",
        base::Sprintf("%s keeps its own auto-update policy; set it with `kelvctl wp policy set`", rec.App)));
  const std::string updates(base::ascii::TrimSpace(p.Updates));
  if (!updates.empty() && updates != "none" && updates != "security" && updates != "all")
    return base::Fail(opreg::Fail("invalid_parameter", "updates",
                                  base::Sprintf("%q is not one of none, security, all", updates)));
  // Only what was asked for changes, on the record as it is stored now.
  if (base::Error err = store->updatePolicy(rec, [&](AppPolicy& policy) {
        // An empty Updates, or an Unsafe other than "on" and "off", leaves its field as stored,
        // while the time and the actor are stamped on every call.
        if (!updates.empty()) policy.Updates = updates;
        if (p.Unsafe == "on") policy.Unsafe = true;
        if (p.Unsafe == "off") policy.Unsafe = false;
        policy.UpdatedAt = base::Time::Now().UTC();
        policy.UpdatedBy = ctx.Actor;
      }))
    return base::Fail(err);
  const AppPolicy policy = EffectivePolicy(&rec);
  // The policy is already stored by now, so an instance that cannot be opened is passed over, and
  // a note from the updater sync becomes a warning instead of a failure.
  if (auto inst = appOpenInstance(ctx, rec))
    if (const auto* sync = dynamic_cast<const appUpdaterSync*>(recipe))
      if (std::string note = sync->syncOwnUpdater(ctx, *inst, policy); !note.empty() && ctx.Warn) ctx.Warn(note);
  return AppList{.Records = std::vector<AppRecord>{rec}};
}

base::Result<AppUpdateRunResult> appUpdateAllOp(opreg::Ctx& ctx, const AppUpdateAllParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  AppUpdateRunResult out{.StartedAt = base::Time::Now().UTC(), .Window = WindowSpec(node->Apps)};
  // A skipped pass is a successful result that carries its reason, and it returns before any
  // installation is listed.
  if (std::string skip = appUpdateWindowSkip(*node, p.Now); !skip.empty()) {
    ctx.Logf("%s", skip);
    out.Skipped = std::move(skip);
    return out;
  }
  auto all = appEveryInstallation(p.Account);
  if (!all) return base::Fail(all.error());
  for (AppRecord& rec : *all) {
    appPolicyTurn turn = appPolicyRun(ctx, rec, p.DryRun);
    if (turn.Run) out.Runs.push_back(std::move(*turn.Run));
    if (turn.Declined) out.Declined.push_back(std::move(*turn.Declined));
  }
  return out;
}

std::string AppUpdateRunResult::Text() const {
  if (!Skipped.empty()) return "[kelvra] nothing was updated: " + Skipped;
  std::string out = base::Sprintf("[kelvra] application auto-update run (window %s)\n", Window);
  // This line speaks of Runs alone, so declined entries may still follow it.
  if (Runs.empty()) out += "  nothing to update\n";
  for (const AppUpdateRunEntry& r : Runs)
    out += base::Sprintf("  %-10s %s %s → %s%s\n", r.Verdict, r.Instance, appShownVersion(r.From), appShownVersion(r.To),
                         r.Detail.empty() ? std::string() : " (" + r.Detail + ")");
  for (const AppUpdateDeclined& d : Declined) out += base::Sprintf("  declined   %s — %s\n", d.Instance, d.Reason);
  return textfmt::trimTrailingNewlines(std::move(out));
}

}  // namespace kelvra::apps
