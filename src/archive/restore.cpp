#include "archive/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "archive/extract.hpp"
#include "archive/preflight.hpp"
#include "archive/restore_steps.hpp"
#include "archive/safeguards.hpp"
#include "archive/writer.hpp"
#include "archive/written.hpp"
#include "backup/node_backup.hpp"
#include "backup/repository.hpp"
#include "backup/restic.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "db/client.hpp"
#include "dbserver/socket.hpp"
#include "dbserver/sqlquote.hpp"
#include "homedoor/opennamed.hpp"
#include "lifecycle/node_step.hpp"
#include "lifecycle/reconcile.hpp"
#include "mailbox/maildb.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/reserved.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::archive {


std::string stageName(const std::string& account, base::Time at) {
  return account + "-" + at.UTC().Format("20060102T150405Z");
}

// ---- getting the archive ---------------------------------------------------------------

base::Result<int> holdNamedArchive(const std::string& file) {
  auto named = homedoor::OpenNamed(file, -1);
  if (!named) {
    // The system's own word on a name that is not there; the door's on
    // what it refuses.
    const int code = base::Is(named.error(), homedoor::ErrRefused()) ? 0 : base::ErrnoOf(named.error());
    return base::Fail(opreg::Fail("not_found", "file",
                                  code ? base::PathError("stat", file, code).Message() : named.error().Message()));
  }
  return named->fd.release();
}

base::Result<fetchedArchive> fetchAccountArchive(opreg::Ctx& ctx, const std::string& account, const std::string& from,
                                                 const std::string& file) {
  if (!file.empty()) {
    auto held = holdNamedArchive(file);
    if (!held) return base::Fail(held.error());
    const int fd = *held;
    return fetchedArchive{.Path = "/proc/self/fd/" + std::to_string(fd), .Source = file, .Shown = file,
                          .Cleanup = [fd] { ::close(fd); }, .Held = fd};
  }
  auto gate = backup::requireBackup();
  if (!gate) return base::Fail(gate.error());
  std::string want(base::ascii::TrimSpace(from));
  if (want == "latest") want.clear();
  auto snap = backup::resolveSnapshot(want, {"account:" + account}, gate->Backup);
  if (!snap) return base::Fail(snap.error());
  if (snap->Paths.empty()) return base::Fail(base::Errorf("snapshot %s carries no path", snap->Short()));
  const std::string dir = paths::At(kRestoreDir);
  if (base::Error err = base::MkdirAll(dir, 0700)) return base::Fail(err);
  const std::string path = dir + "/" + base::Sprintf("%s-%s.tar", account, snap->Short());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  const std::string when = snap->Time.Local().Format("2006-01-02 15:04");
  ctx.Logf("fetching snapshot %s (%s) from the repository", snap->Short(), when);
  base::Error err = backup::resticStream(gate->Backup, fd, {"dump", snap->ID, snap->Paths.front()});
  if (::close(fd) != 0 && !err) err = base::PathError("close", path, errno);
  if (err) {
    ::unlink(path.c_str());
    return base::Fail(err);
  }
  return fetchedArchive{.Path = path,
                        .Source = base::Sprintf("snapshot %s (%s)", snap->Short(), when),
                        .Shown = path,
                        .Cleanup = [path] { ::unlink(path.c_str()); }};
}

bool fetchedArchive::Trusted(const std::string& account) const {
  return Held < 0 || nodeWroteArchive(Held, account, Source);
}

void logAccountsOwnArchive(opreg::Ctx& ctx, const std::string& file, const std::string& account) {
  ctx.Logf("%s is not an archive this node wrote and holds the record of, so it is restored as %s's own: its dumps "
           "load through a login limited to her databases, and only her own logins and grants come back",
           file, account);
}

// ---- planning and room --------------------------------------------------------------------

