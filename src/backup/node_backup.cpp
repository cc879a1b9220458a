#include "backup/node_backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>

#include "account/staging.hpp"
#include "account/uids.hpp"
#include "backup/appendonly.hpp"
#include "backup/holes.hpp"
#include "backup/readbound.hpp"
#include "backup/home_restore.hpp"
#include "backup/repository.hpp"
#include "backup/settings.hpp"
#include "backup/status.hpp"
#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/lockwait.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "dbserver/dbdump.hpp"
#include "dbserver/dbload.hpp"
#include "dbserver/logins.hpp"
#include "dbserver/nodestore_backup.hpp"
#include "dbserver/socket.hpp"
#include "homedoor/opennamed.hpp"
#include "lifecycle/node_step.hpp"
#include "opreg/failure.hpp"
#include "state/db.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::backup {

namespace {

constexpr const char* kNodePaths[] = {"/etc", "/home", "/var/lib/kelvra", "/var/spool/cron"};
constexpr const char* kNodeExcludes[] = {
    "/var/lib/kelvra/backup/accounts",      "/var/lib/kelvra/restore",
    "/var/cache/kelvra/restic",             "/home/*/tmp",
    "/var/lib/kelvra/tasks",                "/var/lib/kelvra/wp/snapshots",
    "/var/lib/kelvra/webapps/roundcube.db", "/var/lib/kelvra/webapps/roundcube.db-wal",
    "/var/lib/kelvra/webapps/roundcube.db-shm"};

bool existsNoFollow(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string trigger() {
  const char* t = std::getenv("KELVRA_BACKUP_TRIGGER");
  return t && *t ? t : "cli";
}

// The snapshots restic's "forget --dry-run" would remove: the counts of its
// "remove N snapshots:" headings, one per group.
int64_t wouldRemove(std::string_view out) {
  int64_t n = 0;
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    std::string_view line = base::ascii::TrimSpace(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (!line.starts_with("remove ")) continue;
    line.remove_prefix(7);
    int64_t count = 0;
    size_t i = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) count = count * 10 + (line[i] - '0');
    if (i > 0 && line.substr(i).starts_with(" snapshot")) n += count;
  }
  return n;
}

}  // namespace

std::string BackupRunResult::Text() const {
  std::string s = Action;
  if (DryRun) s += " (dry run — nothing was written)";
  s += "\n";
  if (!SnapshotID.empty()) s += base::Sprintf("snapshot      %s\n", SnapshotID);
  if (Bytes > 0 || Files > 0)
    s += base::Sprintf("contents      %d files, %s (%s new)\n", Files, textfmt::humanBytes(Bytes),
                       textfmt::humanBytes(Added));
  if (!Accounts.empty()) s += base::Sprintf("accounts      %s\n", textfmt::Join(Accounts, " "));
  if (Removed > 0) s += base::Sprintf("removed       %d snapshot(s)\n", Removed);
  if (!Target.empty()) s += base::Sprintf("restored to   %s\n", Target);
  if (!Partial.empty()) s += base::Sprintf("not taken     %s\n", textfmt::Join(Partial, ", "));
  for (const std::string& n : Notes) s += "  " + n + "\n";
  for (const std::string& w : Warnings) s += "warning: " + w + "\n";
  s.pop_back();
  return s;
}

BackupSnapshotView snapshotView(const resticSnapshot& s) {
  BackupSnapshotView v{.ID = s.Short(),
                       .Time = s.Time.Local().Format("2006-01-02 15:04:05"),
                       .Host = s.Hostname,
                       .Kind = "other",
                       .Paths = s.Paths,
                       .Tags = s.Tags};
  for (const std::string& t : s.Tags)
    if (t == "node" || t == "account") {
      v.Kind = t;
      break;
    }
  for (const std::string& t : s.Tags)
    if (t.starts_with("account:")) {
      v.Account = t.substr(8);
      break;
    }
  return v;
}

std::string BackupSnapshotList::Text() const {
  if (Views.empty()) return "no snapshots";
  const char* row = "%-10s %-20s %-9s %-16s %s\n";
  std::string s = base::Sprintf(row, "ID", "TIME", "KIND", "ACCOUNT", "PATH");
  for (const BackupSnapshotView& v : Views)
    s += base::Sprintf(row, v.ID, v.Time, v.Kind, v.Account.empty() ? "-" : v.Account, textfmt::Join(v.Paths, " "));
  s.pop_back();
  return s;
}

namespace {

// "<database> (account <name>)" for a database of an account, else the name.
std::string databaseOf(const std::string& database) {
  auto account = dbserver::dbPrefixAccount("database", database);
  return account ? database + " (account " + account->Username + ")" : database;
}

// Takes out what earlier runs left in the dump directory: the dumps of
// databases since removed, and the one file of every database older runs
// wrote.
void clearDumps(const std::string& dir) {
  ::unlink((paths::At(kNodeDumpDir) + "/mysql-all.sql").c_str());
  auto entries = base::ReadDir(dir);
  if (!entries) return;
  for (const base::DirEntry& e : *entries)
    if (!e.dir && e.name.ends_with(".sql")) ::unlinkat(AT_FDCWD, (dir + "/" + e.name).c_str(), 0);
}

}  // namespace

