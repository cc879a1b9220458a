#include "userbackup/create.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "account/account.hpp"
#include "archive/gather.hpp"
#include "archive/writer.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/lockwait.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "textfmt/text.hpp"
#include "userbackup/launcher.hpp"
#include "lifecycle/node_step.hpp"
#include "userbackup/ops.hpp"

namespace kelvra::userbackup {

namespace {

std::mutex& clockMu() {
  static std::mutex mu;
  return mu;
}
std::function<base::Time()>& clockSeam() {
  static std::function<base::Time()> now;
  return now;
}
base::Time now() {
  std::lock_guard lock(clockMu());
  return clockSeam() ? clockSeam()() : base::Time::Now();
}

std::string trigger() {
  const char* t = std::getenv("KELVRA_USERBACKUP_TRIGGER");
  return t && *t ? t : "manual";
}

bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  const std::string text(s);
  errno = 0;
  out = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0';
}

// The account's runs: those of its ledger, then those not recorded yet.
base::Result<std::vector<UserBackupRun>> runsOf(std::string_view user) {
  auto st = LoadUserBackupState(user);
  if (!st) return base::Fail(st.error());
  auto unrecorded = LoadUnrecordedRuns(user);
  if (!unrecorded) return base::Fail(unrecorded.error());
  std::vector<UserBackupRun> runs = std::move(st->Runs);
  runs.insert(runs.end(), unrecorded->Runs.begin(), unrecorded->Runs.end());
  return runs;
}

// The account's newest backup id among its runs ("" when none).
std::string lastBackupID(std::string_view user) {
  auto runs = runsOf(user);
  std::string last;
  if (runs)
    for (const UserBackupRun& r : *runs) last = std::max(last, r.ID);
  return last;
}

// The first SSH host key seen is stored with the destination, under the
// lock and only into the record the run used: a destination stored again
// meanwhile keeps what its owner gave.
void storeHostKey(const std::string& user, const UserDest& dest, const workerControl& c, UserBackupResult& result) {
  if (dest.Type != "sftp" || !dest.HostKey.empty() || c.KnownHosts.empty()) return;
  auto stored = newUserDestStore(user).Get(dest.Name);
  if (!stored || stored->CreatedAt != dest.CreatedAt || stored->Type != dest.Type) return;
  if (auto pinned = pinHostKey(user, *stored, c); !pinned)
    result.Warnings.push_back("the SSH host key was not stored: " + pinned.error().Message());
}

// The account's run-lock file, its directory made.
base::Result<std::string> runLockFile(std::string_view user) {
  auto run = userBackupRunPath(user);
  if (!run) return base::Fail(run.error());
  if (base::Error err = base::MkdirAll(paths::VarLib() + "/userbackup", 0700)) return base::Fail(err);
  return run;
}

}  // namespace

base::Result<base::FileLock> lockUserBackupRuns(const opreg::Ctx& ctx, const std::string& user,
                                                std::string_view what) {
  auto run = runLockFile(user);
  if (!run) return base::Fail(run.error());
  const base::Duration wait = userBackupRunWait();
  auto held = base::AcquireWithin(*run, std::chrono::duration_cast<std::chrono::milliseconds>(wait.Chrono()),
                                  [&] { return ctx.Context().Done(); });
  if (!held) return base::Fail(held.error());
  if (!*held)
    return base::Fail(opreg::Fail(
        "conflict", "",
        base::Sprintf("a backup of %s was still running after %s; %s did not start", user, wait.String(), what)));
  // The holder waited for may have been her removal.
  if (auto still = state::LoadAccount(user); !still) return base::Fail(still.error());
  return std::move(**held);
}

base::Result<base::FileLock> holdUserBackupRuns(std::string_view account, std::string_view doing) {
  auto run = runLockFile(account);
  if (!run) return base::Fail(run.error());
  auto held = base::FileLock::Try(*run);
  if (!held) return base::Fail(held.error());
  if (!*held)
    return base::Fail(opreg::Fail(
        "conflict", "", base::Sprintf("a customer backup of account %s is running; %s once it is done", account, doing)));
  return std::move(**held);
}

base::Duration& userBackupRunWait() {
  static base::Duration wait = lifecycle::kNodeLockWait;
  return wait;
}

base::Duration& userBackupRecordWait() {
  static base::Duration wait = lifecycle::kNodeLockWait;
  return wait;
}

std::string nextBackupID(std::string_view user, const base::Time& now, std::string_view last) {
  constexpr std::string_view layout = "20060102T150405Z";
  base::Time at = now.UTC();
  const std::string prefix = std::string(user) + "-";
  if (last.starts_with(prefix) && last.size() == prefix.size() + layout.size()) {
    const std::string_view t = last.substr(prefix.size());
    const std::string rfc = std::string(t.substr(0, 4)) + "-" + std::string(t.substr(4, 2)) + "-" +
                            std::string(t.substr(6, 2)) + "T" + std::string(t.substr(9, 2)) + ":" +
                            std::string(t.substr(11, 2)) + ":" + std::string(t.substr(13, 2)) + "Z";
    if (auto prev = base::ParseRFC3339(rfc); prev && !prev->Before(at.Add(base::Duration{-1000000000LL})))
      at = prev->Add(base::Duration{1000000000LL}).UTC();
  }
  return prefix + at.Format(std::string(layout));
}

