#include "archive/account_backup.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>

#include "account/staging.hpp"
#include "archive/written.hpp"
#include "backup/node_backup.hpp"
#include "backup/repository.hpp"
#include "backup/restic.hpp"
#include "base/duration.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/lockwait.hpp"
#include "base/oserror.hpp"
#include "base/time.hpp"
#include "lifecycle/node_step.hpp"
#include "state/account.hpp"
#include "state/node.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::archive {

namespace {

// Her staging lock (lockPresentStaging's) waited for at most `wait`.
base::Result<std::optional<base::FileLock>> lockStagingWithin(const std::string& account,
                                                              std::chrono::milliseconds wait) {
  if (base::Error err = makeStaging(account::stagingDir(account))) return base::Fail(err);
  auto held = base::AcquireWithin(account::stagingLock(account), wait);
  if (!held || !*held) return held;
  auto kept = account::keptWhilePresent(account, std::move(**held));
  if (!kept) return base::Fail(kept.error());
  return std::optional<base::FileLock>(std::move(*kept));
}

// One account into the repository (gate given) or into `output`; the
// result holds what was done also when it fails. Her files, mail and
// databases are read beside the node write lock (one archive of hers at a
// time, as her staging directory is one); the archive goes into the node's
// repository under it, as `op`, since a prune or a node backup takes the
// repository whole.
// `held` is her staging lock when the caller took it already; otherwise it
// is waited for here.
base::Error backupOne(opreg::Ctx& ctx, const std::string& op, const state::NodeState& node,
                      const state::Account& account, const std::string& output, bool keep, bool noMail, bool noDB,
                      const std::optional<backup::BackupGate>& gate, AccountBackupResult& r,
                      std::optional<base::FileLock> held = std::nullopt) {
  const archiveScope scope{.NoDB = noDB, .NoMail = noMail};
  // An archive that stays in a file is recorded by its digest: a restore
  // from that file then knows it for the node's own.
  const bool stays = !output.empty() || keep;
  std::string digest;
  {
    if (!held) {
      auto taken = account::lockPresentStaging(account.Username);
      if (!taken) return taken.error();
      held.emplace(std::move(*taken));
    }
    if (base::Error err = writeAccountArchive(ctx, node, account, output, scope, r, -1, stays ? &digest : nullptr))
      return err;
    held.reset();
  }
  if (stays)
    if (std::string why = recordWrittenOrWhy(digest, account.Username); !why.empty()) r.Warnings.push_back(why);
  if (!output.empty()) {
    ctx.Logf("wrote %s (%s)", r.Archive, textfmt::humanBytes(r.Bytes));
    return {};
  }
  auto lock = lifecycle::nodeLockFor(ctx, op, lifecycle::kNodeLockWait);
  if (!lock) return lock.error();
  const state::BackupConfig& cfg = gate->Backup;
  if (auto made = backup::ensureRepo(ctx, cfg); !made) return made.error();
  backup::resticSummary sum;
  if (base::Error err = backup::resticBackup(ctx, cfg, {r.Archive}, {"kelvra", "account", "account:" + account.Username},
                                             {}, false, sum))
    return err;
  // The archive is the whole snapshot: one restic could not read (it saves
  // the snapshot without it) fails the backup, and the staged tar stays.
  if (!sum.Unread.empty())
    return base::Errorf("restic could not read %s%s; snapshot %s holds nothing of it", sum.Unread.front().path,
                        sum.Unread.front().cause.empty() ? "" : " (" + sum.Unread.front().cause + ")", sum.SnapshotID);
  r.SnapshotID = sum.SnapshotID;
  ctx.Logf("uploaded %s as snapshot %s", std::filesystem::path(r.Archive).filename().string(), r.SnapshotID);
  if (!keep) {
    if (::unlink(r.Archive.c_str()) == 0 || errno == ENOENT) {
      r.Archive.clear();
    } else {
      r.Warnings.push_back("could not remove the staged tar: " + base::PathError("remove", r.Archive, errno).Message());
    }
  }
  return {};
}

}  // namespace

base::Result<AccountBackupResult> backupAccount(opreg::Ctx& ctx, const BackupAccountParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto account = state::LoadAccount(p.Account);
  if (!account) return base::Fail(account.error());
  std::optional<backup::BackupGate> gate;
  if (p.Output.empty()) {
    auto g = backup::requireBackup();
    if (!g) return base::Fail(g.error());
    gate = std::move(*g);
  }
  AccountBackupResult r;
  if (base::Error err = backupOne(ctx, "backup.account", *node, *account, p.Output, p.Keep, p.NoMail, p.NoDB, gate, r))
    return base::Fail(err);
  return r;
}