base::Error dumpAllDatabases(opreg::Ctx& ctx, bool dryRun, BackupRunResult& r) {
  const std::string dir = paths::At(kNodeDumpDir) + "/" + kDatabaseDumps;
  if (dryRun) {
    ctx.Logf("would dump each database and the mysql schema to %s", dir);
    return {};
  }
  for (const std::string& d : {paths::At(kNodeDumpDir), dir}) {
    if (base::Error err = base::MkdirAll(d, 0700)) return err;
    if (::chmod(d.c_str(), 0700) != 0) return base::PathError("chmod", d, errno);
  }
  clearDumps(dir);
  auto databases = dbserver::engineDatabases();
  if (!databases) return databases.error();
  databases->insert(databases->begin(), "mysql");
  int64_t whole = 0;
  for (const std::string& database : *databases) {
    const dbserver::dumpedDatabase dumped = dbserver::dumpDatabase(database, dir + "/" + dbserver::dumpFileName(database));
    for (const std::string& remade : dumped.remade) ctx.Logf("%s of %s is dumped in utf8mb4", remade, database);
    if (dumped.whole()) {
      whole++;
      continue;
    }
    const std::string who = database == "mysql" ? std::string("the mysql schema") : databaseOf(database);
    // A run that was ended or failed leaves part of a dump at most: not
    // taken, so no restore loads half of it.
    if (dumped.err) ::unlink((dir + "/" + dbserver::dumpFileName(database)).c_str());
    r.Partial.push_back(who);
    r.Warnings.push_back(base::Sprintf("the database dump of %s is not whole: %s", who, dumped.Why()));
    ctx.Warnf("warning: %s", r.Warnings.back());
  }
  ctx.Logf("dumped %d of %d databases (the mysql schema among them) to %s", whole,
           static_cast<int64_t>(databases->size()), dir);
  return {};
}

