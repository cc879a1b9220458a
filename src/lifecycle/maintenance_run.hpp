// The OS maintenance pass (refresh, upgrade, deliveries, the database's data
// upgrade, clean-up, the reboot policy, the status record) and the clean-up
// on its own. Every removal is simulated first; the product's own packages
// and the kernels the retention rule keeps are never removed or upgraded
// here. Both operations run under the node write lock.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"
#include "textfmt/text.hpp"

namespace kelvra::lifecycle {

// Package and kernel names as the log lines show them: one space between.
inline std::string joinSpace(const std::vector<std::string>& list) { return textfmt::Join(list, " "); }

struct MaintenanceReport {
  std::string Action;
  std::string Mode;
  std::string Trigger;
  bool DryRun = false;
  std::string Skipped;
  std::vector<std::string> Upgraded;
  std::vector<std::string> Delivered;
  bool DBUpgraded = false;
  std::vector<std::string> Removed;
  std::vector<std::string> KernelsRemoved;
  std::vector<std::string> KernelsKept;
  bool RebootRequired = false;
  std::string RebootReason;
  bool Rebooted = false;
  std::vector<std::string> Warnings;

  std::string Text() const;
};
KV_RECORD(MaintenanceReport, KV_FIELD(Action, R"(json:"action")"), KV_FIELD(Mode, R"(json:"mode")"),
          KV_FIELD(Trigger, R"(json:"trigger")"), KV_FIELD(DryRun, R"(json:"dry_run")"),
          KV_FIELD(Skipped, R"(json:"skipped,omitempty")"), KV_FIELD(Upgraded, R"(json:"upgraded,omitempty")"),
          KV_FIELD(Delivered, R"(json:"delivered,omitempty")"),
          KV_FIELD(DBUpgraded, R"(json:"db_upgraded,omitempty")"), KV_FIELD(Removed, R"(json:"removed,omitempty")"),
          KV_FIELD(KernelsRemoved, R"(json:"kernels_removed,omitempty")"),
          KV_FIELD(KernelsKept, R"(json:"kernels_kept,omitempty")"),
          KV_FIELD(RebootRequired, R"(json:"reboot_required")"),
          KV_FIELD(RebootReason, R"(json:"reboot_reason,omitempty")"),
          KV_FIELD(Rebooted, R"(json:"rebooted,omitempty")"), KV_FIELD(Warnings, R"(json:"warnings,omitempty")"));

struct NodeMaintenanceRunParams {
  bool Now = false;
  bool DryRun = false;
};
KV_RECORD(NodeMaintenanceRunParams, KV_FIELD(Now, R"(json:"now" cli:"now" doc:"Run outside the maintenance window")"),
          KV_FIELD(DryRun, R"(json:"dry_run" cli:"dry-run" doc:"Report what would happen and change nothing")"));
struct NodeMaintenanceCleanParams {
  bool DryRun = false;
  bool NoKernels = false;
  bool NoPackages = false;
};
KV_RECORD(NodeMaintenanceCleanParams,
          KV_FIELD(DryRun, R"(json:"dry_run" cli:"dry-run" doc:"Report what would be removed and change nothing")"),
          KV_FIELD(NoKernels, R"(json:"no_kernels" cli:"no-kernels" doc:"Leave old kernels installed")"),
          KV_FIELD(NoPackages, R"(json:"no_packages" cli:"no-packages" doc:"Leave unused packages installed")"));

struct cleanOutcome {
  std::vector<std::string> Removed, KernelsRemoved, KernelsKept, Warnings;
};

struct RebootNeed {
  bool Required = false;
  std::string Reason;
};
// Whether the machine needs a reboot, and why. Never fails.
RebootNeed detectReboot();

base::Error runFullUpgrade(opreg::Ctx& ctx, const state::NodeState& node, MaintenanceReport& r, bool dryRun);
base::Error runSecurityUpgrade(opreg::Ctx& ctx, MaintenanceReport& r, bool dryRun);
// The packages named on unattended-upgrade's "Packages that will be upgraded:" line.
std::vector<std::string> securityUpgradedPackages(std::string_view output);
// Fills `out` as far as it got, also when an error ends it.
base::Error cleanNode(opreg::Ctx& ctx, bool dryRun, bool packages, bool kernels, cleanOutcome& out);
base::Error cleanPackages(opreg::Ctx& ctx, bool dryRun, cleanOutcome& out);
base::Error cleanKernels(opreg::Ctx& ctx, bool dryRun, cleanOutcome& out);
void applyRebootPolicy(opreg::Ctx& ctx, const state::MaintenanceConfig& m, MaintenanceReport& r, bool dryRun);
base::Error saveMaintenanceStatus(const base::Time& started, const MaintenanceReport& r);

base::Result<MaintenanceReport> nodeMaintenanceRun(opreg::Ctx& ctx, const NodeMaintenanceRunParams& p);
base::Result<MaintenanceReport> nodeMaintenanceClean(opreg::Ctx& ctx, const NodeMaintenanceCleanParams& p);

}  // namespace kelvra::lifecycle
