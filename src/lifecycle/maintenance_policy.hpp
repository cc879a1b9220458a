// The OS update policy and the machine converged to it: the apt files that
// keep the product's packages out of OS updates and own the schedule, the
// maintenance service and timer, and the operations that show, enable and
// disable it. Writers hold the node write lock.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "lifecycle/maintenance_records.hpp"
#include "state/maintenance_window.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::lifecycle {

struct MaintenanceView {
  std::string OSUpdates;
  std::string Window;
  bool Autoremove = false;
  std::string Reboot;
  bool TimerEnabled = false;
  std::string NextRun;
  bool InWindow = false;
  std::vector<std::string> Pending;
  std::string PendingError;
  std::string RunningKernel;
  std::vector<std::string> KernelsKept;
  std::vector<std::string> KernelsRemoved;
  bool RebootRequired = false;
  std::string RebootReason;
  std::vector<std::string> HeldPackages;
  std::optional<MaintenanceStatus> LastRun;

  std::string Text() const;
};
KV_RECORD(MaintenanceView, KV_FIELD(OSUpdates, R"(json:"os_updates")"), KV_FIELD(Window, R"(json:"window")"),
          KV_FIELD(Autoremove, R"(json:"autoremove")"), KV_FIELD(Reboot, R"(json:"reboot")"),
          KV_FIELD(TimerEnabled, R"(json:"timer_enabled")"), KV_FIELD(NextRun, R"(json:"next_run,omitempty")"),
          KV_FIELD(InWindow, R"(json:"in_window")"), KV_FIELD(Pending, R"(json:"pending,omitempty")"),
          KV_FIELD(PendingError, R"(json:"pending_error,omitempty")"),
          KV_FIELD(RunningKernel, R"(json:"running_kernel,omitempty")"),
          KV_FIELD(KernelsKept, R"(json:"kernels_kept,omitempty")"),
          KV_FIELD(KernelsRemoved, R"(json:"kernels_removable,omitempty")"),
          KV_FIELD(RebootRequired, R"(json:"reboot_required")"),
          KV_FIELD(RebootReason, R"(json:"reboot_reason,omitempty")"),
          KV_FIELD(HeldPackages, R"(json:"held_packages,omitempty")"),
          KV_FIELD(LastRun, R"(json:"last_run,omitempty")"));

struct NodeMaintenanceShowParams {};
KV_RECORD(NodeMaintenanceShowParams);
struct NodeMaintenanceEnableParams {
  std::string Window;
  bool SecurityOnly = false;
  std::string Reboot;
  std::string Autoremove;
};
KV_RECORD(NodeMaintenanceEnableParams,
          KV_FIELD(Window, R"x(json:"window" cli:"window" doc:"Maintenance window HH:MM-HH:MM (default 03:00-05:00)")x"),
          KV_FIELD(SecurityOnly, R"(json:"security_only" cli:"security-only" doc:"Apply security updates only instead of every pending upgrade")"),
          KV_FIELD(Reboot, R"x(json:"reboot" cli:"reboot" enum:"notify,never,auto" doc:"What to do when a reboot is required (default notify)")x"),
          KV_FIELD(Autoremove, R"x(json:"autoremove" cli:"autoremove" enum:"on,off" doc:"Clean up unused packages and old kernels after a run (default on)")x"));
struct NodeMaintenanceDisableParams {};
KV_RECORD(NodeMaintenanceDisableParams);

// The text of kelvra-maintenance.timer for a window.
std::string maintenanceTimerUnit(const state::MaintenanceWindow& w);
// The fixed text of kelvra-maintenance.service and the three apt files.
std::string maintenanceServiceUnit();
std::string aptPackagesFile();
std::string aptWindowFile(const std::string& vendorBlock);
std::string aptPeriodicFile();

// Converges the apt files, the holds and the timer to the node's policy.
base::Error applyMaintenance(opreg::Ctx& ctx, const state::NodeState& node);

base::Result<MaintenanceView> nodeMaintenanceShow(opreg::Ctx& ctx, const NodeMaintenanceShowParams&);
base::Result<MaintenanceView> nodeMaintenanceEnable(opreg::Ctx& ctx, const NodeMaintenanceEnableParams& p);
base::Result<MaintenanceView> nodeMaintenanceDisable(opreg::Ctx& ctx, const NodeMaintenanceDisableParams&);

void registerMaintenance();
// Fills the node-wide reconcile's maintenance step.
void registerMaintenanceSteps();

}  // namespace kelvra::lifecycle