namespace {

// The run of a node snapshot, one at a time: its dumps and its list of what
// it leaves out are one run's. A dry run writes neither and takes it not.
// <dump dir>/.lock
base::Result<std::optional<base::FileLock>> lockNodeRun(std::chrono::milliseconds wait) {
  const std::string dir = paths::At(kNodeDumpDir);
  if (base::Error err = base::MkdirAll(dir, 0700)) return base::Fail(err);
  return base::AcquireWithin(dir + "/.lock", wait);
}

// What the weighing leaves out, written for restic: the pattern file (a
// temporary of this run in the dump directory, removed by the caller;
// empty when nothing is left out) and the paths it names.
struct LeftOutFile {
  std::string file;
  std::vector<std::string> paths;
};

// A warning of the run: in its result and its log, once however often a
// weighing finds it again.
struct RunWarnings {
  opreg::Ctx& ctx;
  BackupRunResult& r;
  std::set<std::string> said;
  void Add(std::string w) {
    if (!said.insert(w).second) return;
    ctx.Warnf("warning: %s", w);
    r.Warnings.push_back(std::move(w));
  }
  // What the snapshot lacks whole (a home, a part of the node's state):
  // the run is partial, naming it.
  void Lacks(const std::string& what) {
    if (std::find(r.Partial.begin(), r.Partial.end(), what) == r.Partial.end()) r.Partial.push_back(what);
  }
};

// The trees of the snapshot where others' files lie (the homes, the node's
// state with an import's staging) weighed for their holes and for trees
// restic cannot read or only at great cost (holes.hpp), each left-out path
// named in a warning (a part left out whole makes the run partial). A tree
// the weighing cannot walk is left out whole. The parts at passOver are left
// out whole without a walk (their warnings are the caller's).
base::Result<LeftOutFile> leaveOut(const std::vector<std::string>& included, RunWarnings& warn,
                                   std::vector<std::string>& excludes, const std::vector<std::string>& passOver) {
  LeftOut all;
  for (const std::string& part : passOver) {
    all.patterns.push_back(resticLiteral(part));
    all.paths.push_back(part);
  }
  auto weigh = [&](const std::string& tree, base::Result<LeftOut> weighed) {
    if (!weighed) {
      warn.Add(base::Sprintf("left out of the node snapshot: %s, which could not be weighed for holes (%s)", tree,
                             textfmt::firstLine(weighed.error().Message())));
      warn.Lacks(tree);
      excludes.push_back(resticLiteral(tree));
      return;
    }
    for (const std::string& w : weighed->warnings) warn.Add(w);
    for (const std::string& part : weighed->lacking) warn.Lacks(part);
    weighed->warnings.clear();
    all.Add(std::move(*weighed));
  };
  const std::string homes = paths::At("/home"), varlib = paths::At("/var/lib/kelvra");
  for (const std::string& tree : included) {
    if (tree == homes) {
      weigh(homes, weighHomes(homes, passOver));
    } else if (tree == varlib) {
      std::vector<std::string> skipped = excludes;
      skipped.insert(skipped.end(), passOver.begin(), passOver.end());
      weigh(varlib, weighNodeState(varlib, skipped));
    }
  }
  if (all.patterns.empty()) return LeftOutFile{};
  const std::string dir = paths::At(kNodeDumpDir);
  if (base::Error err = base::MkdirAll(dir, 0700)) return base::Fail(err);
  std::string file = dir + "/.left-out.XXXXXX";
  const int fd = ::mkostemp(file.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("mkstemp", file, errno));
  std::string text;
  for (const std::string& p : all.patterns) text += p + "\n";
  base::Error err = sys::WriteAll(fd, text);
  ::close(fd);
  if (err) {
    ::unlink(file.c_str());
    return base::Fail(base::Errorf("write %s: %w", file, err));
  }
  excludes.push_back(dir + "/.left-out.*");
  return LeftOutFile{.file = std::move(file), .paths = std::move(all.paths)};
}

// What restic could not read, named with whose files they are: the
// snapshot holds the rest.
void nameUnread(RunWarnings& warn, const resticSummary& sum) {
  for (const resticUnread& u : sum.Unread) {
    const std::string owner = ownerOf(u.path);
    warn.Add(base::Sprintf("not in the node snapshot: %q%s, which restic could not read%s", u.path,
                           owner.empty() ? "" : " (in " + owner + ")", u.cause.empty() ? "" : " (" + u.cause + ")"));
  }
  if (sum.UnreadCount > static_cast<int64_t>(sum.Unread.size()))
    warn.Add(base::Sprintf("not in the node snapshot: %d more paths restic could not read",
                           sum.UnreadCount - static_cast<int64_t>(sum.Unread.size())));
}

// The snapshot asked whether it holds what this run left out: a path it
// does hold is said loudly (restic read the name otherwise than written);
// what could not be asked in time is said with whose files it is.
void checkLeftOut(RunWarnings& warn, const state::BackupConfig& b, const std::string& snapshot,
                  const std::vector<std::string>& leftOut) {
  if (leftOut.empty()) return;
  auto held = heldIn(b, snapshot, leftOut, std::chrono::steady_clock::now() + kLeftOutCheckTime.Chrono());
  if (!held) {
    warn.Add(base::Sprintf("the node snapshot %s could not be checked for what this run left out: %s", snapshot,
                           textfmt::firstLine(held.error().Message())));
    return;
  }
  for (const std::string& path : held->held)
    warn.Add(base::Sprintf("the node snapshot %s holds %q, which this run meant to leave out", snapshot, path));
  if (held->unchecked.empty()) return;
  std::vector<std::string> whose;
  for (const std::string& path : held->unchecked) {
    const std::string owner = ownerOf(path);
    const std::string who = owner.empty() ? "the node's own files" : owner;
    if (std::find(whose.begin(), whose.end(), who) == whose.end()) whose.push_back(who);
  }
  warn.Add(base::Sprintf("the node snapshot %s was not checked within %s for %d of the paths this run left out, in "
                         "%s",
                         snapshot, kLeftOutCheckTime.String(), held->unchecked.size(), textfmt::Join(whose, ", ")));
}

std::function<void()>& readingHook() {
  static std::function<void()> hook;
  return hook;
}

// A part a stopped run leaves out, with the file that grew.
std::string grownText(const ReadBound::Over& o) {
  return base::Sprintf("%q%s, whose file %q grew during the run past what this run weighed of it (%s long, %s on "
                       "disk: restic would read its holes as zero bytes, and the files of a part changed during the "
                       "run may hold %s of holes in all)",
                       o.part, o.owner.empty() ? "" : ", in " + o.owner, o.file, textfmt::humanBytes(o.size),
                       textfmt::humanBytes(o.held), textfmt::humanBytes(kGrownHoles));
}

// A part left out where restic was held at its open of a file.
std::string heldText(const PartWeight& part, const std::string& file) {
  return base::Sprintf("%q%s, where restic was held at its open of %q (a FIFO at a file's name, or a lease on the "
                       "file, keeps it waiting as long as its holder likes)",
                       part.path, part.owner.empty() ? "" : ", in " + part.owner, file);
}

// A part left out where restic was when its bounds ended it.
std::string stalledText(const PartWeight& part, const std::string& file, const std::string& why) {
  return base::Sprintf("%q%s, where restic was at %q when it was ended (%s)", part.path,
                       part.owner.empty() ? "" : ", in " + part.owner, file, why);
}

// Has what a stopped try uploaded indexed, so the next try uploads none of
// it again. The index is written anew and its old files removed, which an
// append-only target refuses (restic would retry each removal for minutes
// and leave a copy of the whole index there each time): there, and where
// the target could not be asked, the next try uploads it again. An index
// run ended at its bound leaves its exclusive lock, which is removed.
void indexStopped(opreg::Ctx& ctx, const state::BackupConfig& backup, RunWarnings& warn,
                  std::optional<bool>& indexable, std::chrono::steady_clock::time_point runEnd) {
  if (!indexable) {
    const std::string verdict = probeAppendOnlyMsg(backup).verdict;
    indexable = verdict == "off" || verdict == "unsupported";
  }
  if (!*indexable) return;
  ctx.Logf("indexing what restic uploaded before it was stopped");
  base::Error err =
      indexStoppedBackup(backup, std::min(runEnd, std::chrono::steady_clock::now() + kStoppedIndexTime.Chrono()));
  if (!err) return;
  (void)unlockStale(backup);
  warn.Add(base::Sprintf("what restic uploaded before it was stopped was not indexed (%s): the next try uploads it "
                         "again",
                         textfmt::firstLine(err.Message())));
}

base::Error runNodeBackupWithin(opreg::Ctx& ctx, const state::NodeState& node, bool dryRun,
                                const state::BackupConfig& backup, BackupRunResult& r,
                                std::chrono::milliseconds wait) {
  r.Action = "node backup";
  r.DryRun = dryRun;
  r.Repository = Repository(backup).value_or("");
  std::optional<base::FileLock> run;
  if (!dryRun) {
    auto held = lockNodeRun(wait);
    if (!held) return held.error();
    if (!*held)
      return opreg::Fail("conflict", "",
                         wait.count() > 0
                             ? base::Sprintf("another node backup was still running after %s",
                                             base::Duration(wait).String())
                             : std::string("another node backup is running"));
    run.emplace(std::move(**held));
  }
  if (auto made = ensureRepo(ctx, backup); !made) return made.error();
  if (node.HasRole("db"))
    if (base::Error err = dumpAllDatabases(ctx, dryRun, r)) {
      r.Partial.push_back("the databases");
      r.Warnings.push_back("database dump failed: " + err.Message());
      ctx.Warnf("warning: database dump failed: %v", err);
    }
  if (base::Error err = dbserver::dumpNodeStore(ctx, node, dryRun)) {
    r.Partial.push_back("the node store");
    r.Warnings.push_back("node store dump failed: " + err.Message());
    ctx.Warnf("warning: node store dump failed: %v", err);
  }
  std::vector<std::string> included;
  for (const char* p : kNodePaths)
    if (const std::string path = paths::At(p); existsNoFollow(path)) included.push_back(path);
  std::vector<std::string> fixed;
  for (const char* p : kNodeExcludes) fixed.push_back(paths::At(p));
  fixed.insert(fixed.end(), backup.Exclude.begin(), backup.Exclude.end());
  RunWarnings warn{.ctx = ctx, .r = r};
  // restic reads within what was weighed and within its bounds: a part
  // whose file grew past what was weighed, where restic was held at an open
  // (a FIFO, a lease), or where it was when its bounds ended it, is left
  // out whole and the rest weighed and read again. Each such try leaves out
  // a part more, so the tries end, and what the accounts do costs their own
  // parts only: no count of tries that they could use up between them. What
  // a stopped try uploaded is indexed before the next, which then uploads
  // none of it again, and the tries share one bound of time.
  std::vector<std::string> passOver;
  resticSummary sum;
  std::vector<std::string> leftOutPaths;
  const auto runEnd = std::chrono::steady_clock::now() + kNodeResticBounds.time.Chrono();
  std::optional<bool> indexable;
  for (;;) {
    resticBounds bounds = kNodeResticBounds;
    bounds.time = runEnd - std::chrono::steady_clock::now();
    if (bounds.time.ns <= 0)
      return base::Errorf("restic's tries ran past %s between them; no node snapshot was taken",
                          kNodeResticBounds.time.String());
    std::vector<std::string> excludes = fixed;
    ReadBound bound(ReadBound::Start());
    auto leftOut = leaveOut(included, warn, excludes, passOver);
    if (!leftOut) return leftOut.error();
    ctx.Logf("backing up %s to %s", textfmt::Join(included, " "), r.Repository);
    bool first = true;
    std::vector<std::string> held;
    resticStall stall;
    base::Error err = resticBackup(
        ctx, backup, included, {"kelvra", "node", "host:" + node.Hostname}, excludes, dryRun, sum, leftOut->file,
        [&](const resticProgress& p) {
          if (std::exchange(first, false) && readingHook()) readingHook()();
          bool stop = bound.Take(p);
          // restic would wait there as long as she likes: her part goes at
          // once. One of the node's own is the bounds' to judge.
          for (const std::string& f : p.Held)
            if (const std::optional<PartWeight> part = partAt(f); part && !part->owner.empty()) {
              if (std::find(held.begin(), held.end(), f) == held.end()) held.push_back(f);
              stop = true;
            }
          return stop;
        },
        bounds, &stall);
    if (!leftOut->file.empty()) ::unlink(leftOut->file.c_str());
    if (!err) {
      leftOutPaths = std::move(leftOut->paths);
      break;
    }
    const bool stalled = base::Is(err, ErrResticStalled);
    if (!stalled && !base::Is(err, ErrResticStopped)) return err;
    const size_t before = passOver.size();
    std::vector<std::string> named;
    auto leave = [&](const std::string& part, const std::string& owner, const std::string& file, std::string why) {
      warn.Add("left out of the node snapshot: " + std::move(why));
      warn.Lacks(owner.empty() ? part : owner);
      if (std::find(passOver.begin(), passOver.end(), part) == passOver.end()) passOver.push_back(part);
      named.push_back(base::Sprintf("%q", file));
    };
    for (const ReadBound::Over& o : bound.over()) leave(o.part, o.owner, o.file, grownText(o));
    for (const std::string& f : held) {
      const PartWeight part = *partAt(f);
      leave(part.path, part.owner, f, heldText(part, f));
    }
    std::vector<std::string> own;
    if (stalled)
      for (const std::string& f : stall.files) {
        if (const std::optional<PartWeight> part = partAt(f))
          leave(part->path, part->owner, f, stalledText(*part, f, stall.why));
        else
          own.push_back(base::Sprintf("%q", f));
      }
    if (passOver.size() == before) {
      if (!stalled) return err;
      const std::string where = own.empty() ? std::string() : " in the node's own files at " + textfmt::Join(own, ", ");
      return base::Errorf("restic was ended (%s)%s, where nothing of an account's can be left out instead; no node "
                          "snapshot was taken",
                          stall.why, where);
    }
    ctx.Logf("restic was stopped at %s; weighing again without %s", textfmt::Join(named, ", "),
             named.size() == 1 ? "its part" : "their parts");
    if (!dryRun) indexStopped(ctx, backup, warn, indexable, runEnd);
  }
  r.SnapshotID = sum.SnapshotID;
  r.Files = sum.TotalFiles;
  r.Bytes = sum.TotalBytes;
  r.Added = sum.DataAdded;
  nameUnread(warn, sum);
  if (!dryRun) {
    ctx.Logf("snapshot %s: %d files, %s (%s new)", r.SnapshotID, r.Files, textfmt::humanBytes(r.Bytes),
             textfmt::humanBytes(r.Added));
    checkLeftOut(warn, backup, r.SnapshotID, leftOutPaths);
  }
  return {};
}

}  // namespace

