/*
 * Registers the ip operations: each Register call pairs an entry (name, summary, HTTP method and
 * path, command line, flags) with the handler that serves it, and the template arguments are that
 * handler's parameter and result types. It also installs the network step of the reconcile. The
 * entry fields are designated initializers, so they must keep the order in which the entry type
 * declares them: Aliases after CLI, Mutates before AIHidden.
 */
#include "ip/register.hpp"

#include "ip/accounts.hpp"
#include "ip/addresses.hpp"
#include "ip/migrate.hpp"
#include "ip/netplan.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/registry.hpp"

namespace kelvra::ip {

void registerIPs() {
  // The lambda unpacks the reconcile input into the context and node that reconcileNetwork takes,
  // and returns its error unchanged. The testbed.ip.network operation calls the same function, so
  // a change to it reaches both callers.
  lifecycle::SetStep(lifecycle::Step::Network,
                     [](lifecycle::ReconcileInput& in) { return reconcileNetwork(in.ctx, in.node); });
  opreg::Register<IPListParams, IPList>({.Name = "ip.list", .Summary = "List the node's addresses and the sites on them",
                                         .Method = "GET", .Path = "/v1/ips", .CLI = "ip list"},
                                        ipList);
  // Adding and removing an address carry AIHidden as well as Mutates; binding a domain below
  // carries Mutates alone.
  opreg::Register<IPAddParams, IPView>({.Name = "ip.add", .Summary = "Add an address to this node", .Method = "POST",
                                        .Path = "/v1/ips", .CLI = "ip add", .Mutates = true, .AIHidden = true},
                                       ipAdd);
  opreg::Register<IPRemoveParams, IPView>({.Name = "ip.remove", .Summary = "Take an address off this node",
                                           .Method = "DELETE", .Path = "/v1/ips/{address}", .CLI = "ip remove",
                                           .Aliases = {"ip delete"}, .Mutates = true, .AIHidden = true},
                                          ipRemove);
  // Shares its path with ip.unassign, so the HTTP method tells them apart: PUT binds the domain,
  // DELETE releases it. Both answer with an IPAssignment.
  opreg::Register<IPAssignParams, IPAssignment>({.Name = "ip.assign", .Summary = "Bind a domain to one of the node's addresses",
                                                 .Method = "PUT", .Path = "/v1/domains/{domain}/ip", .CLI = "ip assign",
                                                 .Mutates = true},
                                                ipAssign);
  opreg::Register<IPUnassignParams, IPAssignment>({.Name = "ip.unassign", .Summary = "Put a domain back on the shared pool",
                                                   .Method = "DELETE", .Path = "/v1/domains/{domain}/ip",
                                                   .CLI = "ip unassign", .Mutates = true},
                                                  ipUnassign);
}

void registerIPAccounts() {
  // Show, set and clear use one path and differ by method (GET, PUT, DELETE). Show returns a list
  // type, while set and clear return a single binding.
  opreg::Register<IPAccountShowParams, IPAccountList>(
      {.Name = "ip.account.show", .Summary = "Show which address an account's sites and mail default to",
       .Method = "GET", .Path = "/v1/accounts/{account}/ip", .CLI = "ip account show", .Aliases = {"ip account list"}},
      ipAccountShow);
  opreg::Register<IPAccountSetParams, IPAccountBinding>(
      {.Name = "ip.account.set", .Summary = "Give an account a default address for all its sites and mail",
       .Method = "PUT", .Path = "/v1/accounts/{account}/ip", .CLI = "ip account set", .Mutates = true},
      ipAccountSet);
  opreg::Register<IPAccountClearParams, IPAccountBinding>(
      {.Name = "ip.account.clear", .Summary = "Put an account back on the address it inherits", .Method = "DELETE",
       .Path = "/v1/accounts/{account}/ip", .CLI = "ip account clear", .Mutates = true},
      ipAccountClear);
}

void registerIPMigrations() {
  // Start posts to the collection, since there is no migration to name yet; the later steps carry
  // the migration's {id} in the path. The registration itself does not enforce an order of steps.
  opreg::Register<IPMigrateStartParams, IPMigrationView>(
      {.Name = "ip.migrate.start", .Summary = "Plan the replacement of one of this node's addresses", .Method = "POST",
       .Path = "/v1/ip-migrations", .CLI = "ip migrate start", .Mutates = true, .AIHidden = true},
      ipMigrateStart);
  // Shares IPMigrateStepParams with ip.migrate.ttl, so a field added for one of the two becomes a
  // parameter of the other as well.
  opreg::Register<IPMigrateStepParams, IPMigrationView>(
      {.Name = "ip.migrate.preflight", .Summary = "Put the new address on the interface and check the node survived it",
       .Method = "POST", .Path = "/v1/ip-migrations/{id}/preflight", .CLI = "ip migrate preflight", .Mutates = true,
       .AIHidden = true},
      ipMigratePreflight);
  opreg::Register<IPMigrateStepParams, IPMigrationView>(
      {.Name = "ip.migrate.ttl", .Summary = "Lower the TTL of every record that will move", .Method = "POST",
       .Path = "/v1/ip-migrations/{id}/ttl", .CLI = "ip migrate ttl", .Mutates = true, .AIHidden = true},
      ipMigrateTTL);
  opreg::Register<IPMigrateOverlapParams, IPMigrationView>(
      {.Name = "ip.migrate.overlap", .Summary = "Repoint the sites; both addresses serve from here on",
       .Method = "POST", .Path = "/v1/ip-migrations/{id}/overlap", .CLI = "ip migrate overlap", .Mutates = true,
       .AIHidden = true},
      ipMigrateOverlap);
  opreg::Register<IPMigrateMeasureParams, IPMigrationView>(
      {.Name = "ip.migrate.measure", .Summary = "Count what still arrives on the old address", .Method = "POST",
       .Path = "/v1/ip-migrations/{id}/measure", .CLI = "ip migrate measure", .Mutates = true, .AIHidden = true},
      ipMigrateMeasure);
  // The escaped bytes are a UTF-8 em dash. The space after them matters: a hex escape runs on
  // through the hex digits that follow it, so a letter from a to f right behind \x94 would become
  // part of it.
  opreg::Register<IPMigrateReleaseParams, IPMigrationView>(
      {.Name = "ip.migrate.release", .Summary = "Let the old address go \xE2\x80\x94 the one step nothing does by itself",
       .Method = "POST", .Path = "/v1/ip-migrations/{id}/release", .CLI = "ip migrate release", .Mutates = true,
       .AIHidden = true},
      ipMigrateRelease);
  opreg::Register<IPMigrateStopParams, IPMigrationView>(
      {.Name = "ip.migrate.stop", .Summary = "Abandon a migration and put the sites back on the old address",
       .Method = "POST", .Path = "/v1/ip-migrations/{id}/stop", .CLI = "ip migrate stop", .Mutates = true,
       .AIHidden = true},
      ipMigrateStop);
  opreg::Register<IPMigrateStatusParams, IPMigrationView>(
      {.Name = "ip.migrate.status", .Summary = "Where this migration is: phase, plan, measurements and checklist",
       .Method = "GET", .Path = "/v1/ip-migrations/{id}", .CLI = "ip migrate status"},
      ipMigrateStatus);
  // Same path as ip.migrate.start, told apart by GET against POST; neither this nor
  // ip.migrate.status sets Mutates.
  opreg::Register<IPMigrateListParams, IPMigrationList>({.Name = "ip.migrate.list",
                                                         .Summary = "Every address migration on this node",
                                                         .Method = "GET", .Path = "/v1/ip-migrations",
                                                         .CLI = "ip migrate list"},
                                                        ipMigrateList);
}

}  // namespace kelvra::ip
