/*
 * Connects the WordPress update operations to the rest of the program. Two functions fill hook
 * slots, through which the account and wp modules reach snapshot and core-version code that lives
 * here. The others hand the operation registry one description per operation, pairing a parameter
 * and a result type with the handler, an HTTP route and a command. Nothing here runs an operation;
 * data flows later, when a hook is called or an operation is invoked. The hooks sit in shared
 * objects, so they have to be set before the code that calls them runs.
 */
#include "wpupdate/register.hpp"

#include "account/removal.hpp"
#include "opreg/registry.hpp"
#include "wp/hooks.hpp"
#include "wp/runner.hpp"
#include "wpupdate/bulk.hpp"
#include "wpupdate/clone.hpp"
#include "wpupdate/point_ops.hpp"
#include "wpupdate/push.hpp"
#include "wpupdate/core.hpp"
#include "wpupdate/points.hpp"
#include "wpupdate/policy.hpp"
#include "wpupdate/records.hpp"
#include "wpupdate/safeupdate.hpp"
#include "wpupdate/snapshot.hpp"

namespace kelvra::wpupdate {

namespace {

// Translates the snapshot list into the smaller form that account removal works with, keeping just
// the owner and the root of each one.
base::Result<std::vector<account::RestorePoint>> restorePoints() {
  auto list = ListWPSnapshots("");
  // The error is passed on and not turned into an empty list, because an empty list is a valid
  // answer here: it says that there are no restore points.
  if (!list) return base::Fail(list.error());
  std::vector<account::RestorePoint> out;
  // The strings can be moved out because the list is local and each element is visited once. The
  // braces fill RestorePoint by position, so account must stay first and root second; both come
  // from the snapshot as text, and a swap could go unnoticed by the compiler.
  for (WPSnapshot& s : *list) out.push_back({std::move(s.Account), std::move(s.Root)});
  return out;
}

}  // namespace

// Stores the address of a function that is private to this source file; the pointer stays valid
// for the whole life of the program. Calling this again stores the same pointer.
void registerAccountHooks() { account::removalSteps().WordPressRestorePoints = &restorePoints; }

// Fills two slots of the shared wp hook table. Neither lambda captures anything, so they hold no
// reference that could outlive its object.
void registerWPHooks() {
  wp::kHooks().TakeSnapshot = [](const opreg::Ctx& ctx, wp::wpSite& site, std::string_view reason,
                                 std::string_view scope, const std::vector<std::string>& paths, bool database,
                                 std::string_view note) -> base::Result<std::string> {
    auto snap = wpTakeSnapshot(ctx, site, reason, scope, paths, database, note);
    if (!snap) return base::Fail(snap.error());
    // Just the ID crosses into the wp module, which therefore needs no knowledge of the WPSnapshot
    // type.
    return snap->ID;
  };
  wp::kHooks().CoreUpdateTarget = [](const opreg::Ctx&, std::string_view version) -> base::Result<wp::WPCoreTarget> {
    auto t = wpCoreUpdateTarget(version);
    // When no target is obtained, the caller gets a successful result holding an empty
    // WPCoreTarget, in contrast to the snapshot hook above, which passes its error on. Callers
    // must look at the target's contents, since a successful result alone does not mean that one
    // was found.
    if (!t) return wp::WPCoreTarget{};
    return wp::WPCoreTarget{t->To, t->Why};
  };
}

void registerWPSafeUpdate() {
  // The two template arguments are the handler's parameter and result types. Designated
  // initialisers must follow the order in which the fields are declared, so a flag added in the
  // wrong place does not compile. Fields left out, such as AIHidden here, keep their defaults.
  opreg::Register<WPSafeUpdateParams, WPRunResult>(
      {.Name = "wp.safe-update",
       .Summary = "Update WordPress behind a restore point, with checks and automatic rollback",
       .Method = "POST",
       .Path = "/v1/wordpress/safe-update",
       .CLI = "wp safe-update",
       .Mutates = true,
       .Roles = {"user"},
       .Unlocked = true},
      wpSafeUpdateOp);
  // A GET entry that sets neither Mutates nor Unlocked. The other read operations in this file
  // follow the same pattern, while each entry with Mutates also has Unlocked.
  opreg::Register<WPRunListParams, WPRunList>({.Name = "wp.runs",
                                               .Summary = "List the safe-update runs this node has performed",
                                               .Method = "GET",
                                               .Path = "/v1/wordpress/runs",
                                               .CLI = "wp runs",
                                               .Roles = {"user"}},
                                              wpRunListOp);
}

void registerWPClone() {
  // The one entry with ReturnsSecret: WPCloneResult has a Password field that is part of the
  // answer.
  opreg::Register<WPCloneParams, WPCloneResult>({.Name = "wp.clone",
                                                 .Summary = "Clone a WordPress site to a staging subdomain",
                                                 .Method = "POST",
                                                 .Path = "/v1/wordpress/clone",
                                                 .CLI = "wp clone",
                                                 .Mutates = true,
                                                 .Roles = {"user"},
                                                 .Unlocked = true,
                                                 .ReturnsSecret = true},
                                                wpCloneOp);
  opreg::Register<WPCloneListParams, WPCloneList>(
      {.Name = "wp.clones",
       .Summary = "List the staging clones on this node and what they came from",
       .Method = "GET",
       .Path = "/v1/wordpress/clones",
       .CLI = "wp clones",
       .Roles = {"user"}},
      wpCloneListOp);
  // The {target} placeholder has the same name as the JSON key in WPCloneForgetParams; rename them
  // together. Despite the DELETE method, what goes away is the recorded link and not a website.
  opreg::Register<WPCloneForgetParams, WPCloneForgetResult>(
      {.Name = "wp.clone.forget",
       .Summary = "Forget a clone relationship (both websites are left alone)",
       .Method = "DELETE",
       .Path = "/v1/wordpress/clones/{target}",
       .CLI = "wp clone forget",
       .Mutates = true,
       .Unlocked = true,
       .AIHidden = true},
      wpCloneForgetOp);
}

void registerWPPush() {
  // Sets no Roles, unlike wp.drift below. The read operation names the "user" role, while the one
  // that writes to production leaves the field at its default.
  opreg::Register<WPPushParams, WPPushResult>(
      {.Name = "wp.push",
       .Summary = "Push a staging site's files and/or chosen tables to production",
       .Method = "POST",
       .Path = "/v1/wordpress/push",
       .CLI = "wp push",
       .Mutates = true,
       .Unlocked = true,
       .AIHidden = true},
      wpPushOp);
  opreg::Register<WPDriftParams, WPDrift>(
      {.Name = "wp.drift",
       .Summary = "Report which production tables changed since a staging clone was taken",
       .Method = "GET",
       .Path = "/v1/wordpress/drift",
       .CLI = "wp drift",
       .Roles = {"user"}},
      wpDriftOp);
}

void registerWPPolicy() {
  // Shares its path with wp.policy.set, so the HTTP method alone separates reading from writing.
  // The site is given by flag, which leaves the word after "wp policy" free for the subcommands
  // set and apply.
  opreg::Register<WPPolicyGetParams, WPPolicyList>(
      {.Name = "wp.policy.list",
       .Summary = "Show the WordPress auto-update policy of one or more sites",
       .Method = "GET",
       .Path = "/v1/wordpress/policy",
       .CLI = "wp policy",
       .Roles = {"user"}},
      wpPolicyListOp);
  opreg::Register<WPPolicySetParams, WPPolicyRow>({.Name = "wp.policy.set",
                                                   .Summary = "Set the WordPress auto-update policy of one site",
                                                   .Method = "POST",
                                                   .Path = "/v1/wordpress/policy",
                                                   .CLI = "wp policy set",
                                                   .Mutates = true,
                                                   .Unlocked = true,
                                                   .AIHidden = true},
                                                  wpPolicySetOp);
  // Has a path of its own below the policy path, since POST on the shorter one already means
  // changing a policy and not carrying it out.
  opreg::Register<WPPolicyApplyParams, WPPolicyApplyResult>(
      {.Name = "wp.policy.apply",
       .Summary = "Carry out the auto-update policy across sites, each behind a restore point",
       .Method = "POST",
       .Path = "/v1/wordpress/policy/apply",
       .CLI = "wp policy apply",
       .Mutates = true,
       .Unlocked = true,
       .AIHidden = true},
      wpPolicyApplyOp);
}

void registerWPBulk() {
  // One operation covers all four bulk actions. The action travels as a parameter, so these flags
  // apply equally to whichever one is chosen and cannot be set per action.
  opreg::Register<WPBulkParams, WPBulkResult>(
      {.Name = "wp.bulk",
       .Summary = "Update, secure, set the policy of or reschedule many WordPress sites at once",
       .Method = "POST",
       .Path = "/v1/wordpress/bulk",
       .CLI = "wp bulk",
       .Mutates = true,
       .Roles = {"user"},
       .Unlocked = true,
       .AIHidden = true},
      wpBulkOp);
}

// The parameter and result types used here come from the snapshot store's header and not from
// records.hpp.
void registerWPSnapshot() {
  opreg::Register<WPSnapshotParams, WPSnapshot>({.Name = "wp.snapshot.create",
                                                 .Summary = "Take a restore point of a WordPress site",
                                                 .Method = "POST",
                                                 .Path = "/v1/wordpress/snapshots",
                                                 .CLI = "wp snapshot",
                                                 .Mutates = true,
                                                 .Roles = {"user"},
                                                 .Unlocked = true},
                                                wpSnapshotCreate);
  opreg::Register<WPSnapshotListParams, WPSnapshotList>({.Name = "wp.snapshot.list",
                                                         .Summary = "List the restore points on this node",
                                                         .Method = "GET",
                                                         .Path = "/v1/wordpress/snapshots",
                                                         .CLI = "wp snapshots",
                                                         .Roles = {"user"}},
                                                        wpSnapshotList);
  // Restoring is a POST to a fixed sub-path, so the restore point is named in the parameters and
  // not in the route, unlike removal below.
  opreg::Register<WPRestoreParams, WPRestoreResult>({.Name = "wp.snapshot.restore",
                                                     .Summary = "Put a WordPress restore point back",
                                                     .Method = "POST",
                                                     .Path = "/v1/wordpress/snapshots/restore",
                                                     .CLI = "wp restore",
                                                     .Mutates = true,
                                                     .Unlocked = true,
                                                     .AIHidden = true},
                                                    wpSnapshotRestore);
  // The one entry marked Destructive: a deleted restore point can no longer be used to roll a site
  // back. The {snapshot} part of the route names the one to delete.
  opreg::Register<WPSnapshotRemoveParams, WPSnapshotRemoveResult>({.Name = "wp.snapshot.remove",
                                                                   .Summary = "Delete a WordPress restore point",
                                                                   .Method = "DELETE",
                                                                   .Path = "/v1/wordpress/snapshots/{snapshot}",
                                                                   .CLI = "wp snapshot remove",
                                                                   .Mutates = true,
                                                                   .Unlocked = true,
                                                                   .Destructive = true},
                                                                  wpSnapshotRemove);
}

}  // namespace kelvra::wpupdate
