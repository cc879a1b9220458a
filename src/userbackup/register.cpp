/*
 * Connects customer backups to the rest of the program. Account removal, the database export, the
 * node-wide reconcile and the doctor each get a function to call, and the operations are
 * registered with their route, command line name and flags. The work itself is done later, when
 * those callers run what was placed here.
 */
#include "userbackup/register.hpp"

#include "account/removal.hpp"
#include "advisor/doctor.hpp"
#include "db/export.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/registry.hpp"
#include "userbackup/backups.hpp"
#include "userbackup/create.hpp"
#include "userbackup/data.hpp"
#include "userbackup/ops.hpp"
#include "userbackup/policy.hpp"
#include "userbackup/reach.hpp"
#include "userbackup/restore.hpp"
#include "userbackup/schedule.hpp"
#include "userbackup/units.hpp"

namespace kelvra::userbackup {

// Both slots are plain assignments of function pointers, so calling this twice leaves the same
// state as calling it once.
void registerAccountHooks() {
  account::removalSteps().UserBackupRuns = &holdUserBackupRuns;
  account::removalSteps().UserBackups = &RemoveUserBackupData;
}

void registerDBHooks() {
  db::exportDestHooks().resolve = [](const state::NodeState& node, const state::Account& account,
                                     std::string_view name) -> base::Result<db::ExportDest> {
    // The allowance is resolved from the records the export passes in, so a changed package or
    // exception counts from the next export on.
    auto dest = resolveDest(account, ResolveUserBackupPolicy(&node, &account).Policy, name);
    if (!dest) return base::Fail(dest.error());
    // Naming the destination and preparing a connection to it are kept apart: the host check and
    // the rclone environment wait until remote is called. The closure owns a copy of the
    // destination, because the local dest is gone by the time it runs.
    return db::ExportDest{.Name = dest->Name,
                          .Location = dest->Location(),
                          .remote = [d = *dest]() -> base::Result<db::ExportRemote> {
                            // The check comes before rcloneEnv, so a refused destination ends here
                            // with no environment built for it. It is made again at each call of
                            // remote, and its names travel in the same ExportRemote as the
                            // environment, so that the connection can be limited to the addresses
                            // just checked.
                            auto names = checkDestBeforeConnecting(d);
                            if (!names) return base::Fail(names.error());
                            auto r = rcloneEnv(rcloneObscure, d);
                            if (!r) return base::Fail(r.error());
                            return db::ExportRemote{
                                .env = std::move(r->env), .root = std::move(r->root), .resolve = std::move(*names)};
                          }};
  };
}

void registerUserBackupSteps() {
  // The step only unpacks the reconcile input into the three arguments reconcileUserBackups takes.
  lifecycle::SetStep(lifecycle::Step::UserBackups, [](lifecycle::ReconcileInput& in) {
    return reconcileUserBackups(in.ctx, in.node, in.accounts);
  });
  advisor::doctorHooks().userBackups = checkUserBackups;
}

// The two template arguments of each registration are the handler's parameter and result types and
// have to change together with it. Several operations share a path and are told apart by their
// method alone, so a new one needs a pair of method and path that is still free.
void registerUserBackups() {
  // The status, create, list, remove, restore and schedule operations come
  // first, then the three destination operations, then the two policy ones.
  opreg::Register<UserBackupStatusParams, UserBackupView>(
      {.Name = "userbackup.status", .Summary = "Show an account's own backup allowance, destinations and schedules",
       .Method = "GET", .Path = "/v1/userbackups/{account}", .CLI = "userbackup status", .Roles = {"user"}},
      userBackupStatus);
  // Shares its path with userbackup.list: POST makes a backup, GET lists them.
  opreg::Register<UserBackupCreateParams, UserBackupResult>(
      {.Name = "userbackup.create", .Summary = "Back up an account to one of its own destinations", .Method = "POST",
       .Path = "/v1/userbackups/{account}/backups", .CLI = "userbackup create", .Mutates = true, .Roles = {"user"},
       .Unlocked = true},
      userBackupCreate);
  opreg::Register<UserBackupListParams, UserBackupItemList>(
      {.Name = "userbackup.list", .Summary = "List the backups an account holds at a destination", .Method = "GET",
       .Path = "/v1/userbackups/{account}/backups", .CLI = "userbackup list", .Roles = {"user"}},
      userBackupList);
  // A removal cannot take an archive away while a restore is fetching it, because the restore
  // holds the account's run lock for the length of the fetch.
  opreg::Register<UserBackupRemoveParams, UserBackupResult>(
      {.Name = "userbackup.remove", .Summary = "Delete one of an account's own backups", .Method = "DELETE",
       .Path = "/v1/userbackups/{account}/backups/{id}", .CLI = "userbackup remove", .Mutates = true,
       .Roles = {"user"}, .Unlocked = true, .Destructive = true},
      userBackupRemove);
  // Unlocked fits the way userBackupRestore works: it fetches and unpacks beside the node write
  // lock and takes that lock itself around the steps that change the node's records. Under the
  // lock from start to end, a slow destination would hold up every other operation that needs it.
  opreg::Register<UserBackupRestoreParams, archive::AccountRestoreResult>(
      {.Name = "userbackup.restore", .Summary = "Restore an account from one of its own backups", .Method = "POST",
       .Path = "/v1/userbackups/{account}/restore", .CLI = "userbackup restore", .Mutates = true, .Roles = {"user"},
       .Unlocked = true, .AIHidden = true},
      userBackupRestore);
  // Unlike create, remove and restore, this mutating operation is not marked Unlocked; the
  // destination and policy changes below are not either.
  opreg::Register<UserBackupScheduleParams, UserBackupScheduleResult>(
      {.Name = "userbackup.schedule", .Summary = "Set or remove an account's recurring backup", .Method = "PUT",
       .Path = "/v1/userbackups/{account}/schedule", .CLI = "userbackup schedule", .Mutates = true,
       .Roles = {"user"}},
      userBackupSchedule);
  opreg::Register<UserDestListParams, UserDestList>(
      {.Name = "userbackup.dest.list", .Summary = "List an account's backup destinations", .Method = "GET",
       .Path = "/v1/userbackups/{account}/dests", .CLI = "userbackup dest list", .Roles = {"user"}},
      userDestList);
  // The destination's name is part of the path, which userbackup.dest.remove shares under DELETE.
  // The parameters carry a credential.
  opreg::Register<UserDestAddParams, UserDestResult>(
      {.Name = "userbackup.dest.add", .Summary = "Store a backup destination and its credential for an account",
       .Method = "PUT", .Path = "/v1/userbackups/{account}/dests/{name}", .CLI = "userbackup dest add",
       .Mutates = true, .Roles = {"user"}, .AIHidden = true},
      userDestAdd);
  opreg::Register<UserDestRemoveParams, UserDestResult>(
      {.Name = "userbackup.dest.remove", .Summary = "Remove a backup destination and erase its credential",
       .Method = "DELETE", .Path = "/v1/userbackups/{account}/dests/{name}", .CLI = "userbackup dest remove",
       .Mutates = true, .Roles = {"user"}, .Destructive = true},
      userDestRemove);
  // The two policy operations name no Roles, where those above name "user". These are the limits
  // an account's backups run inside, so giving userbackup.policy.set that role would offer them to
  // the very accounts they bind.
  opreg::Register<UserBackupPolicyShowParams, UserBackupPolicyView>(
      {.Name = "userbackup.policy.show", .Summary = "Show the limits an account's own backups run inside",
       .Method = "GET", .Path = "/v1/userbackups/{account}/policy", .CLI = "userbackup policy show"},
      userBackupPolicyShow);
  // Answers with the same view as userbackup.policy.show, so a change to UserBackupPolicyView
  // reaches both operations.
  opreg::Register<UserBackupPolicySetParams, UserBackupPolicyView>(
      {.Name = "userbackup.policy.set", .Summary = "Set the limits an account's own backups run inside",
       .Method = "PUT", .Path = "/v1/userbackups/{account}/policy", .CLI = "userbackup policy set", .Mutates = true,
       .AIHidden = true},
      userBackupPolicySet);
}

}  // namespace kelvra::userbackup