void SetNodeBackupReadingHookForTesting(std::function<void()> hook) { readingHook() = std::move(hook); }

base::Error runNodeBackup(opreg::Ctx& ctx, const state::NodeState& node, bool dryRun,
                          const state::BackupConfig& backup, BackupRunResult& r) {
  return runNodeBackupWithin(ctx, node, dryRun, backup, r, std::chrono::milliseconds(0));
}

base::Result<BackupRunResult> runNodeBackup(opreg::Ctx& ctx, const state::NodeState& node, bool dryRun,
                                            const state::BackupConfig& backup) {
  BackupRunResult r;
  if (base::Error err = runNodeBackup(ctx, node, dryRun, backup, r)) return base::Fail(err);
  return r;
}

base::Result<resticSnapshot> resolveSnapshot(const std::string& id, const std::vector<std::string>& tags,
                                             const state::BackupConfig& b) {
  auto list = snapshots(b, tags);
  if (!list) return base::Fail(list.error());
  if (list->empty())
    return base::Fail(opreg::Fail("not_found", "snapshot",
                                  base::Sprintf("the repository holds no %s snapshots yet", textfmt::joinOr(tags, "matching"))));
  if (id.empty() || id == "latest") return list->back();
  for (auto it = list->rbegin(); it != list->rend(); ++it)
    if (it->ID.starts_with(id)) return *it;
  return base::Fail(
      opreg::Fail("not_found", "snapshot", base::Sprintf("no snapshot %q in this repository (kelvctl backup list)", id)));
}

