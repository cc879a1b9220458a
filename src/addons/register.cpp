/*
 * Wires the addon code into tables that other subsystems read, doing no addon work itself. Each
 * opreg::Register call ties a parameter type and a result type to one handler, and describes the
 * operation once for both its HTTP route and its command line words. registerAddonHooks works the
 * other way round: it hands functions of this namespace to the lifecycle and dbserver code, which
 * then calls back into the addons. The three functions share no local state, so what they leave
 * behind lives in those tables.
 */
#include "addons/register.hpp"

#include <memory>

#include "addons/addon.hpp"
#include "addons/cpguard.hpp"
#include "addons/installatron.hpp"
#include "addons/integration.hpp"
#include "addons/jetbackup.hpp"
#include "addons/ops.hpp"
#include "addons/releem.hpp"
#include "dbserver/tuner.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/registry.hpp"

namespace kelvra::addons {

void registerAddons() {
  // Each unique_ptr hands its driver over to the registry, so nothing here keeps a pointer to it.
  // A new addon needs its own line here as well as its class.
  registerAddonDriver(std::make_unique<cpguardAddon>());
  registerAddonDriver(std::make_unique<installatronAddon>());
  registerAddonDriver(std::make_unique<jetbackupAddon>());
  registerAddonDriver(std::make_unique<releemAddon>());

  opreg::Register<AddonListParams, AddonList>({.Name = "addon.list",
                                               .Summary = "List the ecosystem addons and their state",
                                               .Method = "GET",
                                               .Path = "/v1/addons",
                                               .CLI = "addon list"},
                                              addonList);
  opreg::Register<AddonStatusParams, AddonView>({.Name = "addon.status",
                                                 .Summary = "Show one addon with its service and ports",
                                                 .Method = "GET",
                                                 .Path = "/v1/addons/{addon}",
                                                 .CLI = "addon status"},
                                                addonStatus);
  // The path has no {addon} segment, unlike status, remove and allow, so the choice of addon has
  // to arrive in AddonInstallParams.
  opreg::Register<AddonInstallParams, AddonView>({.Name = "addon.install",
                                                  .Summary = "Install an ecosystem addon on this node",
                                                  .Method = "POST",
                                                  .Path = "/v1/addons",
                                                  .CLI = "addon install",
                                                  .Mutates = true,
                                                  .AIHidden = true},
                                                 addonInstall);
  // Destructive fits what a driver does here: releemAddon::Remove, for one, deletes the tuning
  // directory, drops the database account and restarts the database server.
  opreg::Register<AddonRemoveParams, AddonView>({.Name = "addon.remove",
                                                 .Summary = "Remove an addon, its ports and its record",
                                                 .Method = "DELETE",
                                                 .Path = "/v1/addons/{addon}",
                                                 .CLI = "addon remove",
                                                 .Mutates = true,
                                                 .Destructive = true},
                                                addonRemove);
  opreg::Register<AddonAllowParams, AddonView>({.Name = "addon.allow",
                                                .Summary = "Set the firewall allowlist of an addon's ports",
                                                .Method = "PUT",
                                                .Path = "/v1/addons/{addon}/allow",
                                                .CLI = "addon allow",
                                                .Mutates = true,
                                                .AIHidden = true},
                                               addonAllow);
}

void registerIntegrations() {
  opreg::Register<IntegrationListParams, IntegrationList>({.Name = "integration.list",
                                                           .Summary = "List the integrations this node knows",
                                                           .Method = "GET",
                                                           .Path = "/v1/integrations",
                                                           .CLI = "integration list"},
                                                          integrationList);
  opreg::Register<IntegrationShowParams, IntegrationView>(
      {.Name = "integration.show",
       .Summary = "Show one integration with its state and version",
       .Method = "GET",
       .Path = "/v1/integrations/{integration}",
       .CLI = "integration show"},
      integrationShow);
}

void registerAddonHooks() {
  // The lambda unpacks the reconcile input into the three values reconcileAddons takes and returns
  // its result to the lifecycle code unchanged.
  lifecycle::SetStep(lifecycle::Step::Addons, [](lifecycle::ReconcileInput& in) {
    return reconcileAddons(in.ctx, in.node, in.accounts);
  });
  registerCPGuardHooks();
  // Assigns the whole hook struct at once, so a member not named here falls back to its default.
  // The includes run from addons to dbserver, and these two functions let the tuner code reach the
  // addon without a dependency in the other direction.
  dbserver::tunerAddonHooks() = {.Reconcile = reconcileReleem, .Version = releemVersion};
}

}  // namespace kelvra::addons
