#include "userbackup/create.hpp"

#include <cstdlib>
#include <mutex>

#include "account/account.hpp"
#include "archive/gather.hpp"
#include "archive/writer.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "textfmt/text.hpp"
#include "userbackup/launcher.hpp"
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

}  // namespace

void setUserBackupClockForTesting(std::function<base::Time()> fn) {
  std::lock_guard lock(clockMu());
  clockSeam() = std::move(fn);
}

base::Error checkUserBackupRate(std::string_view account, std::string_view dest,
                                const state::UserBackupPolicy& policy, const base::Time& at) {
  if (policy.MaxPerDay <= 0) return {};
  auto st = LoadUserBackupState(account);
  if (!st) return st.error();
  const base::Time cutoff = at.Add(base::Duration{-24LL * 3600 * 1000000000LL});
  int64_t count = 0;
  base::Time earliest;
  for (const UserBackupRun& r : st->Runs) {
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

base::Error runUserBackup(opreg::Ctx& ctx, const state::NodeState& node, const state::Account& account, int64_t keep,
                          bool noMail, bool noDB, const UserDest& dest, UserBackupResult& result) {
  const std::string& user = account.Username;
  result.Account = user;
  result.Dest = dest.Name;
  result.Location = dest.Location();
  const std::string staging = archive::accountStagingDir(user);
  if (base::Error err = archive::makeStaging(staging)) return err;
  archive::archiveScope scope{.NoDB = noDB, .NoMail = noMail};
  auto gathered = archive::gatherAccount(ctx, node, account, scope, staging);
  if (!gathered) return gathered.error();
  archive::accountGather& g = *gathered;
  result.Warnings = g.Warnings;

  const std::string id = user + "-" + now().UTC().Format("20060102T150405Z");
  workerControl c{.Mode = "create",
                  .Account = user,
                  .Home = "/home/" + user,
                  .ID = id,
                  .Meta = g.Meta,
                  .NoMail = noMail,
                  .Keep = keep,
                  .DestName = dest.Name,
                  .DestType = dest.Type};
  if (dest.Type == "local") {
    c.LocalDir = "/home/" + user + "/backups";
    c.QuotaFreeBytes = accountQuotaFree(account);
  }
  auto payload = payloadOf(g);
  if (!payload) return payload.error();
  c.Files = payload->files;
  if (auto r = attachTransport(c, dest); !r) return r.error();
  ctx.Logf("backing up %s to %s (%s), as the account user", user, dest.Name, result.Location);
  auto r = runUserWorker(ctx, account, c, payload->reader.get(), nullptr);
  if (!r) return r.error();
  result.Warnings.insert(result.Warnings.end(), r->Warnings.begin(), r->Warnings.end());
  if (!r->Backup) return base::New("the backup produced no archive");
  result.Backup = itemOf(*r->Backup, dest.Name);
  result.Removed = r->Removed;
  if (auto pinned = pinHostKey(user, dest, c); !pinned)
    result.Warnings.push_back("the SSH host key was not stored: " + pinned.error().Message());
  return {};
}

void recordUserBackupRun(std::string_view account, std::string_view dest, const base::Time& started,
                         const base::Error& err, const UserBackupResult& result) {
  auto st = LoadUserBackupState(account);
  if (!st) return;
  UserBackupRun run{.Dest = std::string(dest), .At = started.RFC3339(), .Trigger = trigger()};
  if (err) {
    run.Error = textfmt::firstLine(err.Message());
  } else {
    run.ID = result.Backup.ID;
    run.Bytes = result.Backup.Bytes;
  }
  st->Runs.push_back(std::move(run));
  (void)st->Save(account);
}

base::Result<UserBackupResult> userBackupCreate(opreg::Ctx& ctx, const UserBackupCreateParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto scope = requireUserBackups(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  auto dest = resolveDest(scope->Account, scope->Policy, p.Dest);
  if (!dest) return base::Fail(dest.error());
  const std::string& user = scope->Account.Username;
  if (base::Error err = checkUserBackupRate(user, dest->Name, scope->Policy, now())) return base::Fail(err);
  const int64_t keep = resolveKeep(p.Keep, scope->Account, dest->Name, scope->Policy);
  const base::Time started = now().Local();
  UserBackupResult result;
  base::Error err = runUserBackup(ctx, scope->Node, scope->Account, keep, p.NoMail, p.NoDB, *dest, result);
  recordUserBackupRun(user, dest->Name, started, err, result);
  if (err) return base::Fail(err);
  return result;
}

}  // namespace kelvra::userbackup
