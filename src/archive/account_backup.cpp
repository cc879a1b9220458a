#include "archive/account_backup.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "archive/written.hpp"
#include "backup/node_backup.hpp"
#include "backup/repository.hpp"
#include "backup/restic.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/time.hpp"
#include "lifecycle/node_step.hpp"
#include "state/account.hpp"
#include "state/node.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::archive {

namespace {

// One account into the repository (gate given) or into `output`; the
// result holds what was done also when it fails. Her files, mail and
// databases are read beside the node write lock (one archive of hers at a
// time, as her staging directory is one); the archive goes into the node's
// repository under it, as `op`, since a prune or a node backup takes the
// repository whole.
base::Error backupOne(opreg::Ctx& ctx, const std::string& op, const state::NodeState& node,
                      const state::Account& account, const std::string& output, bool keep, bool noMail, bool noDB,
                      const std::optional<backup::BackupGate>& gate, AccountBackupResult& r) {
  const archiveScope scope{.NoDB = noDB, .NoMail = noMail};
  // An archive that stays in a file is recorded by its digest: a restore
  // from that file then knows it for the node's own.
  const bool stays = !output.empty() || keep;
  std::string digest;
  {
    auto held = lockAccountStaging(account.Username);
    if (!held) return held.error();
    if (base::Error err = writeAccountArchive(ctx, node, account, output, scope, r, -1, stays ? &digest : nullptr))
      return err;
  }
  if (stays)
    if (base::Error err = recordWrittenArchive(digest, account.Username))
      r.Warnings.push_back("the archive was not recorded as this node's own, so a restore from the file treats it as "
                           "the account's: " + err.Message());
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
  const int64_t total = static_cast<int64_t>(accounts->size());
  ctx.Progress(0, total, "accounts");
  BackupAccountsResult out;
  backup::BackupRunResult run{.Action = "account backups"};
  int64_t done = 0;
  for (const state::Account& a : *accounts) {
    AccountBackupResult r;
    base::Error err = backupOne(ctx, "backup.accounts", gate->Node, a, "", p.Keep, false, false, *gate, r);
    ctx.Progress(++done, total, "accounts");
    if (err) {
      ctx.Warnf("warning: backup of %s failed: %v", a.Username, err);
      out.Failed.push_back(a.Username);
      continue;
    }
    run.Accounts.push_back(a.Username);
    run.Bytes += r.Bytes;
    if (!out.Accounts) out.Accounts.emplace();
    out.Accounts->push_back(std::move(r));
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