std::vector<RestoreItem> planRestore(const state::NodeState& node, const AccountMeta& m, const std::string& account,
                                     const restoreChoices& choices, bool exists) {
  std::vector<RestoreItem> items;
  // A self-service restore, and one of an archive the account could have
  // written, leave her record and limits as the node keeps them, as the
  // restore itself reports.
  if (choices.untrusted() && exists) {
    const char* whose = choices.SelfService ? "set by your provider" : "kept as this node has it";
    auto current = state::LoadAccount(account);
    items.push_back({.Kind = "account", .Name = account, .Action = "unchanged",
                     .Detail = current ? base::Sprintf("%s, %d MB disk — %s", current->Type, current->Limits.DiskMB,
                                                       whose)
                                       : std::string(whose)});
  } else {
    // A new account as the restore makes it of what the archive says.
    std::vector<std::string> dropped;
    const AccountMetaAccount a =
        exists ? m.Account : judgedNewAccount(m.Account, choices, dropped);
    items.push_back({.Kind = "account", .Name = account, .Action = exists ? "overwritten" : "created",
                     .Detail = base::Sprintf("%s, %d MB disk", a.Type, a.Limits.DiskMB)});
  }
  for (const AccountMetaDomain& d : m.Domains)
    items.push_back({.Kind = "domain", .Name = d.Name,
                     .Action = state::LoadDomain(d.Name) ? "overwritten" : "created", .Detail = "php " + d.PHP});
  const std::string home = paths::At("/home/" + account);
  items.push_back({.Kind = "home", .Name = home, .Action = listedNotEmpty(home) ? "overwritten" : "created",
                   .Detail = base::Sprintf("%d files, %s", m.Contents.HomeFiles,
                                           textfmt::humanBytes(m.Contents.HomeBytes))});
  if (!choices.NoMail && node.HasRole("mail"))
    for (const AccountMetaMailbox& mb : m.Mailboxes) {
      auto rows = mailbox::mailRows("SELECT email FROM mailboxes WHERE email=" + mailbox::mailStr(mb.Address) + ";");
      items.push_back({.Kind = "mailbox", .Name = mb.Address,
                       .Action = rows && !rows->empty() ? "overwritten" : "created",
                       .Detail = "password hash preserved"});
    }
  if (!choices.NoDB && node.HasRole("db"))
    for (const AccountMetaDatabase& d : m.Databases) {
      auto found = db::mysqlQuery("SELECT schema_name FROM information_schema.schemata WHERE schema_name=" +
                                  dbserver::sqlStr(d.Name) + ";");
      items.push_back({.Kind = "database", .Name = d.Name,
                       .Action = found && !base::ascii::TrimSpace(*found).empty() ? "overwritten" : "created",
                       .Detail = base::Sprintf("%d user(s)", static_cast<int64_t>(d.Users.size()))});
    }
  if (!choices.NoDNS)
    for (const AccountMetaDomain& d : m.Domains) {
      if (!d.ZoneInParent.empty())
        items.push_back({.Kind = "zone", .Name = d.Name, .Action = "skipped",
                         .Detail = "records live in the zone " + d.ZoneInParent});
      else if (!d.ZoneFile.empty())
        items.push_back({.Kind = "zone", .Name = d.Name, .Action = "created",
                         .Detail = "from " + d.ZoneFile + "; an existing zone is left alone"});
    }
  for (const AccountMetaDomain& d : m.Domains)
    if (!d.SSLDir.empty())
      items.push_back({.Kind = "ssl", .Name = d.Name,
                       .Action = listedNotEmpty(paths::At("/etc/kelvra/ssl/" + d.Name)) ? "overwritten" : "created"});
  if (!m.Cron.empty()) items.push_back({.Kind = "cron", .Name = account, .Action = "overwritten"});
  return items;
}

RestoreSpace restoreSpace(const AccountMeta& m) {
  RestoreSpace s;
  s.Target = paths::At(kRestoreDir);
  s.RequiredBytes = m.Contents.HomeBytes + m.Contents.MailBytes + m.Contents.DatabaseBytes;
  s.Headroom = "unknown";
  const fsRoom room = filesystemRoom(s.Target);
  if (room.Err) return s;
  s.Filesystem = room.Dir;
  s.FreeBytes = room.Free;
  s.TotalBytes = room.Total;
  s.MarginBytes = s.FreeBytes - s.RequiredBytes;
  if (m.Contents.Databases > 0 && m.Contents.DatabaseBytes == 0) return s;
  if (s.RequiredBytes <= 0 || s.FreeBytes <= 0) return s;
  s.Headroom = headroomFor(s.RequiredBytes, s.FreeBytes, s.TotalBytes);
  return s;
}