void recordBackupRun(const std::string& kind, const base::Time& start, const base::Error& err,
                     const BackupRunResult& r) {
  LoadedBackupStatus loaded = LoadBackupStatus();
  if (loaded.err) return;
  BackupRunStatus run{.StartedAt = start.Local().RFC3339(),
                      .FinishedAt = localRFC3339Now(),
                      .Trigger = trigger(),
                      .SnapshotID = r.SnapshotID,
                      .Accounts = static_cast<int64_t>(r.Accounts.size()),
                      .Bytes = r.Bytes};
  if (err) run.Error = textfmt::firstLine(err.Message());
  run.Warnings = static_cast<int64_t>(r.Warnings.size());
  for (size_t i = 0; i < r.Warnings.size() && i < kRunWarningLines; i++)
    run.FirstWarnings.push_back(textfmt::firstLine(r.Warnings[i]));
  run.Partial = r.Partial;
  BackupStatus& s = loaded.status;
  if (kind == "node") {
    s.Node = run;
  } else if (kind == "accounts") {
    s.Accounts = run;
  } else if (kind == "prune") {
    s.Prune = run;
  } else if (kind == "restore_test") {
    s.RestoreTest = run;
  } else {
    return;
  }
  (void)s.Save();
}

bool isResticLocked(const base::Error& err) { return err && ResticLockedMessage(err.Message()); }

base::Result<bool> clearStaleLocks(const state::BackupConfig& b) { return unlockStale(b); }

bool sweptStaleLock(opreg::Ctx& ctx, BackupRunResult& r, const base::Error& err, const state::BackupConfig& b) {
  if (!isResticLocked(err)) return false;
  auto removed = clearStaleLocks(b);
  if (!removed) {
    ctx.Warnf("the repository is locked and the stale-lock sweep failed: %v", removed.error());
    return false;
  }
  if (*removed) {
    ctx.Logf("a stale lock from an earlier run was cleared; trying again");
    r.Notes.push_back("cleared a stale repository lock left by an earlier run");
    return true;
  }
  ctx.Warnf("the repository is locked by a run that is still alive; retention will be applied by the next pass");
  return false;
}

namespace {

// Root, then the backup gate.
base::Result<BackupGate> gate() {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  return requireBackup();
}

}  // namespace

base::Result<BackupRunResult> backupInit(opreg::Ctx& ctx, const BackupInitParams&) {
  auto g = gate();
  if (!g) return base::Fail(g.error());
  auto made = ensureRepo(ctx, g->Backup);
  if (!made) return base::Fail(made.error());
  BackupRunResult r{.Action = *made ? "repository created" : "repository ready",
                    .Repository = Repository(g->Backup).value_or("")};
  r.Notes.push_back(*made ? "keep a copy of the password in /etc/kelvra/secrets/backup.env off this node"
                          : "already initialised — nothing to do");
  ctx.Logf("%s: %s", r.Action, r.Repository);
  return r;
}

base::Result<BackupRunResult> backupNode(opreg::Ctx& ctx, const BackupNodeParams& p) {
  auto g = gate();
  if (!g) return base::Fail(g.error());
  const base::Time start = base::Time::Now();
  BackupRunResult r;
  // The dumps and restic's read of the node run beside the node write
  // lock, which a second node run waits for as it waited for the node;
  // the lock is taken for the record only.
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(lifecycle::kNodeLockWait.Chrono());
  base::Error err = runNodeBackupWithin(ctx, g->Node, p.DryRun, g->Backup, r, wait);
  if (!p.DryRun) {
    if (auto lock = lifecycle::nodeLockFor(ctx, "backup.node", lifecycle::kNodeLockWait); !lock)
      ctx.Warnf("warning: this run was not recorded: %v", lock.error());
    else
      recordBackupRun("node", start, err, r);
  }
  if (err) return base::Fail(err);
  return r;
}

base::Result<BackupSnapshotList> backupList(opreg::Ctx&, const BackupListParams& p) {
  auto g = requireBackup();
  if (!g) return base::Fail(g.error());
  std::vector<std::string> tags;
  if (!p.Account.empty()) {
    tags.push_back("account:" + p.Account);
  } else if (p.Node) {
    tags.push_back("node");
  }
  auto list = snapshots(g->Backup, tags);
  if (!list) return base::Fail(list.error());
  BackupSnapshotList out;
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    if (p.Last > 0 && static_cast<int64_t>(out.Views.size()) >= p.Last) break;
    out.Views.push_back(snapshotView(*it));
  }
  return out;
}

