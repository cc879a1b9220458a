/*
 * Describes the live-migration operations to the operation registry, each with its name, HTTP
 * method and path, command line and flags, and ties each to its handler. The registry hands a
 * handler the call context and the parsed parameters; the small lambdas pass them on, with the
 * context as a pointer. Handlers that return a result beside an error go through one adapter,
 * which turns the pair into a single result. There are two registration functions, one for the
 * engine and one for the wizard, and neither calls the other.
 */
#include "livemig/register.hpp"

#include <utility>

#include "livemig/cutover.hpp"
#include "livemig/discover_ops.hpp"
#include "livemig/ops.hpp"
#include "livemig/sources.hpp"
#include "livemig/sync.hpp"
#include "livemig/upkeep.hpp"
#include "livemig/wizard.hpp"
#include "opreg/registry.hpp"

namespace kelvra::livemig {

namespace {

// A handler that returns its result beside a failure: the caller sees the
// failure (the lines above it carry what the result held).
template <class R>
base::Result<R> failureWins(std::pair<R, base::Error> answer) {
  // The error is tested first: when it is set, the result beside it is dropped. Otherwise the
  // result is moved out, which is fine because the pair was taken by value.
  if (answer.second) return base::Fail(answer.second);
  return std::move(answer.first);
}

}  // namespace

// The flags follow a pattern that a new entry should keep: a GET operation has neither Mutates nor
// AIHidden, and every other one has both. Unlocked is set on the four data operations and left out
// for the sources, verify and expire. The command line is the operation's name with spaces for
// dots.
void registerMigrateEngine() {
  // Of all the operations registered here, this is the one with a CLIInput hook. It shares its
  // path with the list operation below, and only the HTTP method tells them apart.
  opreg::Register<MigrateSourceAddParams, MigrateSourceView>(
      {.Name = "migrate.source.add", .Summary = "Register a live-migration source and seal its credentials",
       .Method = "POST", .Path = "/v1/migrate/sources", .CLI = "migrate source add", .Mutates = true,
       .AIHidden = true, .CLIInput = migrateSourceCLIInput},
      [](opreg::Ctx& ctx, const MigrateSourceAddParams& p) { return migrateSourceAdd(&ctx, p); });
  // The answer has the same view type as add, show, test and forget, so a client reads one shape
  // for all the source operations.
  opreg::Register<MigrateSourceListParams, MigrateSourceView>(
      {.Name = "migrate.source.list", .Summary = "List the live migrations on this node", .Method = "GET",
       .Path = "/v1/migrate/sources", .CLI = "migrate source list"},
      [](opreg::Ctx& ctx, const MigrateSourceListParams& p) { return migrateSourceList(&ctx, p); });
  // The parameter type carries just what names a migration and is used again for migrate.status.
  opreg::Register<MigrateIDParams, MigrateSourceView>(
      {.Name = "migrate.source.show", .Summary = "Show one live migration, its steps and its credential state",
       .Method = "GET", .Path = "/v1/migrate/sources/{id}", .CLI = "migrate source show"},
      [](opreg::Ctx& ctx, const MigrateIDParams& p) { return migrateSourceShow(&ctx, p); });
  // The handler returns the view together with an error, so a failed probe reaches the caller as a
  // failure and not as a view that looks like success.
  opreg::Register<MigrateSourceTestParams, MigrateSourceView>(
      {.Name = "migrate.source.test", .Summary = "Install this migration's key and probe every service it was given",
       .Method = "POST", .Path = "/v1/migrate/sources/{id}/test", .CLI = "migrate source test", .Mutates = true,
       .AIHidden = true},
      [](opreg::Ctx& ctx, const MigrateSourceTestParams& p) { return failureWins(migrateSourceTest(&ctx, p)); });
  // The path is that of show, with DELETE as the method. By its summary it wipes the credentials;
  // removing the record is not mentioned.
  opreg::Register<MigrateForgetParams, MigrateSourceView>(
      {.Name = "migrate.source.forget", .Summary = "Wipe a migration's source credentials", .Method = "DELETE",
       .Path = "/v1/migrate/sources/{id}", .CLI = "migrate source forget", .Mutates = true, .AIHidden = true},
      [](opreg::Ctx& ctx, const MigrateForgetParams& p) { return migrateSourceForget(&ctx, p); });
  // The four data operations, from here to migrate.dns, share the result type LiveStepResult and
  // the adapter. Each works on one migration, named by {id} under /runs, whereas the source
  // operations use /sources.
  opreg::Register<MigrateFilesParams, LiveStepResult>(
      {.Name = "migrate.files", .Summary = "Copy a directory tree from the source (rsync, or lftp over FTP)",
       .Method = "POST", .Path = "/v1/migrate/runs/{id}/files", .CLI = "migrate files", .Mutates = true,
       .Unlocked = true, .AIHidden = true},
      [](opreg::Ctx& ctx, const MigrateFilesParams& p) { return failureWins(migrateFiles(&ctx, p)); });
  // A failure here ends the call with the error alone; the LiveStepResult that came with it does
  // not reach the caller.
  opreg::Register<MigrateDBParams, LiveStepResult>(
      {.Name = "migrate.db", .Summary = "Stream one database off the source and restore it here", .Method = "POST",
       .Path = "/v1/migrate/runs/{id}/db", .CLI = "migrate db", .Mutates = true, .Unlocked = true, .AIHidden = true},
      [](opreg::Ctx& ctx, const MigrateDBParams& p) { return failureWins(migrateDB(&ctx, p)); });
  opreg::Register<MigrateMailParams, LiveStepResult>(
      {.Name = "migrate.mail", .Summary = "Copy mailboxes from the source (doveadm over imapc, or imapsync)",
       .Method = "POST", .Path = "/v1/migrate/runs/{id}/mail", .CLI = "migrate mail", .Mutates = true,
       .Unlocked = true, .AIHidden = true},
      [](opreg::Ctx& ctx, const MigrateMailParams& p) { return failureWins(migrateMail(&ctx, p)); });
  opreg::Register<MigrateDNSParams, LiveStepResult>(
      {.Name = "migrate.dns", .Summary = "Read the source DNS zone and write it here", .Method = "POST",
       .Path = "/v1/migrate/runs/{id}/dns", .CLI = "migrate dns", .Mutates = true, .Unlocked = true,
       .AIHidden = true},
      [](opreg::Ctx& ctx, const MigrateDNSParams& p) { return failureWins(migrateDNS(&ctx, p)); });
  // Changes state although it only compares, hence POST and Mutates. Unlike the data operations it
  // does not set Unlocked.
  opreg::Register<MigrateVerifyParams, LiveVerifyResult>(
      {.Name = "migrate.verify",
       .Summary = "Compare the source with this node: HTTP, files, databases, mailboxes, DNS", .Method = "POST",
       .Path = "/v1/migrate/runs/{id}/verify", .CLI = "migrate verify", .Mutates = true, .AIHidden = true},
      [](opreg::Ctx& ctx, const MigrateVerifyParams& p) { return failureWins(migrateVerify(&ctx, p)); });
  // Reads only, so it has no flags, and its handler returns a plain result that needs no adapter.
  opreg::Register<MigrateLogParams, MigrateLogView>(
      {.Name = "migrate.log", .Summary = "Print one step's log", .Method = "GET", .Path = "/v1/migrate/runs/{id}/log",
       .CLI = "migrate log"},
      [](opreg::Ctx& ctx, const MigrateLogParams& p) { return migrateLog(&ctx, p); });
  // The path has no {id}, because one call covers all the migrations whose time has run out.
  opreg::Register<MigrateExpireParams, MigrateExpireResult>(
      {.Name = "migrate.expire", .Summary = "Wipe the credentials of every migration whose retention has run out",
       .Method = "POST", .Path = "/v1/migrate/expire", .CLI = "migrate expire", .Mutates = true, .AIHidden = true},
      [](opreg::Ctx& ctx, const MigrateExpireParams& p) { return migrateExpire(&ctx, p); });
}

// The handlers here return a finished result, so none goes through failureWins. Every operation
// but status is a POST with Mutates, Unlocked and AIHidden set.
void registerMigrateWizard() {
  opreg::Register<MigrateDiscoverParams, MigrateWizardView>(
      {.Name = "migrate.discover", .Summary = "Read the source and report what is there", .Method = "POST",
       .Path = "/v1/migrate/runs/{id}/discover", .CLI = "migrate discover", .Mutates = true, .Unlocked = true,
       .AIHidden = true},
      [](opreg::Ctx& ctx, const MigrateDiscoverParams& p) { return migrateDiscover(&ctx, p); });
  // Builds the plan and the dry-run report in one call. While the plan has no approval, the dry
  // run is what puts the record in the "plan" phase.
  opreg::Register<MigratePlanParams, MigrateWizardView>(
      {.Name = "migrate.plan", .Summary = "Build the migration plan and its dry-run report", .Method = "POST",
       .Path = "/v1/migrate/runs/{id}/plan", .CLI = "migrate plan", .Mutates = true, .Unlocked = true,
       .AIHidden = true},
      [](opreg::Ctx& ctx, const MigratePlanParams& p) { return migratePlan(&ctx, p); });
  // A step of its own, so that building a plan doesn't approve it. The approval time in the plan
  // is what ReadyForCutover looks for and what moves the phase on to "sync".
  opreg::Register<MigrateApproveParams, MigrateWizardView>(
      {.Name = "migrate.approve", .Summary = "Approve the dry-run report so data may move", .Method = "POST",
       .Path = "/v1/migrate/runs/{id}/approve", .CLI = "migrate approve", .Mutates = true, .Unlocked = true,
       .AIHidden = true},
      [](opreg::Ctx& ctx, const MigrateApproveParams& p) { return migrateApprove(&ctx, p); });
  // One operation serves all three passes, so the pass is chosen by the parameters and not by the
  // path.
  opreg::Register<MigrateSyncParams, MigrateSyncResult>(
      {.Name = "migrate.sync", .Summary = "Run one pass of the plan: initial, delta or final", .Method = "POST",
       .Path = "/v1/migrate/runs/{id}/sync", .CLI = "migrate sync", .Mutates = true, .Unlocked = true,
       .AIHidden = true},
      [](opreg::Ctx& ctx, const MigrateSyncParams& p) { return migrateSync(&ctx, p); });
  // Separate from migrate.verify: it answers with the wizard's view, while verify answers with its
  // own result type.
  opreg::Register<MigrateChecklistParams, MigrateWizardView>(
      {.Name = "migrate.checklist", .Summary = "Verify the migration and report the cutover checklist",
       .Method = "POST", .Path = "/v1/migrate/runs/{id}/checklist", .CLI = "migrate checklist", .Mutates = true,
       .Unlocked = true, .AIHidden = true},
      [](opreg::Ctx& ctx, const MigrateChecklistParams& p) { return migrateChecklist(&ctx, p); });
  // Records a switch that the owner has made; by its summary it doesn't change the DNS itself.
  opreg::Register<MigrateCutoverParams, MigrateWizardView>(
      {.Name = "migrate.cutover", .Summary = "Record that the owner has switched the DNS", .Method = "POST",
       .Path = "/v1/migrate/runs/{id}/cutover", .CLI = "migrate cutover", .Mutates = true, .Unlocked = true,
       .AIHidden = true},
      [](opreg::Ctx& ctx, const MigrateCutoverParams& p) { return migrateCutover(&ctx, p); });
  // Shares its result type with migrate.sync, since it runs a pass of the same kind before the
  // work that follows the cutover.
  opreg::Register<MigrateFinaliseParams, MigrateSyncResult>(
      {.Name = "migrate.finalise",
       .Summary = "The final delta after cutover, then certificates and decommission advice", .Method = "POST",
       .Path = "/v1/migrate/runs/{id}/finalise", .CLI = "migrate finalise", .Mutates = true, .Unlocked = true,
       .AIHidden = true},
      [](opreg::Ctx& ctx, const MigrateFinaliseParams& p) { return migrateFinalise(&ctx, p); });
  // The one read-only operation of the wizard: a GET without flags, so asking for the phase is not
  // treated as a change.
  opreg::Register<MigrateIDParams, MigrateWizardView>(
      {.Name = "migrate.status", .Summary = "Where this migration is: phase, plan, dry run, checklist and steps",
       .Method = "GET", .Path = "/v1/migrate/runs/{id}/status", .CLI = "migrate status"},
      [](opreg::Ctx& ctx, const MigrateIDParams& p) { return migrateStatus(&ctx, p); });
}

}  // namespace kelvra::livemig
