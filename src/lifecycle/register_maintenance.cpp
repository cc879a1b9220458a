// The OS maintenance operations: policy, runs and clean-up.
#include "lifecycle/maintenance_policy.hpp"
#include "lifecycle/maintenance_run.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/registry.hpp"

namespace kelvra::lifecycle {

namespace {
// Adapts applyMaintenance to the signature of a reconcile step: the context and the node come out
// of the shared input, and its error is handed on unchanged.
base::Error maintenanceStep(ReconcileInput& in) { return applyMaintenance(in.ctx, in.node); }
}  // namespace

// Fills the Maintenance slot of the reconcile table. It has to run before a reconcile does, which
// refuses to start while a slot is empty.
void registerMaintenanceSteps() { SetStep(Step::Maintenance, maintenanceStep); }

// Show, enable and disable share one path and are told apart by the HTTP method alone, so a new
// operation there needs a method not yet taken.
void registerMaintenance() {
  opreg::Register<NodeMaintenanceShowParams, MaintenanceView>(
      {.Name = "node.maintenance.show", .Summary = "Show the OS maintenance policy and status", .Method = "GET",
       .Path = "/v1/node/maintenance", .CLI = "maintenance status", .Aliases = {"maintenance show"}},
      nodeMaintenanceShow);
  // The operations that change the node carry both Mutates and AIHidden; show carries neither.
  opreg::Register<NodeMaintenanceEnableParams, MaintenanceView>(
      {.Name = "node.maintenance.enable", .Summary = "Turn on OS updates inside a maintenance window",
       .Method = "PUT", .Path = "/v1/node/maintenance", .CLI = "maintenance enable", .Mutates = true,
       .AIHidden = true},
      nodeMaintenanceEnable);
  opreg::Register<NodeMaintenanceDisableParams, MaintenanceView>(
      {.Name = "node.maintenance.disable", .Summary = "Stop managing OS updates on this node", .Method = "DELETE",
       .Path = "/v1/node/maintenance", .CLI = "maintenance disable", .Mutates = true, .AIHidden = true},
      nodeMaintenanceDisable);
  // Run and clean answer with a MaintenanceReport, unlike the three operations on the policy,
  // which answer with the MaintenanceView.
  opreg::Register<NodeMaintenanceRunParams, MaintenanceReport>(
      {.Name = "node.maintenance.run", .Summary = "Run the OS update pass (inside the window unless --now)",
       .Method = "POST", .Path = "/v1/node/maintenance/run", .CLI = "maintenance run", .Mutates = true,
       .AIHidden = true},
      nodeMaintenanceRun);
  opreg::Register<NodeMaintenanceCleanParams, MaintenanceReport>(
      {.Name = "node.maintenance.clean", .Summary = "Remove unused packages and old kernels", .Method = "POST",
       .Path = "/v1/node/maintenance/clean", .CLI = "maintenance clean", .Mutates = true, .AIHidden = true},
      nodeMaintenanceClean);
}

}  // namespace kelvra::lifecycle