base::Result<BackupRunResult> backupPrune(opreg::Ctx& ctx, const BackupPruneParams& p) {
  auto g = gate();
  if (!g) return base::Fail(g.error());
  const state::BackupConfig& b = g->Backup;
  if (PrunesOnTarget(b))
    return base::Fail(opreg::Fail(
        "prune_on_target", "",
        base::Sprintf("this machine writes to an append-only backup server (%s), which applies the retention itself "
                      "(kelvctl backup target prune, on that server); nothing here can remove a snapshot",
                      b.Endpoint)));
  const base::Time start = base::Time::Now();
  const state::BackupRetention keep = Keep(b.Retention);
  auto forget = ForgetArgs(keep);
  if (!forget) return base::Fail(opreg::Fail("invalid_parameter", "keep_daily", forget.error().Message()));
  std::vector<std::string> cmd{"forget"};
  cmd.insert(cmd.end(), forget->begin(), forget->end());
  cmd.insert(cmd.end(), {"--group-by", "tags", p.DryRun ? "--dry-run" : "--prune"});
  BackupRunResult r{.Action = "retention", .DryRun = p.DryRun};

  auto before = snapshots(b, {});
  if (!before && sweptStaleLock(ctx, r, before.error(), b)) before = snapshots(b, {});
  base::Error err = before ? base::Error() : before.error();
  if (!err) {
    ctx.Logf("applying retention: %s", retentionText(keep));
    ResticRun run = restic(b, cmd);
    if (run.err && sweptStaleLock(ctx, r, run.err, b)) run = restic(b, cmd);
    err = run.err;
    if (!err) {
      auto after = snapshots(b, {});
      const int64_t left = after ? static_cast<int64_t>(after->size()) : 0;
      if (after) r.Removed = static_cast<int64_t>(before->size()) - left;
      if (p.DryRun) {
        r.Removed = wouldRemove(run.out);
        r.Notes.push_back(std::string(base::ascii::TrimSpace(textfmt::firstLine(base::ascii::TrimSpace(run.out)))));
      }
      ctx.Logf("retention applied: %d snapshot(s) removed, %d left", r.Removed, left);
      if (!p.DryRun) recordBackupRun("prune", start, {}, r);
      return r;
    }
  }
  if (!p.DryRun) recordBackupRun("prune", start, err, r);
  return base::Fail(err);
}

base::Result<BackupRunResult> backupUnlock(opreg::Ctx& ctx, const BackupUnlockParams&) {
  auto g = gate();
  if (!g) return base::Fail(g.error());
  BackupRunResult r{.Action = "unlock", .Repository = Repository(g->Backup).value_or("")};
  auto removed = clearStaleLocks(g->Backup);
  if (!removed) return base::Fail(removed.error());
  if (*removed) {
    ctx.Logf("a stale lock was removed; the next retention pass can take the repository");
    r.Notes.push_back("a stale lock was removed");
  } else {
    ctx.Logf("no stale lock to remove — any lock on this repository is held by a live run");
    r.Notes.push_back("no stale lock to remove");
  }
  return r;
}

namespace {

base::Result<BackupRunResult> restoreNodeFiles(opreg::Ctx& ctx, const BackupRestoreNodeParams& p);

}  // namespace

base::Result<BackupRunResult> backupRestoreNode(opreg::Ctx& ctx, const BackupRestoreNodeParams& p) {
  if (!p.Databases.empty()) return restoreNodeDatabases(ctx, p);
  // Files are restored under the node write lock, the whole run; databases
  // take it only for the node's own.
  auto lock = lifecycle::nodeLockFor(ctx, "backup.restore.node", lifecycle::firstTurnWait(ctx));
  if (!lock) return base::Fail(lock.error());
  if (!p.InPlace) return restoreNodeFiles(ctx, p);
  // Over the live files the restore may write back an older count of the
  // uids given (it lies in /var/lib/kelvra): the count only grows, so what
  // it holds now is kept beside whatever the restore wrote, also when the
  // restore failed half way.
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto given = account::currentGivenUIDs();
  if (!given) return base::Fail(given.error());
  auto r = restoreNodeFiles(ctx, p);
  if (base::Error err = account::keepGivenUIDs(*given)) return base::Fail(err);
  return r;
}

