// Auto-update policies and the unattended pass: app.policy sets what one
// installation may update by itself, app.update.all carries out every
// installation's policy through the update engine, one installation after
// another, and reports one entry per installation (updated, tried, or
// declined with its reason). A pass the automatic-update timer starts
// declines as a whole outside the node's window or while its switch is off.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appengine/catalog.hpp"
#include "apps/ops.hpp"
#include "apps/records.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::apps {

struct AppPolicyParams {
  std::string Instance, Updates, Unsafe;
};
KV_RECORD(AppPolicyParams, KV_FIELD(Instance, R"~(json:"instance" arg:"1" required:"true" doc:"Installation id")~"),
          KV_FIELD(Updates,
                   R"~(json:"updates" cli:"updates" enum:"none,security,all" doc:"What this installation may update by itself")~"),
          KV_FIELD(Unsafe,
                   R"~(json:"unsafe" cli:"unsafe" enum:"on,off" doc:"Skip the restore point and the checks (never the default)")~"));

struct AppUpdateAllParams {
  std::string Account;
  bool DryRun = false, Now = false;
};
KV_RECORD(AppUpdateAllParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Only this account's installations")~"),
          KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" doc:"Report what would be updated and change nothing")~"),
          KV_FIELD(Now, R"~(json:"now" cli:"now" doc:"Run outside the window (a timer run declines outside it)")~"));

struct AppUpdateRunEntry {
  std::string Instance, From, To, Verdict, Run, Detail;
};
KV_RECORD(AppUpdateRunEntry, KV_FIELD(Instance, R"(json:"instance")"), KV_FIELD(From, R"(json:"from,omitempty")"),
          KV_FIELD(To, R"(json:"to,omitempty")"), KV_FIELD(Verdict, R"(json:"verdict")"),
          KV_FIELD(Run, R"(json:"run,omitempty")"), KV_FIELD(Detail, R"(json:"detail,omitempty")"));

struct AppUpdateDeclined {
  std::string Instance, Reason;
};
KV_RECORD(AppUpdateDeclined, KV_FIELD(Instance, R"(json:"instance")"), KV_FIELD(Reason, R"(json:"reason")"));

struct AppUpdateRunResult {
  base::Time StartedAt;
  std::string Window, Skipped;
  std::vector<AppUpdateRunEntry> Runs;
  std::vector<AppUpdateDeclined> Declined;
  std::string Text() const;
};
KV_RECORD(AppUpdateRunResult, KV_FIELD(StartedAt, R"(json:"started_at")"), KV_FIELD(Window, R"(json:"window")"),
          KV_FIELD(Skipped, R"(json:"skipped,omitempty")"), KV_FIELD(Runs, R"(json:"runs,omitempty")"),
          KV_FIELD(Declined, R"(json:"declined,omitempty")"));

// One installation's turn in a pass: exactly one of the two is set.
struct appPolicyTurn {
  std::optional<AppUpdateRunEntry> Run;
  std::optional<AppUpdateDeclined> Declined;
};

// The major of a version: the decimal integer before its first dot, trimmed;
// false when that is not one.
std::pair<int64_t, bool> appMajorOf(std::string_view version);
// Both majors are known and differ.
bool appCrossesMajor(std::string_view installed, std::string_view target);
// Why the policy declines the move from `installed` to `release`; empty when
// it allows it. `security` says whether a security release lies between,
// `known` whether the catalogue could tell.
std::string appCatalogGate(const AppPolicy& policy, std::string_view installed, const appengine::AppRelease& release,
                           bool security, bool known);
// Why a pass skips everything: only for a pass the timer started (trigger
// "timer") without --now, when the switch is off or `at` lies outside the
// node's window; empty otherwise.
std::string appUpdateWindowSkipAt(const state::NodeState& node, bool now, std::string_view trigger,
                                  const base::Time& at);
// The same for this process: KELVRA_APPUPDATE_TRIGGER and the local time now.
std::string appUpdateWindowSkip(const state::NodeState& node, bool now);
// One installation carried through its policy (the engine is not called in a
// dry run, except for a recipe that owns its policy).
appPolicyTurn appPolicyRun(opreg::Ctx& ctx, AppRecord& rec, bool dryRun);

base::Result<AppList> appPolicyOp(opreg::Ctx& ctx, const AppPolicyParams& p);
base::Result<AppUpdateRunResult> appUpdateAllOp(opreg::Ctx& ctx, const AppUpdateAllParams& p);

}  // namespace kelvra::apps