void setUserBackupClockForTesting(std::function<base::Time()> fn) {
  std::lock_guard lock(clockMu());
  clockSeam() = std::move(fn);
}

base::Error checkUserBackupRate(std::string_view account, std::string_view dest,
                                const state::UserBackupPolicy& policy, const base::Time& at) {
  if (policy.MaxPerDay <= 0) return {};
  auto runs = runsOf(account);
  if (!runs) return runs.error();
  const base::Time cutoff = at.Add(base::Duration{-24LL * 3600 * 1000000000LL});
  int64_t count = 0;
  base::Time earliest;
  for (const UserBackupRun& r : *runs) {
    if (r.Dest != dest || !r.Error.empty()) continue;
    auto t = base::ParseRFC3339(r.At);
    if (!t || t->Before(cutoff)) continue;
    ++count;
    if (earliest.IsZero() || t->Before(earliest)) earliest = *t;
  }
  if (count < policy.MaxPerDay) return {};
  const std::string next = earliest.Add(base::Duration{24LL * 3600 * 1000000000LL}).Local().Format("2006-01-02 15:04");
  return opreg::Fail("rate_limited", "",
                     base::Sprintf("%s's package allows %d backup(s) per day to %s and %d were taken in the last 24 "
                                   "hours; the next one can be taken after %s",
                                   account, policy.MaxPerDay, dest, count, next));
}

int64_t resolveKeep(int64_t param, const state::Account& account, std::string_view dest,
                    const state::UserBackupPolicy& policy) {
  int64_t keep = param;
  if (keep < 1) {
    keep = 0;
    for (const state::UserBackupSchedule& s : account.BackupSchedules)
      if (s.Dest == dest && s.Keep > 0) keep = s.Keep;
    if (keep == 0) keep = policy.MaxKeep;
  }
  if (policy.MaxKeep > 0 && keep > policy.MaxKeep) keep = policy.MaxKeep;
  return keep;
}

int64_t quotaFreeFromCSV(std::string_view csv, std::string_view user) {
  for (std::string_view rest = csv; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = base::ascii::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::vector<std::string_view> f;
    for (std::string_view l = line;;) {
      const size_t c = l.find(',');
      f.push_back(l.substr(0, c));
      if (c == std::string_view::npos) break;
      l.remove_prefix(c + 1);
    }
    if (f.size() <= 5 || f[0] != user) continue;
    int64_t used = 0, hard = 0;
    if (!parseInt(f[3], used) || !parseInt(f[5], hard) || hard <= 0 || used >= hard) return 0;
    return (hard - used) * 1024;
  }
  return 0;
}

int64_t accountQuotaFree(const state::Account& account) {
  if (!account::QuotaActive()) return 0;
  sys::Completed r = sys::Execute({.program = "repquota", .args = {"-O", "csv", "-u", "/"}, .out = sys::Stream::Capture});
  if (r.err) return 0;
  return quotaFreeFromCSV(r.out, account.Username);
}

base::Result<preparedBackup> prepareUserBackup(opreg::Ctx& ctx, const state::NodeState& node,
                                               const state::Account& account, int64_t keep, bool noMail, bool noDB,
                                               const UserDest& dest, UserBackupResult& result) {
  const std::string& user = account.Username;
  result.Account = user;
  result.Dest = dest.Name;
  result.Location = dest.Location();
  const std::string staging = archive::accountStagingDir(user);
  if (base::Error err = archive::makeStaging(staging)) return base::Fail(err);
  archive::archiveScope scope{.NoDB = noDB, .NoMail = noMail};
  auto gathered = archive::gatherAccount(ctx, node, account, scope, staging);
  if (!gathered) return base::Fail(gathered.error());
  preparedBackup b{.gather = std::make_unique<archive::accountGather>(std::move(*gathered))};
  result.Warnings = b.gather->Warnings;

  // Runs of one account follow each other (its run lock): an id of its own
  // even when two start within one second.
  const std::string id = nextBackupID(user, now(), lastBackupID(user));
  b.control = workerControl{.Mode = "create",
                            .Account = user,
                            .Home = "/home/" + user,
                            .ID = id,
                            .Meta = b.gather->Meta,
                            .NoMail = noMail,
                            .Keep = keep,
                            .DestName = dest.Name,
                            .DestType = dest.Type};
  if (dest.Type == "local") {
    b.control.LocalDir = "/home/" + user + "/backups";
    b.control.QuotaFreeBytes = accountQuotaFree(account);
  }
  auto payload = payloadOf(*b.gather);
  if (!payload) return base::Fail(payload.error());
  b.control.Files = payload->files;
  b.payload = std::move(payload->reader);
  return b;
}