namespace {

base::Result<BackupRunResult> restoreNodeFiles(opreg::Ctx& ctx, const BackupRestoreNodeParams& p) {
  // restic writes by path as root: a target outside the homes is made
  // first, where no account can write (or is root's own and empty), so
  // nothing an account planted leads the files elsewhere.
  if (!p.Target.empty() && !p.InPlace && !homeSpot(p.Target))
    if (auto made = homedoor::MakeNamedDir(p.Target, 0700); !made)
      return base::Fail(opreg::Fail("invalid_parameter", "target",
                                    base::Sprintf("%v; restore into a directory only root can write, or into a home "
                                                  "(copied in by its account)",
                                                  made.error())));
  auto g = gate();
  if (!g) return base::Fail(g.error());
  auto snap = resolveSnapshot(p.Snapshot, {"node"}, g->Backup);
  if (!snap) return base::Fail(snap.error());
  if (!p.Target.empty() && p.InPlace)
    return base::Fail(opreg::Fail("invalid_parameter", "target",
                                  "--in-place writes to the live filesystem; it cannot be combined with --target"));
  const std::string shortID = snap->Short();
  // restic restores nothing for a path its snapshot lacks, and says nothing:
  // an absolute path (a pattern aside, and a name its listing cannot show
  // as written: not UTF-8) is looked up first.
  if (p.Path.starts_with('/') && base::CleanPath(p.Path) != "/" &&
      p.Path.find_first_of("*?[\\") == std::string::npos && base::utf8::Valid(p.Path)) {
    auto held = heldIn(g->Backup, snap->ID, {p.Path});
    if (!held) return base::Fail(held.error());
    if (held->held.empty())
      return base::Fail(opreg::Fail("not_found", "path",
                                    base::Sprintf("snapshot %s holds nothing at %s; nothing was restored", shortID,
                                                  p.Path)));
  }
  const std::string dir =
      p.InPlace ? std::string("/") : !p.Target.empty() ? p.Target : paths::At(kRestoreDir) + "/" + shortID;
  BackupRunResult r{.Action = "node restore", .SnapshotID = shortID, .Target = dir};
  // What lands in a home is restored beside it and copied in by its
  // account; restic writes by path as root only where no account's home is.
  const std::optional<HomeSpot> intoHome = p.InPlace ? std::nullopt : homeSpot(dir);
  const std::optional<HomeSpot> ofHome = homeSpot(p.Path);
  const bool allHomes = p.Path.empty() || holdsHomes(p.Path);
  // A restic without restore --sparse writes a file's holes as bytes: the
  // selection is weighed at its files' full sizes before anything is
  // written, and refused where restic would write it (the staging of the
  // homes, the target) has not the room; else it is said, since what a
  // file takes on disk is then its size, not what it held.
  if (sparseFlag().empty()) {
    std::vector<std::string> writes;
    if (p.InPlace ? ofHome || allHomes : intoHome.has_value()) writes.push_back(paths::At(kRestoreDir));
    if (p.InPlace ? !ofHome && base::CleanPath(p.Path) != "/home" : !intoHome) writes.push_back(dir);
    auto weight = weighRestore(g->Backup, *snap, p.Path);
    if (!weight) return base::Fail(weight.error());
    if (base::Error err = refuseWithoutRoom(*weight, writes)) return base::Fail(err);
    r.Warnings.push_back("this restic cannot restore files sparse (its restore has no --sparse): a file with holes "
                         "is written whole, its holes as zero bytes, and takes its full size on disk");
    ctx.Warnf("warning: %s", r.Warnings.back());
  }
  std::vector<std::string> cmd{"restore", snap->ID, "--target", dir};
  if (!p.Path.empty()) cmd.insert(cmd.end(), {"--include", p.Path});
  for (std::string& f : sparseFlag()) cmd.push_back(std::move(f));
  if (p.InPlace) {
    ctx.Warnf("warning: restoring snapshot %s over the live filesystem (%s)", shortID,
              p.Path.empty() ? textfmt::Join(snap->Paths, " ") : p.Path);
    if (ofHome || allHomes) {
      // Everything but the homes by path (restic takes no include beside an
      // exclude), then the homes through staging.
      if (!ofHome && base::CleanPath(p.Path) != "/home") {
        cmd = {"restore", snap->ID, "--target", "/", "--exclude", "/home"};
        for (std::string& f : sparseFlag()) cmd.push_back(std::move(f));
        if (base::Error err = restic(g->Backup, cmd).err) return base::Fail(err);
      }
      if (base::Error err = restoreHomesStaged(ctx, g->Backup, *snap, ofHome ? base::CleanPath(p.Path) : "/home", std::nullopt, r))
        return base::Fail(err);
      cmd.clear();
    }
  } else if (intoHome) {
    ctx.Logf("restoring snapshot %s into %s as the account %s", shortID, dir, intoHome->user);
    if (base::Error err = restoreHomesStaged(ctx, g->Backup, *snap, p.Path, intoHome, r)) return base::Fail(err);
    cmd.clear();
  } else if (!p.Target.empty()) {
    ctx.Logf("restoring snapshot %s into %s (nothing outside it is touched)", shortID, dir);
  } else {
    if (base::Error err = base::MkdirAll(dir, 0700)) return base::Fail(err);
    ctx.Logf("restoring snapshot %s into %s (nothing outside it is touched)", shortID, dir);
  }
  if (!cmd.empty())
    if (base::Error err = restic(g->Backup, cmd).err) return base::Fail(err);
  r.Notes.push_back(p.InPlace ? "files written back in place — run `kelvctl reconcile` to re-render the services from "
                                "the restored state"
                              : "restored beside the live system; copy what you need, or re-run with --in-place");
  ctx.Logf("restore complete: %s", dir);
  return r;
}

}  // namespace