base::Result<BackupAccountsResult> backupAccounts(opreg::Ctx& ctx, const BackupAccountsParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto gate = backup::requireBackup();
  if (!gate) return base::Fail(gate.error());
  auto accounts = state::ListAccounts();
  if (!accounts) return base::Fail(accounts.error());
  const base::Time start = base::Time::Now();
  const size_t n = accounts->size();
  const int64_t total = static_cast<int64_t>(n);
  ctx.Progress(0, total, "accounts");
  std::vector<std::optional<AccountBackupResult>> done(n);
  std::vector<bool> failedAt(n);
  int64_t handled = 0;
  // One account's turn, her staging lock waited for at most `wait`: false,
  // and nothing done, while another job of hers still holds it.
  auto turn = [&](size_t i, std::chrono::milliseconds wait) {
    const state::Account& a = (*accounts)[i];
    auto held = lockStagingWithin(a.Username, wait);
    if (held && !*held) return false;
    AccountBackupResult r;
    base::Error err = held ? backupOne(ctx, "backup.accounts", gate->Node, a, "", p.Keep, false, false, *gate, r,
                                       std::move(**held))
                           : held.error();
    ctx.Progress(++handled, total, "accounts");
    if (err) {
      ctx.Warnf("warning: backup of %s failed: %v", a.Username, err);
      failedAt[i] = true;
    } else {
      done[i] = std::move(r);
    }
    return true;
  };
  // No account holds up the others: one busy with another backup, move or
  // restore of hers is passed over, tried once more after the last account
  // (waited for then at most kBusyAccountWait) and otherwise skipped.
  std::vector<size_t> busy;
  for (size_t i = 0; i < n; ++i)
    if (!turn(i, std::chrono::milliseconds(0))) {
      ctx.Logf("a backup, move or restore of account %s is running; it is backed up after the other accounts",
               (*accounts)[i].Username);
      busy.push_back(i);
    }
  for (size_t i : busy)
    if (!turn(i, kBusyAccountWait)) {
      ctx.Progress(++handled, total, "accounts");
      failedAt[i] = true;
      ctx.Warnf("warning: backup of %s skipped: another backup, move or restore of the account was still running "
                "after %s",
                (*accounts)[i].Username, base::Duration(kBusyAccountWait).String());
    }
  BackupAccountsResult out;
  backup::BackupRunResult run{.Action = "account backups"};
  for (size_t i = 0; i < n; ++i) {
    if (failedAt[i]) out.Failed.push_back((*accounts)[i].Username);
    if (!done[i]) continue;
    run.Accounts.push_back((*accounts)[i].Username);
    run.Bytes += done[i]->Bytes;
    run.Partial.insert(run.Partial.end(), done[i]->Partial.begin(), done[i]->Partial.end());
    if (!out.Accounts) out.Accounts.emplace();
    out.Accounts->push_back(std::move(*done[i]));
  }
  base::Error failed;
  if (!out.Failed.empty())
    failed = base::Errorf("%d account(s) failed: %s", out.Failed.size(), textfmt::Join(out.Failed, " "));
  if (auto lock = lifecycle::nodeLockFor(ctx, "backup.accounts", lifecycle::kNodeLockWait); !lock)
    ctx.Warnf("warning: this run was not recorded: %v", lock.error());
  else
    backup::recordBackupRun("accounts", start, failed, run);
  ctx.Logf("backed up %d of %d accounts", run.Accounts.size(), total);
  return out;
}

std::string BackupAccountsResult::Text() const {
  std::string s = base::Sprintf("%-16s %-10s %-12s %s\n", "ACCOUNT", "SNAPSHOT", "SIZE", "CONTENTS");
  if (Accounts)
    for (const AccountBackupResult& r : *Accounts)
      s += base::Sprintf("%-16s %-10s %-12s %d files, %d db, %d zones\n", r.Account, textfmt::joinOr({r.SnapshotID}, "-"),
                         textfmt::humanBytes(r.Bytes), r.Contents.HomeFiles + r.Contents.MailFiles,
                         r.Contents.Databases, r.Contents.Zones);
  if (!Failed.empty()) s += "\nFAILED: " + textfmt::Join(Failed, " ") + "\n";
  while (s.ends_with('\n')) s.pop_back();
  return s;
}

}  // namespace kelvra::archive