// ---- applying ----------------------------------------------------------------------------------

base::Result<AccountMeta> keepOwnNames(const AccountMeta& archived, const std::string& account,
                                       const restoreChoices& choices, AccountRestoreResult& res,
                                       std::vector<DroppedName>& dropped) {
  AccountMeta m = archived;
  auto out = dropForeignNames(m, account, choices.SelfService);
  if (!out) return base::Fail(out.error());
  for (const DroppedName& d : *out) res.Warnings.push_back(d.Warning());
  dropped.insert(dropped.end(), out->begin(), out->end());
  return m;
}

void addDroppedItems(const std::vector<DroppedName>& dropped, std::vector<RestoreItem>& items) {
  for (const DroppedName& d : dropped)
    items.push_back({.Kind = d.Kind, .Name = d.Name, .Action = "skipped", .Detail = d.Reason});
}

namespace {

// What the first part of a restore leaves for the parts after it.
struct restoreParts {
  AccountMeta meta;                 // the manifest, without the names the account may not take
  std::optional<readiedHome> home;  // her home, made and ready for its files
  std::vector<bool> loaded;         // per database: its dump went in beside the node
  std::vector<bool> existed;        // per database: it was there before
};

// The node's records: the account and its domains, and her home made ready.
base::Error applyRecords(opreg::Ctx& ctx, const AccountMeta& archived, const std::string& dir,
                         AccountRestoreResult& res, const std::string& account, const restoreChoices& choices,
                         std::vector<DroppedName>& dropped, restoreParts& parts) {
  // Callers that showed what is dropped have dropped it already; this pass
  // then finds nothing more.
  auto kept = keepOwnNames(archived, account, choices, res, dropped);
  if (!kept) return kept.error();
  parts.meta = std::move(*kept);
  const AccountMeta& m = parts.meta;
  if (base::Error err = refuseForeignDomains(m)) return err;
  auto acct = restoreAccountRecord(ctx, m, dir, res, account, choices);
  if (!acct) return acct.error();
  if (base::Error err = restoreDomains(ctx, m, dir, res)) return err;
  auto home = readyHome(ctx, m, dir, res);
  if (!home) return home.error();
  parts.home = std::move(*home);
  return {};
}

// What writes only into her own home, as the account, and into her own
// databases through a login limited to each: her files, her maildirs and
// the dumps that load restricted. A short turn under `changing` finds her
// account still standing (a removal that held the node is done) and whether
// each database was there; the database is then made and loaded beside the
// node lock, her staging lock held, so that no lock of hers on it makes the
// node wait: one dropped meanwhile is not made again by the load.
base::Error applyOwnData(opreg::Ctx& ctx, const state::NodeState& node, const std::string& dir,
                         AccountRestoreResult& res, const std::string& account, const restoreChoices& choices,
                         restoreParts& parts, const changingFn& changing) {
  const AccountMeta& m = parts.meta;
  if (parts.home)
    if (base::Error err = placeHome(ctx, m, *parts.home, res)) return err;
  if (node.HasRole("mail") && !choices.NoMail) restoreMailFiles(ctx, m, dir, res);
  parts.loaded.assign(m.Databases.size(), false);
  parts.existed.assign(m.Databases.size(), false);
  if (!node.HasRole("db") || choices.NoDB) return {};
  for (size_t i = 0; i < m.Databases.size(); i++) {
    const AccountMetaDatabase& d = m.Databases[i];
    auto found = [&]() -> base::Error {
      if (auto still = state::LoadAccount(account); !still) return still.error();
      parts.existed[i] = databaseExists(d.Name);
      return {};
    };
    if (base::Error err = changing ? changing(found) : found()) return err;
    base::Error made = dbserver::engineGuardedExec("CREATE DATABASE IF NOT EXISTS " + dbserver::sqlIdent(d.Name) + ";");
    if (made) {
      res.Warnings.push_back("database " + d.Name + ": " + textfmt::firstLine(made.Message()));
      continue;
    }
    parts.loaded[i] = loadDatabase(ctx, d, dir, res, account, choices, true);
  }
  return {};
}

// The rest, which changes the node's records and configuration: the mail
// tables, the database users, the other dumps, certificates, zones and the
// crontab, with her account record read again.
base::Error applyNodeSide(opreg::Ctx& ctx, const state::NodeState& node, const std::string& dir,
                          AccountRestoreResult& res, const std::string& account, const restoreChoices& choices,
                          const restoreParts& parts) {
  const AccountMeta& m = parts.meta;
  auto acct = state::LoadAccount(account);
  if (!acct) return acct.error();
  if (node.HasRole("mail") && !choices.NoMail) restoreMailRows(m, res, *acct);
  if (node.HasRole("db") && !choices.NoDB)
    for (size_t i = 0; i < m.Databases.size(); i++)
      if (parts.loaded[i]) finishDatabase(m.Databases[i], parts.existed[i], res, account, choices);
  restoreSSL(ctx, m, dir, res);
  if (!choices.NoDNS) restoreZones(ctx, m, dir, res);
  restoreCron(ctx, m, dir, res);
  return {};
}

}  // namespace