namespace {

// The dumps of `dir` that `which` selects, as (database, file), the mysql
// schema first.
base::Result<std::vector<std::pair<std::string, std::string>>> selectDumps(const std::string& dir,
                                                                           const std::string& which,
                                                                           const std::string& shortID) {
  auto entries = base::ReadDir(dir);
  if (!entries)
    return base::Fail(opreg::Fail("not_found", "databases",
                                  base::Sprintf("snapshot %s holds no database dumps of one database each (it was taken "
                                                "before the node dumped them apart; restore its files with --path)",
                                                shortID)));
  std::vector<std::pair<std::string, std::string>> out;
  const bool all = which == "all";
  const std::string account = which.starts_with("account:") ? which.substr(8) : "";
  for (const base::DirEntry& e : *entries) {
    auto database = dbserver::dumpFileDatabase(e.name);
    if (e.dir || !database) continue;
    const bool take = all ? true : !account.empty() ? database->starts_with(account + "_") && *database != "mysql"
                                                    : *database == which;
    if (!take) continue;
    if (*database == "mysql")
      out.insert(out.begin(), {*database, dir + "/" + e.name});
    else
      out.emplace_back(*database, dir + "/" + e.name);
  }
  if (out.empty())
    return base::Fail(opreg::Fail(
        "not_found", "databases",
        which.starts_with("account:")
            ? base::Sprintf("snapshot %s holds no database of the account %s", shortID, account)
            : base::Sprintf("snapshot %s holds no dump of the database %s", shortID, which)));
  return out;
}

// The load of one database of a restore. The mysql schema, the node's own
// databases and one no account on the node owns are loaded under the node
// write lock, as the node's records are written. An account's is loaded
// beside it, her staging lock held (her removal refuses meanwhile), once a
// turn under the node lock found her account standing and the database
// still hers: whatever her rows, objects or sessions make its load and
// hand-over take, no change of the node waits for them.
base::Error loadRestoredDatabase(opreg::Ctx& ctx, const std::string& database, const std::string& file,
                                 const std::string& engine, std::vector<std::string>& warnings) {
  auto load = [&]() -> base::Error {
    if (auto done = dbserver::loadDatabaseDump(ctx, database, file, engine, warnings); !done) return done.error();
    if (database == "mysql") return dbserver::engineExec("FLUSH PRIVILEGES;");
    return {};
  };
  std::optional<base::FileLock> hers;
  if (database != "mysql" && !dbserver::nodeOwnDatabase(database))
    if (auto owner = dbserver::dbPrefixAccount("database", database)) {
      auto held = account::lockPresentStaging(owner->Username);
      if (!held) return held.error();
      hers.emplace(std::move(*held));
    }
  auto lock = lifecycle::nodeLockFor(ctx, "backup.restore.node", lifecycle::kNodeLockWait);
  if (!lock) return lock.error();
  if (!hers) return load();
  // A removal of her account that held the node is done now: she and her
  // database are read again before anything of hers is written.
  if (auto owner = dbserver::dbPrefixAccount("database", database); !owner) return owner.error();
  (*lock)->Release();
  return load();
}

}  // namespace

base::Result<BackupRunResult> restoreNodeDatabases(opreg::Ctx& ctx, const BackupRestoreNodeParams& p) {
  if (p.InPlace || !p.Path.empty() || !p.Target.empty())
    return base::Fail(opreg::Fail("invalid_parameter", "databases",
                                  "--databases loads the snapshot's database dumps into the running engine; it cannot "
                                  "be combined with --path, --target or --in-place"));
  if (p.Databases == "account:")
    return base::Fail(opreg::Fail("invalid_parameter", "databases", "name the account: --databases account:<name>"));
  auto g = gate();
  if (!g) return base::Fail(g.error());
  auto snap = resolveSnapshot(p.Snapshot, {"node"}, g->Backup);
  if (!snap) return base::Fail(snap.error());
  const std::string shortID = snap->Short();
  const std::string staging = paths::At(kRestoreDir) + "/" + shortID + "-databases";
  if (base::Error err = base::MkdirAll(staging, 0700)) return base::Fail(err);
  if (::chmod(staging.c_str(), 0700) != 0) return base::Fail(base::PathError("chmod", staging, errno));
  // One restore of the snapshot's dumps at a time, as their staging is one.
  auto alone = base::AcquireWithin(
      staging + "/.lock", std::chrono::duration_cast<std::chrono::milliseconds>(lifecycle::kNodeLockWait.Chrono()));
  if (!alone) return base::Fail(alone.error());
  if (!*alone)
    return base::Fail(opreg::Fail("node_busy", "databases",
                                  base::Sprintf("another restore of the databases of snapshot %s is running", shortID)));
  // A first turn under the node lock before anything is loaded: with the
  // node held, the restore ends node_busy as a locked mutation would; each
  // later turn comes after work already done.
  if (auto first = lifecycle::nodeLockFor(ctx, "backup.restore.node", lifecycle::firstTurnWait(ctx)); !first)
    return base::Fail(first.error());
  const std::string dumps = paths::At(kNodeDumpDir) + "/" + kDatabaseDumps;
  ctx.Logf("restoring the database dumps of snapshot %s into %s", shortID, staging);
  if (base::Error err = restic(g->Backup, {"restore", snap->ID, "--target", staging, "--include", dumps}).err)
    return base::Fail(err);
  auto selected = selectDumps(staging + dumps, p.Databases, shortID);
  if (!selected) return base::Fail(selected.error());
  const std::string engine = state::DBEngine(g->Node);
  BackupRunResult r{.Action = "node restore", .SnapshotID = shortID, .Target = staging};
  std::vector<std::string> loaded, failed;
  for (const auto& [database, file] : *selected) {
    const std::string who = database == "mysql" ? std::string("the mysql schema") : databaseOf(database);
    ctx.Logf("loading %s", who);
    if (base::Error err = loadRestoredDatabase(ctx, database, file, engine, r.Warnings)) {
      failed.push_back(who);
      r.Warnings.push_back(base::Sprintf("%s was not restored: %s", who, textfmt::firstLine(err.Message())));
      ctx.Warnf("warning: %s", r.Warnings.back());
      continue;
    }
    loaded.push_back(database);
  }
  if (!failed.empty())
    return base::Fail(base::Errorf("%d of %d databases were not restored: %s", static_cast<int64_t>(failed.size()),
                                   static_cast<int64_t>(selected->size()), textfmt::Join(failed, ", ")));
  r.Notes.push_back("loaded back: " + textfmt::Join(loaded, ", "));
  ctx.Logf("restore complete: %d database(s) loaded from snapshot %s", static_cast<int64_t>(loaded.size()), shortID);
  return r;
}

}  // namespace kelvra::backup