base::Error uploadUserBackup(opreg::Ctx& ctx, const state::Account& account, const UserDest& dest,
                             preparedBackup& b, UserBackupResult& result) {
  const std::string& user = account.Username;
  if (auto r = attachTransport(b.control, dest); !r) return r.error();
  ctx.Logf("backing up %s to %s (%s), as the account user", user, dest.Name, result.Location);
  auto r = runUserWorker(ctx, account, b.control, b.payload.get(), nullptr);
  if (!r) return r.error();
  result.Warnings.insert(result.Warnings.end(), r->Warnings.begin(), r->Warnings.end());
  if (!r->Backup) return base::New("the backup produced no archive");
  result.Backup = itemOf(*r->Backup, dest.Name);
  result.Removed = r->Removed;
  return {};
}

UserBackupRun runOf(std::string_view dest, const base::Time& started, const base::Error& err,
                    const UserBackupResult& result) {
  UserBackupRun run{.Dest = std::string(dest), .At = started.RFC3339(), .Trigger = trigger()};
  if (err) {
    run.Error = textfmt::firstLine(err.Message());
  } else {
    run.ID = result.Backup.ID;
    run.Bytes = result.Backup.Bytes;
  }
  return run;
}

// Under the node write lock: the runs not recorded yet, then this one, into
// the ledger.
void recordUserBackupRun(std::string_view account, UserBackupRun run) {
  auto st = LoadUserBackupState(account);
  if (!st) return;
  auto unrecorded = LoadUnrecordedRuns(account);
  if (unrecorded) st->Runs.insert(st->Runs.end(), unrecorded->Runs.begin(), unrecorded->Runs.end());
  st->Runs.push_back(std::move(run));
  if (!st->Save(account) || !unrecorded || unrecorded->Runs.empty()) return;
  if (auto path = userBackupUnrecordedPath(account)) (void)::unlink(path->c_str());
}

// Without it: the run waits beside the ledger for the next one that records
// itself, and counts against the daily limit meanwhile.
base::Error keepUnrecordedRun(std::string_view account, UserBackupRun run) {
  auto unrecorded = LoadUnrecordedRuns(account);
  if (!unrecorded) return unrecorded.error();
  unrecorded->Runs.push_back(std::move(run));
  if (auto saved = unrecorded->SaveUnrecorded(account); !saved) return saved.error();
  return {};
}

base::Result<UserBackupResult> userBackupCreate(opreg::Ctx& ctx, const UserBackupCreateParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto gate = requireUserBackups(ctx, p.Account);
  if (!gate) return base::Fail(gate.error());
  const std::string user = gate->Account.Username;
  // One backup of an account at a time, for the whole run: a second one
  // waits for the first, as it waits for a removal of the account, which
  // holds the lock while it runs: her gate, record and destinations are
  // read again once the lock is had.
  auto running = lockUserBackupRuns(ctx, user, "this one");
  if (!running) return base::Fail(running.error());
  auto first = requireUserBackups(ctx, p.Account);
  if (!first) return base::Fail(first.error());

  // The rate test, the gather (database dumps, zones, certificates, the
  // crontab) and the upload change nothing of the node's and run beside the
  // node write lock: one backup of the account at a time holds the run lock,
  // and the task runs in the account's own share.
  UserBackupResult result;
  auto resolved = resolveDest(first->Account, first->Policy, p.Dest);
  if (!resolved) return base::Fail(resolved.error());
  const UserDest dest = std::move(*resolved);
  if (base::Error err = checkUserBackupRate(user, dest.Name, first->Policy, now())) return base::Fail(err);
  const int64_t keep = resolveKeep(p.Keep, first->Account, dest.Name, first->Policy);
  const base::Time started = now().Local();

  // No bound on the whole run (a large account on a slow destination takes
  // hours): the worker is bounded by its progress, and a destination that
  // never answers holds this account's backup alone.
  auto prepared = prepareUserBackup(ctx, first->Node, first->Account, keep, p.NoMail, p.NoDB, dest, result);
  base::Error err = prepared ? base::Error() : prepared.error();
  if (!err) err = uploadUserBackup(ctx, first->Account, dest, *prepared, result);

  // What the run changes of the node's own records, under the lock: its
  // record in the account's ledger and a destination's first host key. An
  // account removed meanwhile took its ledger with it: none is made again.
  // A run that cannot have the node waits, under the run lock still held,
  // for the account's next run to record it.
  UserBackupRun run = runOf(dest.Name, started, err, result);
  if (auto lock = lifecycle::nodeLockFor(ctx, "userbackup.create", userBackupRecordWait()); !lock) {
    base::Error kept = state::LoadAccount(user) ? keepUnrecordedRun(user, std::move(run)) : base::Error();
    if (kept)
      result.Warnings.push_back("this run was not recorded: " + lock.error().Message() + "; " + kept.Message());
    else
      result.Warnings.push_back("this run is not recorded yet (the account's next backup records it, and it counts "
                                "against the daily limit meanwhile): " + lock.error().Message());
  } else if (state::LoadAccount(user)) {
    if (!err) storeHostKey(user, dest, prepared->control, result);
    recordUserBackupRun(user, std::move(run));
  }
  if (err) return base::Fail(err);
  return result;
}

}  // namespace kelvra::userbackup
