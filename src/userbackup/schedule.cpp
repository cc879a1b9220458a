/*
 * Reads and changes two parts of an account record: its backup schedules, one per destination, and
 * the policy layers that limit them. A change is checked, applied to the loaded account in memory,
 * then saved and reconciled, and the reply is built from that same changed account. The schedule
 * command tests a request against the policy that comes with its scope, while the policy command
 * edits one stored layer and returns the resolved result. The Text methods turn those replies into
 * terminal output.
 */
#include "userbackup/schedule.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/time.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "state/scope.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"
#include "textfmt/text.hpp"
#include "userbackup/cron.hpp"
#include "userbackup/ops.hpp"
#include "userbackup/units.hpp"

namespace kelvra::userbackup {

namespace {

base::Error accountRequired() {
  return opreg::Fail("parameter_required", "account", "name the account: --account <user>");
}

// Saves the account and converges the node; the record stays saved when
// the reconcile fails.
base::Error saveAndReconcile(opreg::Ctx& ctx, state::NodeState& node, const state::Account& account) {
  // A failed save returns before the reconcile, so the node is not converged on behalf of a change
  // that was not stored.
  if (auto saved = account.Save(); !saved) return saved.error();
  return lifecycle::reconcile(ctx, node);
}

// Zero or less means no limit, matching the "> 0" guards in the schedule checks: 5 prints "5", 0
// prints "unlimited".
std::string limitText(int64_t n) { return n > 0 ? std::to_string(n) : "unlimited"; }

// Limits at or below zero count as unset here, so a layer holding nothing else is treated as
// saying nothing.
bool emptyLayer(const state::UserBackupPolicy& p) {
  return !p.Enabled && p.MaxPerDay <= 0 && p.MaxKeep <= 0 && p.MaxDests <= 0 && p.Dests.empty();
}

}  // namespace

// ---- schedules --------------------------------------------------------------------

UserBackupScheduleView scheduleView(std::string_view account, const state::UserBackupSchedule& s) {
  // The record stores Disabled but the view reports Enabled, hence the negation.
  UserBackupScheduleView v{.Dest = s.Dest, .Cron = s.Cron, .Keep = s.Keep, .Enabled = !s.Disabled};
  // A stored cron text that does not parse leaves OnCalendar at its default; the schedule is still
  // listed.
  if (auto spec = ParseCron(s.Cron)) v.OnCalendar = spec->OnCalendar();
  const std::string timer = userBackupUnitBase(account, s.Dest) + ".timer";
  v.TimerOK = sys::UnitExists(timer);
  if (v.TimerOK) {
    // systemd is asked for the next run once the timer unit is known to exist. If the command
    // fails, NextRun stays unset and the rest of the view is still returned.
    sys::Captured next = sys::Output("systemctl", {"show", timer, "--property=NextElapseUSecRealtime", "--value"});
    if (!next.err) v.NextRun = next.text;
  }
  return v;
}

// Takes in removed the destination just dropped, or an empty string when nothing was; Text prints
// its removal line on that basis. Callers run this after the reconcile, so the timer fields
// describe the state it left.
UserBackupScheduleResult scheduleResult(const state::Account& account, std::string removed) {
  UserBackupScheduleResult r{.Account = account.Username, .Removed = std::move(removed)};
  for (const state::UserBackupSchedule& s : account.BackupSchedules)
    r.Schedules.push_back(scheduleView(account.Username, s));
  return r;
}

// Sets the schedule for one destination, or removes it when Off is given. Each check comes before
// the schedule list is stored, so a refused request leaves the saved record as it was.
base::Result<UserBackupScheduleResult> userBackupSchedule(opreg::Ctx& ctx, const UserBackupScheduleParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto scope = requireUserBackups(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  // These are references into scope, so edits to the schedule list land in the account that is
  // saved below.
  state::Account& account = scope->Account;
  const state::UserBackupPolicy& policy = scope->Policy;
  const std::string dest = p.Dest.empty() ? "local" : p.Dest;
  std::vector<state::UserBackupSchedule>& schedules = account.BackupSchedules;

  if (p.Off) {
    // The destination itself may be gone already; its schedule still goes.
    const size_t before = schedules.size();
    std::erase_if(schedules, [&](const state::UserBackupSchedule& s) { return s.Dest == dest; });
    // An unchanged size means nothing matched, and the request fails without a save or a
    // reconcile.
    if (schedules.size() == before)
      return base::Fail(opreg::Fail("not_found", "dest",
                                    base::Sprintf("%s has no schedule for destination %s", account.Username, dest)));
    if (base::Error err = saveAndReconcile(ctx, scope->Node, account)) return base::Fail(err);
    ctx.Logf("schedule for %s removed", dest);
    return scheduleResult(account, dest);
  }

  // Called for its check alone: a destination that does not resolve for this account and policy
  // stops the request here.
  if (auto d = resolveDest(account, policy, dest); !d) return base::Fail(d.error());
  // Blank input is caught before parsing so that the user gets a usage example instead of a parser
  // message.
  if (base::ascii::TrimSpace(p.Cron).empty())
    return base::Fail(opreg::Fail("parameter_required", "cron",
                                  "name when the backup runs: --cron \"30 3 * * *\" (or --off to remove the schedule)"));
  auto spec = ParseCron(p.Cron);
  if (!spec) return base::Fail(opreg::Fail("invalid_parameter", "cron", spec.error().Message()));
  // The limit is inclusive: with MaxPerDay 4, a cron that runs 4 times a day passes and one that
  // runs 5 times is refused.
  if (policy.MaxPerDay > 0 && spec->RunsPerDay() > policy.MaxPerDay)
    return base::Fail(opreg::Fail(
        "forbidden", "cron",
        base::Sprintf("%q runs %d times a day and %s's package allows %d — pick a less frequent schedule, or ask your "
                      "provider to raise the limit",
                      spec->Text, spec->RunsPerDay(), account.Username, policy.MaxPerDay)));
  // A Keep below 1 means not given and takes the policy's MaxKeep. With MaxKeep 7, Keep 0 becomes
  // 7, Keep 3 stays 3 and Keep 10 is refused below.
  const int64_t keep = p.Keep >= 1 ? p.Keep : policy.MaxKeep;
  if (policy.MaxKeep > 0 && keep > policy.MaxKeep)
    return base::Fail(opreg::Fail("forbidden", "keep",
                                  base::Sprintf("%s's package allows keeping at most %d backup(s), not %d",
                                                account.Username, policy.MaxKeep, keep)));

  // Built afresh from the request, so the mail and database choices of an earlier schedule do not
  // carry over and must be given again.
  state::UserBackupSchedule entry{.Dest = dest,
                                  .Cron = spec->Text,
                                  .Keep = keep,
                                  .NoMail = p.NoMail,
                                  .NoDB = p.NoDB,
                                  .Created = base::Time::Now().UTC().RFC3339()};
  auto same = std::ranges::find_if(schedules, [&](const state::UserBackupSchedule& s) { return s.Dest == dest; });
  if (same != schedules.end()) {
    // Replacing a schedule keeps its first creation time; the other fields come from the new
    // entry.
    entry.Created = same->Created;
    *same = std::move(entry);
  } else {
    schedules.push_back(std::move(entry));
  }
  if (base::Error err = saveAndReconcile(ctx, scope->Node, account)) return base::Fail(err);
  ctx.Logf("%s backs up to %s at %s (systemd: %s), keeping %d", account.Username, dest, spec->Text,
           spec->OnCalendar(), keep);
  return scheduleResult(account, "");
}

std::string UserBackupScheduleResult::Text() const {
  std::string s;
  if (!Removed.empty()) s += base::Sprintf("schedule for destination %s removed\n", Removed);
  // Removing the last schedule prints both the removal line and this one.
  if (Schedules.empty()) {
    s += base::Sprintf("%s has no scheduled backups\n", Account);
  } else {
    s += base::Sprintf("%-12s %-16s %-6s %-8s %s\n", "DESTINATION", "CRON", "KEEP", "STATE", "RUNS AT");
    for (const UserBackupScheduleView& v : Schedules)
      s += base::Sprintf("%-12s %-16s %-6d %-8s %s\n", v.Dest, v.Cron, v.Keep, v.Enabled ? "on" : "off",
                         v.OnCalendar);
  }
  // Both branches above append at least one line, so the string is not empty here and this drops
  // just the final newline.
  s.pop_back();
  return s;
}

// ---- the allowance ----------------------------------------------------------------

base::Error requireAdmin(const opreg::Ctx& ctx) {
  // Refusal rests on the actor's "user:" prefix; an actor without it passes.
  if (ctx.Actor.starts_with("user:"))
    return opreg::Fail("forbidden", "", "only an administrator can change the backup policy");
  return nullptr;
}

// Empty Dests in the resolved policy is shown as the full list of known types. AccountOverride and
// PackageApplied report that a layer exists, not that it decided a value; Origin tells that per
// field.
UserBackupPolicyView resolvedPolicyView(const state::NodeState& node, const state::Account& account) {
  ResolvedPolicy r = ResolveUserBackupPolicy(&node, &account);
  return UserBackupPolicyView{.Account = account.Username,
                              .AccountType = account.Type,
                              .Enabled = IsEnabled(r.Policy),
                              .MaxPerDay = r.Policy.MaxPerDay,
                              .MaxKeep = r.Policy.MaxKeep,
                              .MaxDests = r.Policy.MaxDests,
                              .Dests = r.Policy.Dests.empty() ? knownDestTypes() : r.Policy.Dests,
                              .Origin = r.Origin,
                              .AccountOverride = account.BackupPolicy.has_value(),
                              .PackageApplied = account.BackupPackage.has_value()};
}

base::Result<UserBackupPolicyView> userBackupPolicyShow(opreg::Ctx& ctx, const UserBackupPolicyShowParams& p) {
  auto scope = state::scopeAccount(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  return resolvedPolicyView(scope->Node, scope->Account);
}

base::Result<UserBackupPolicyView> userBackupPolicySet(opreg::Ctx& ctx, const UserBackupPolicySetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  if (base::Error err = requireAdmin(ctx)) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (p.Account.empty()) return base::Fail(accountRequired());
  auto account = state::LoadAccount(p.Account);
  if (!account) return base::Fail(account.error());
  const std::string source = p.Source.empty() ? "account" : p.Source;
  if (source != "account" && source != "package")
    return base::Fail(opreg::Fail("invalid_parameter", "source",
                                  base::Sprintf("a policy layer is %s or %s, not %q", "account", "package", source)));
  // A reference to the chosen layer inside the loaded account, so resetting or assigning it
  // changes what is saved.
  std::optional<state::UserBackupPolicy>& layer =
      source == "account" ? account->BackupPolicy : account->BackupPackage;

  if (p.Clear) {
    // Clear takes precedence: the other policy values in the request are neither checked nor used.
    layer.reset();
  } else {
    // Without Replace, the request is merged into a copy of the layer. Given MaxPerDay 2 and
    // MaxKeep 7, sending MaxKeep 3 yields 2 and 3; with Replace, MaxPerDay returns to its default.
    state::UserBackupPolicy next = layer && !p.Replace ? *layer : state::UserBackupPolicy{};
    if (p.Enabled == "on") next.Enabled = true;
    if (p.Enabled == "off") next.Enabled = false;
    // Zero or less means not given, so a merge cannot lift a limit; that takes Replace or Clear.
    if (p.MaxPerDay > 0) next.MaxPerDay = p.MaxPerDay;
    if (p.MaxKeep > 0) next.MaxKeep = p.MaxKeep;
    if (p.MaxDests > 0) next.MaxDests = p.MaxDests;
    if (!p.Dests.empty()) {
      std::vector<std::string> types = textfmt::splitList(p.Dests);
      // A single unknown type rejects the request, and because next is a copy, the layer is still
      // untouched.
      for (const std::string& t : types)
        if (std::ranges::find(knownDestTypes(), t) == knownDestTypes().end())
          return base::Fail(opreg::Fail("invalid_parameter", "dests",
                                        base::Sprintf("unknown destination type %q (valid: %s)", t,
                                                      textfmt::Join(knownDestTypes(), ", "))));
      next.Dests = std::move(types);
    }
    // Written whole, a layer that says nothing is no layer.
    if (p.Replace && emptyLayer(next)) {
      layer.reset();
    } else {
      // A merge stores its result even if it is empty, and the layer then counts as present in the
      // view.
      layer = std::move(next);
    }
  }
  if (base::Error err = saveAndReconcile(ctx, *node, *account)) return base::Fail(err);
  ctx.Logf("%s backup allowance for %s updated", source, account->Username);
  return resolvedPolicyView(*node, *account);
}

std::string UserBackupPolicyView::Text() const {
  std::string s = base::Sprintf("account       %s", Account);
  if (!AccountType.empty()) s += base::Sprintf(" (%s)", AccountType);
  s += "\n";
  s += base::Sprintf("customer backups %s [%s]\n", Enabled ? "on" : "off", Origin.Enabled);
  s += base::Sprintf("max per day   %s per destination [%s]\n", limitText(MaxPerDay), Origin.MaxPerDay);
  s += base::Sprintf("max keep      %s [%s]\n", limitText(MaxKeep), Origin.MaxKeep);
  s += base::Sprintf("max dests     %s [%s]\n", limitText(MaxDests), Origin.MaxDests);
  s += base::Sprintf("dest types    %s [%s]\n", textfmt::Join(Dests, ", "), Origin.Dests);
  // The first two layers are listed for every account, the other two when present. An empty
  // account type is worded as "user".
  std::vector<std::string> layers = {"built-in floor for a " + (AccountType.empty() ? std::string("user") : AccountType) +
                                         " account",
                                     "node.yaml: user_backups"};
  if (PackageApplied) layers.push_back("package allowance (applied by the panel)");
  if (AccountOverride) layers.push_back("account override (kelvctl userbackup policy set)");
  return s + "layers        " + textfmt::Join(layers, " → ");
}

}  // namespace kelvra::userbackup
