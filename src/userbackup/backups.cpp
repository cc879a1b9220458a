/*
 * Carries out the customer backup operations and renders their results as text. Status collects
 * policy, destinations, schedules and recent runs straight into a view. List and remove resolve
 * the account, then the destination, build a control document with controlFor and give it to
 * runUserWorker, whose answer they turn into the result. A failed step is returned at once, so the
 * worker starts only when everything before it has succeeded.
 */
#include "userbackup/backups.hpp"

#include <algorithm>

#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "state/scope.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "userbackup/create.hpp"
#include "userbackup/launcher.hpp"
#include "userbackup/ops.hpp"

namespace kelvra::userbackup {

namespace {

// Takes off every newline at the end, not just one. The Text methods end each row with a newline
// and rely on this to return text without a final one.
std::string trimNewlines(std::string s) {
  while (s.ends_with('\n')) s.pop_back();
  return s;
}

}  // namespace

UserBackupItem itemOf(const workerBackup& b, const std::string& dest) {
  // Designated initialisers must follow the order in which UserBackupItem declares its fields, so
  // a field moved there has to move here too. The destination comes from the caller, and
  // SourceNode becomes Node.
  return UserBackupItem{.ID = b.ID,
                        .Dest = dest,
                        .CreatedAt = b.CreatedAt,
                        .Bytes = b.Bytes,
                        .SHA256 = b.SHA256,
                        .Contents = b.Contents,
                        .Producer = b.Producer,
                        .Node = b.SourceNode};
}

base::Result<workerControl> controlFor(const std::string& mode, const std::string& account, const UserDest& dest) {
  // For an account "shop" Home is /home/shop, and a local destination adds /home/shop/backups; for
  // other types LocalDir stays empty. No backup id is set here, so a mode that needs one sets it
  // on the returned document.
  workerControl c{.Mode = mode,
                  .Account = account,
                  .Home = "/home/" + account,
                  .DestName = dest.Name,
                  .DestType = dest.Type,
                  .LocalDir = dest.Type == "local" ? "/home/" + account + "/backups" : ""};
  // Fills in the transport in place; when that fails, the half-built document is dropped and only
  // the error goes back.
  if (auto r = attachTransport(c, dest); !r) return base::Fail(r.error());
  return c;
}

// ---- the operations ---------------------------------------------------------------

base::Result<UserBackupView> userBackupStatus(opreg::Ctx& ctx, const UserBackupStatusParams& p) {
  // Takes the plain account scope, not requireUserBackups as list and remove do: the view has a
  // text of its own for an account whose backups are switched off.
  auto scope = state::scopeAccount(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  const state::Account& account = scope->Account;
  UserBackupView v{.Account = account.Username, .Policy = resolvedPolicyView(scope->Node, account)};
  auto dests = newUserDestStore(account.Username).List();
  if (!dests) return base::Fail(dests.error());
  for (UserDestInfo& d : *dests) {
    // An empty list in the policy means no restriction, so each known type counts as allowed.
    const auto& allowed = v.Policy.Dests.empty() ? knownDestTypes() : v.Policy.Dests;
    d.Allowed = std::find(allowed.begin(), allowed.end(), d.Type) != allowed.end();
  }
  // Moved only after the loop, which writes Allowed into these same entries.
  v.Dests = std::move(*dests);
  for (const state::UserBackupSchedule& s : account.BackupSchedules)
    v.Schedules.push_back(scheduleView(account.Username, s));
  // Run records that cannot be loaded do not fail the status; Recent just stays empty.
  if (auto st = LoadUserBackupState(account.Username)) {
    const auto& runs = st->Runs;
    // Walks back from the end, so the run stored last comes first, and stops at five: with eight
    // runs it takes indexes 7 down to 3. The index is unsigned, hence the count from one past the
    // element, which ends at 0 without wrapping.
    for (size_t i = runs.size(); i > 0 && v.Recent.size() < 5; --i) v.Recent.push_back(runs[i - 1]);
  }
  return v;
}

base::Result<UserBackupItemList> userBackupList(opreg::Ctx& ctx, const UserBackupListParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto scope = requireUserBackups(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  auto dest = resolveDest(scope->Account, scope->Policy, p.Dest);
  if (!dest) return base::Fail(dest.error());
  auto c = controlFor("list", scope->Account.Username, *dest);
  if (!c) return base::Fail(c.error());
  auto r = runUserWorker(ctx, scope->Account, *c, nullptr, nullptr);
  if (!r) return base::Fail(r.error());
  UserBackupItemList out{.Account = scope->Account.Username, .Dest = dest->Name};
  // Reverses the worker's order and does not sort by date, so the order of the list rests on the
  // order the worker reports.
  for (auto it = r->Backups.rbegin(); it != r->Backups.rend(); ++it) out.Items.push_back(itemOf(*it, dest->Name));
  return out;
}

base::Result<UserBackupResult> userBackupRemove(opreg::Ctx& ctx, const UserBackupRemoveParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto scope = requireUserBackups(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  auto dest = resolveDest(scope->Account, scope->Policy, p.Dest);
  if (!dest) return base::Fail(dest.error());
  auto c = controlFor("remove", scope->Account.Username, *dest);
  if (!c) return base::Fail(c.error());
  // Has to be set before runUserWorker gets the document, since controlFor leaves it empty.
  c->ID = p.ID;
  // The worker runs as the account, so the removal runs beside the node
  // write lock, under her run lock: a create's retention at the same
  // destination is over or has not begun.
  auto running = lockUserBackupRuns(ctx, scope->Account.Username, "the removal");
  // Without the lock the worker is not started. The lock stays in a local until the function
  // returns, so it covers the worker's whole run.
  if (!running) return base::Fail(running.error());
  auto r = runUserWorker(ctx, scope->Account, *c, nullptr, nullptr);
  if (!r) return base::Fail(r.error());
  // Logged only once the worker has reported success.
  ctx.Logf("removed %s from %s", p.ID, dest->Name);
  // Only id and destination are known of a removed backup. Its size stays 0 and its checksum
  // empty, and Text leaves out the checksum line for that reason.
  return UserBackupResult{.Account = scope->Account.Username,
                          .Dest = dest->Name,
                          .Location = dest->Location(),
                          .Backup = UserBackupItem{.ID = p.ID, .Dest = dest->Name},
                          .Removed = std::move(r->Removed)};
}

// ---- texts ------------------------------------------------------------------------

std::string UserBackupView::Text() const {
  std::string s = base::Sprintf("account       %s\n", Account);
  // A switched-off account gets these two lines only, even if it still has destinations or
  // schedules.
  if (!Policy.Enabled) return trimNewlines(s + "customer backups are switched off for this account\n");
  std::string types;
  for (const std::string& t : Policy.Dests) types += (types.empty() ? "" : ", ") + t;
  s += base::Sprintf("allowance     %d backup(s) per destination per day, keep at most %d, types: %s\n",
                     Policy.MaxPerDay, Policy.MaxKeep, types);
  // Heading and rows share the same column widths, so change both together. A longer value is not
  // cut; it pushes the rest of its row to the right.
  s += base::Sprintf("\n%-12s %-9s %-40s %s\n", "DESTINATION", "TYPE", "LOCATION", "AUTH");
  for (const UserDestInfo& d : Dests)
    s += base::Sprintf("%-12s %-9s %-40s %s\n", d.Name, d.Type, d.Location, d.Auth.empty() ? "-" : d.Auth);
  if (!Schedules.empty()) {
    // In the state column "off" comes first: a disabled schedule reads "off" even when its timer
    // is missing, and "NO TIMER" is kept for an enabled one.
    s += base::Sprintf("\n%-12s %-16s %-6s %-8s %s\n", "DESTINATION", "CRON", "KEEP", "STATE", "NEXT RUN");
    for (const UserBackupScheduleView& v : Schedules)
      s += base::Sprintf("%-12s %-16s %-6d %-8s %s\n", v.Dest, v.Cron, v.Keep,
                         !v.Enabled ? "off" : v.TimerOK ? "on" : "NO TIMER", v.NextRun);
  }
  if (!Recent.empty()) {
    s += base::Sprintf("\n%-20s %-12s %-10s %s\n", "WHEN", "DESTINATION", "SIZE", "RESULT");
    for (const UserBackupRun& r : Recent)
      s += base::Sprintf("%-20s %-12s %-10s %s\n", r.At, r.Dest, textfmt::humanBytes(r.Bytes),
                         r.Error.empty() ? std::string("ok") : "FAILED: " + r.Error);
  }
  return trimNewlines(s);
}

std::string UserBackupItemList::Text() const {
  // An empty list is answered with a sentence, not with a heading above no rows.
  if (Items.empty()) return base::Sprintf("no backups of %s at destination %s", Account, Dest);
  // The file count adds home and mail files: 120 and 30 show as 150 files.
  std::string s = base::Sprintf("%-28s %-20s %-10s %s\n", "ID", "CREATED", "SIZE", "CONTENTS");
  for (const UserBackupItem& i : Items)
    s += base::Sprintf("%-28s %-20s %-10s %d files, %d db, %d zones\n", i.ID, i.CreatedAt.empty() ? "-" : i.CreatedAt,
                       textfmt::humanBytes(i.Bytes), i.Contents.HomeFiles + i.Contents.MailFiles,
                       i.Contents.Databases, i.Contents.Zones);
  return trimNewlines(s);
}

std::string UserBackupResult::Text() const {
  std::string s = base::Sprintf("backup        %s\n", Backup.ID);
  s += base::Sprintf("destination   %s (%s)\n", Dest, Location);
  s += base::Sprintf("size          %s\n", textfmt::humanBytes(Backup.Bytes));
  if (!Backup.SHA256.empty()) s += base::Sprintf("sha256        %s\n", Backup.SHA256);
  const archive::AccountMetaContents& c = Backup.Contents;
  s += base::Sprintf("contents      %d home files (%s), %d mail files (%s), %d databases, %d zones, %d certificates\n",
                     c.HomeFiles, textfmt::humanBytes(c.HomeBytes), c.MailFiles, textfmt::humanBytes(c.MailBytes),
                     c.Databases, c.Zones, c.Certs);
  // The names share one line, separated by blanks; the line is left out when nothing was removed.
  if (!Removed.empty()) {
    std::string names;
    for (const std::string& n : Removed) names += (names.empty() ? "" : " ") + n;
    s += "retention     removed " + names + "\n";
  }
  for (const std::string& w : Warnings) s += "warning: " + w + "\n";
  return trimNewlines(s);
}

}  // namespace kelvra::userbackup