base::Error applyRestore(opreg::Ctx& ctx, const state::NodeState& node, const AccountMeta& archived,
                         const std::string& dir, AccountRestoreResult& res, const std::string& account,
                         const restoreChoices& choices) {
  std::vector<DroppedName> dropped;
  restoreParts parts;
  if (base::Error err = applyRecords(ctx, archived, dir, res, account, choices, dropped, parts)) return err;
  if (base::Error err = applyOwnData(ctx, node, dir, res, account, choices, parts, nullptr)) return err;
  if (base::Error err = applyNodeSide(ctx, node, dir, res, account, choices, parts)) return err;
  addDroppedItems(dropped, res.Items);
  return {};
}

changingFn underNodeLock(const opreg::Ctx& ctx, std::string op, state::NodeState& node, base::Duration wait) {
  return [&ctx, op = std::move(op), &node, wait](const std::function<base::Error()>& steps) -> base::Error {
    auto lock = lifecycle::nodeLockFor(ctx, op, wait);
    if (!lock) return lock.error();
    auto fresh = state::LoadNode();
    if (!fresh) return fresh.error();
    node = std::move(*fresh);
    return steps();
  };
}

base::Result<AccountRestoreResult> restoreFromArchive(opreg::Ctx& ctx, state::NodeState& node,
                                                      const std::string& archive, const std::string& source,
                                                      const std::string& account, const restoreChoices& choices,
                                                      AccountRestoreResult* partial, const reconcileFn& reconcile,
                                                      const changingFn& changing) {
  AccountRestoreResult scratch;
  AccountRestoreResult& res = partial ? *partial : scratch;
  // A file held open since it was named reads by the name it was given.
  const std::string& shown = archive.starts_with("/proc/self/fd/") ? source : archive;
  auto meta = readArchiveMeta(archive, shown);
  if (!meta) return base::Fail(opreg::Fail("invalid_archive", "file", meta.error().Message()));
  if (meta->Account.Username != account)
    return base::Fail(opreg::Fail("account_mismatch", "account",
                                  base::Sprintf("this archive holds account %q, not %q", meta->Account.Username,
                                                account)));
  if (base::Error err = state::RefuseReservedAccountName(account)) return base::Fail(err);
  res.Account = account;
  res.Source = source;
  res.DryRun = choices.DryRun;
  res.Meta = headerOf(*meta);
  res.Existing = state::LoadAccount(account).has_value();
  if (choices.SelfService && !res.Existing)
    return base::Fail(opreg::Fail(
        "not_found", "account",
        base::Sprintf("account %s does not exist on this node; recreating an account from a backup is an "
                      "administrator's action",
                      account)));
  std::vector<DroppedName> dropped;
  auto kept = keepOwnNames(*meta, account, choices, res, dropped);
  if (!kept) return base::Fail(kept.error());
  meta = std::move(*kept);
  if (choices.untrusted())
    if (base::Error err = guardSelfServiceArchive(account, *meta)) return base::Fail(err);
  // Links are judged by where they point once restored, the same way in a
  // dry run as in the restore itself.
  homeLinks links{.home = "/home/" + account};
  if (choices.DryRun) {
    leftOutMembers leftOut;
    if (base::Error err = vetArchive(archive, &links, &leftOut)) return base::Fail(err);
    for (std::string& w : links.leftOut) res.Warnings.push_back(std::move(w));
    for (std::string& w : leftOut.warnings()) res.Warnings.push_back(std::move(w));
    if (!res.Existing) (void)judgedNewAccount(meta->Account, choices, res.Warnings);
    res.Items = planRestore(node, *meta, account, choices, res.Existing);
    addDroppedItems(dropped, res.Items);
    res.Space = restoreSpace(*meta);
    return res;
  }
  const std::string root = paths::At(kRestoreDir);
  if (base::Error err = base::MkdirAll(root, 0700)) return base::Fail(err);
  const std::string stage = root + "/" + stageName(account, base::Time::Now());
  // The stage goes on every way out, a refused extraction included.
  struct stageRemover {
    std::string dir;
    ~stageRemover() { removeStage(dir); }
  } removeStage{stage};
  const size_t slash = shown.rfind('/');
  ctx.Logf("unpacking %s into %s", slash == std::string::npos ? shown : shown.substr(slash + 1), stage);
  leftOutMembers leftOut;
  if (base::Error err = extractSelected(archive, stage, nullptr, &links, &leftOut)) return base::Fail(err);
  for (std::string& w : links.leftOut) res.Warnings.push_back(std::move(w));
  for (std::string& w : leftOut.warnings()) {
    ctx.Warnf("warning: %s", w);
    res.Warnings.push_back(std::move(w));
  }
  // Under the node write lock (`changing`): the account's records first,
  // then, beside it, what writes only into her home and her own databases,
  // then the rest with the reconcile. Without `changing` all at once.
  std::vector<DroppedName> droppedAgain;
  restoreParts parts;
  auto run = [&](const std::function<base::Error()>& part) { return changing ? changing(part) : part(); };
  if (base::Error err = run([&] { return applyRecords(ctx, *meta, stage, res, account, choices, droppedAgain, parts); }))
    return base::Fail(err);
  if (base::Error err = applyOwnData(ctx, node, stage, res, account, choices, parts, changing))
    return base::Fail(err);
  if (base::Error err = run([&]() -> base::Error {
        if (base::Error e = applyNodeSide(ctx, node, stage, res, account, choices, parts)) return e;
        addDroppedItems(droppedAgain, res.Items);
        addDroppedItems(dropped, res.Items);
        return reconcile ? reconcile(ctx, node) : lifecycle::reconcile(ctx, node);
      }))
    return base::Fail(err);
  ctx.Logf("restore of %s complete — %d item(s)", account, static_cast<int64_t>(res.Items.size()));
  return res;
}

// ---- the operation -----------------------------------------------------------------------------------

base::Result<AccountRestoreResult> backupRestoreAccount(opreg::Ctx& ctx, const BackupRestoreAccountParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  // The archive's fetch out of the repository, its unpacking and the placing
  // of her files, maildirs and restricted dumps run beside the node write
  // lock, one archive job of hers at a time (her lock taken before the
  // node's); the steps that change the node's records take it. A dry run
  // writes nothing and waits for nobody.
  std::optional<base::FileLock> held;
  if (!p.DryRun) {
    auto lock = lockAccountStaging(p.Account);
    if (!lock) return base::Fail(lock.error());
    held.emplace(std::move(*lock));
  }
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto fetched = fetchAccountArchive(ctx, p.Account, p.From, p.File);
  if (!fetched) return base::Fail(fetched.error());
  // What the archive says of rights, logins and grants is taken as written
  // only from the node's own archives.
  const bool trusted = fetched->Trusted(p.Account);
  if (!trusted) logAccountsOwnArchive(ctx, p.File, p.Account);
  auto r = restoreFromArchive(ctx, *node, fetched->Path, fetched->Source, p.Account,
                              {.DryRun = p.DryRun, .NoMail = p.NoMail, .NoDB = p.NoDB, .NoDNS = p.NoDNS,
                               .Untrusted = !trusted},
                              nullptr, nullptr, underNodeLock(ctx, "backup.restore.account", *node));
  if (fetched->Cleanup) fetched->Cleanup();
  return r;
}

}  // namespace kelvra::archive
