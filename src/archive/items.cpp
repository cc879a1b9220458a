/*
 * Lists what a backup archive holds for one account and what restoring each item would do to the
 * node as it stands. backupItems settles the account, has openItemArchive turn a named file or a
 * snapshot into a readable tar with its metadata, and builds the rows from both. Home entries come
 * from the tar's headers; databases, mailboxes, zones and the crontab come from the metadata, with
 * their sizes filled in afterwards by one shared pass over the tar. The state probes compare each
 * item with the live node, and role checks run last because they override the action. Snapshots
 * are fetched once into a cache directory that is pruned on each use.
 */
#include "archive/items.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "account/homefs.hpp"
#include "archive/extract.hpp"
#include "archive/gather.hpp"
#include "archive/restore.hpp"
#include "backup/node_backup.hpp"
#include "backup/repository.hpp"
#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "db/client.hpp"
#include "dbserver/sqlquote.hpp"
#include "homedoor/door.hpp"
#include "mailbox/maildb.hpp"
#include "opreg/failure.hpp"
#include "state/scope.hpp"
#include "sys/account.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "zone/zone_ops.hpp"

namespace kelvra::archive {

namespace {

// In seconds, measured against a file's modification time: at an age of exactly 86400
// pruneItemCache already removes it.
constexpr int64_t kCacheLifetime = 24 * 3600;

// Both fields come from the one answer, so Exists and Action cannot disagree.
itemState stateOf(bool exists) { return {exists, exists ? "overwritten" : "created"}; }

}  // namespace

// Hands out a reference to the one stored clock, so assigning through it changes the time
// pruneItemCache sees from then on.
std::function<base::Time()>& itemCacheClock() {
  static std::function<base::Time()> clock = [] { return base::Time::Now(); };
  return clock;
}

// Shown in the process's local time zone, so one instant reads differently on nodes set to
// different zones.
std::string minuteOf(base::Time t) { return t.Local().Format("2006-01-02 15:04"); }

// ---- paths inside the home ----------------------------------------------------------------

std::string itemRelPath(std::string_view text) {
  // Turns what the caller typed into a path relative to the home, with no slash at either end; ""
  // means the home itself. For example "/home/ann/docs/" loses its first ten characters, is rooted
  // again as "/docs/" and comes out as "docs".
  std::string s(text);
  std::replace(s.begin(), s.end(), '\\', '/');
  s = std::string(base::ascii::TrimSpace(s));
  if (s.starts_with("./")) s.erase(0, 2);
  if (s.empty() || s == "/" || s == ".") return "";
  if (s.starts_with("/home/")) {
    const size_t next = s.find('/', 6);
    if (next != std::string::npos) s.erase(0, next + 1);
  }
  s = base::CleanPath("/" + s);
  const size_t b = s.find_first_not_of('/');
  // Nothing but slashes left is the home again.
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of('/');
  return s.substr(b, e - b + 1);
}

// "docs/a.txt" gives "docs" and "a.txt" gives ".", which itemRelPath reads back as the home, so
// the hint in homeItems stays usable at the top level.
std::string relParent(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "." : rel.substr(0, slash);
}

// ---- measuring ----------------------------------------------------------------------------------

base::Result<std::vector<subtreeMeasure>> measureSubtrees(const std::string& tar,
                                                          const std::vector<std::string>& entries) {
  // One result per entry, in the order asked: out[i] belongs to entries[i], and an entry no header
  // matched keeps Found false. A scan that fails returns the error alone, with no partial figures.
  std::vector<std::string> clean;
  clean.reserve(entries.size());
  for (const std::string& e : entries) clean.push_back(base::CleanPath(e));
  // Entries by name, so each header is looked up once per ancestor of its
  // name rather than once per entry asked for.
  std::multimap<std::string, size_t> wanted;
  // A multimap because the same entry may be asked for twice; each index then gets its own full
  // count.
  for (size_t i = 0; i < clean.size(); ++i) wanted.emplace(clean[i], i);
  std::vector<subtreeMeasure> out(entries.size());
  base::Error err = scanArchive(tar, [&](const archiveHeader& h) -> base::Error {
    std::string_view prefix = h.Name;
    // Walks from the header's own name up through its parents. A 10-byte file "home/docs/a.txt" is
    // looked up as itself, then as "home/docs", then as "home", and adds one file and 10 bytes to
    // each of these that was asked for.
    for (bool own = true;; own = false) {
      auto [lo, hi] = wanted.equal_range(std::string(prefix));
      for (auto it = lo; it != hi; ++it) {
        subtreeMeasure& m = out[it->second];
        m.Found = true;
        // Mode and time are taken only from the entry's own header. A match further up proves just
        // that the entry is a directory, which also finds directories the tar has no header for.
        if (own) {
          m.Dir = m.Dir || h.Dir;
          m.Mode = h.Mode;
          m.ModTime = h.ModTime;
        } else {
          m.Dir = true;
        }
        // Directories and other non-regular entries add nothing, while a regular file asked for by
        // its own name counts itself.
        if (h.Regular) {
          m.Files++;
          m.Bytes += h.Size;
        }
      }
      const size_t slash = prefix.rfind('/');
      if (slash == std::string_view::npos) break;
      prefix = prefix.substr(0, slash);
    }
    return {};
  });
  if (err) return base::Fail(err);
  return out;
}

base::Result<subtreeMeasure> measureSubtree(const std::string& tar, std::string_view entry) {
  auto m = measureSubtrees(tar, {std::string(entry)});
  if (!m) return base::Fail(m.error());
  // There is an element to take even when nothing matched, since measureSubtrees returns one per
  // entry asked for.
  return m->front();
}

// Folds every header below dir into its first path component: under "home", a 10-byte
// "home/docs/a.txt" adds one file and 10 bytes to the child "docs". The result is empty for an
// empty directory, a plain file and a missing name alike; homeItems tells the missing one apart.
base::Result<std::vector<archiveChild>> childrenOf(const std::string& tar, std::string_view dir) {
  const std::string base = base::CleanPath(dir);
  std::map<std::string, archiveChild> kids;
  base::Error err = scanArchive(tar, [&](const archiveHeader& h) -> base::Error {
    // The slash test keeps "home2/x" out of "home". The length test comes first, so the index
    // stays within the name and the directory's own header is passed over.
    if (h.Name.size() <= base.size() + 1 || !h.Name.starts_with(base) || h.Name[base.size()] != '/') return {};
    const std::string rest = h.Name.substr(base.size() + 1);
    const size_t slash = rest.find('/');
    const std::string first = rest.substr(0, slash);
    archiveChild& c = kids[first];
    c.Name = first;
    if (slash != std::string::npos) {
      c.Dir = true;
    } else {
      // Headers may come in any order, so a child already known as a directory from a deeper entry
      // stays one.
      c.Dir = c.Dir || h.Dir;
      c.Mode = h.Mode;
      c.ModTime = h.ModTime;
    }
    if (h.Regular) {
      c.Files++;
      c.Bytes += h.Size;
    }
    return {};
  });
  if (err) return base::Fail(err);
  std::vector<archiveChild> out;
  out.reserve(kids.size());
  for (auto& [name, c] : kids) out.push_back(std::move(c));
  // The map yields the children by name and a stable sort keeps that order within each group:
  // "a.txt", "docs", "z.txt" becomes "docs", "a.txt", "z.txt".
  std::stable_sort(out.begin(), out.end(), [](const archiveChild& a, const archiveChild& b) { return a.Dir && !b.Dir; });
  return out;
}

// ---- the snapshot cache ---------------------------------------------------------------------------

void pruneItemCache(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  // Pruning is best effort: a directory that cannot be opened is left as it is, and the caller is
  // not told.
  if (!d) return;
  const int64_t now = itemCacheClock()().Unix();
  while (dirent* e = ::readdir(d)) {
    struct stat st{};
    // Links are not followed, so a link is judged by its own time and only the link is removed.
    // Skipping directories also passes over "." and "..".
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    // Age counts from the last write, so reusing a copy does not extend its life. Partial files
    // left by an interrupted fetch go the same way.
    if (now - st.st_mtime >= kCacheLifetime) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// Returns the path of a whole local copy of the snapshot, fetching it when the cache has none. The
// snapshot must carry at least one path, since the first is what gets dumped; openItemArchive
// checks this beforehand.
base::Result<std::string> cachedSnapshotTar(opreg::Ctx& ctx, const std::string& account, const state::BackupConfig& b,
                                            const backup::resticSnapshot& snap) {
  const std::string dir = paths::At(kItemCacheDir);
  if (base::Error err = base::MkdirAll(dir, 0700)) return base::Fail(err);
  // Pruned before the lookup, so that a copy past its lifetime is fetched anew rather than reused.
  pruneItemCache(dir);
  const std::string file = dir + "/" + base::Sprintf("%s-%s.tar", account, snap.Short());
  struct stat st{};
  // Only a non-empty regular file counts as a hit; lstat keeps a link under that name from passing
  // for one.
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    ctx.Logf("using the copy of snapshot %s fetched earlier (%s)", snap.Short(), file);
    return file;
  }
  // A temporary file of this fetch's own: two fetches of one snapshot at
  // once never write into the same file, and the cache name only ever
  // names a whole archive.
  std::string part = file + ".part-XXXXXX";
  // mkostemp writes the chosen letters over the X's in part, so the rename and unlink below name
  // the file really created.
  const int fd = ::mkostemp(part.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", file + ".part", errno));
  ctx.Logf("fetching snapshot %s (%s) from the repository", snap.Short(), minuteOf(snap.Time));
  base::Error err = backup::resticStream(b, fd, {"dump", snap.ID, snap.Paths.front()});
  // A write error may only surface at close, so this comes before the rename; an earlier error
  // from the stream is kept in preference.
  if (::close(fd) != 0 && !err) err = base::PathError("close", part, errno);
  // Both names are in one directory, so the rename swaps the finished file in at one stroke. When
  // two fetches overlap, the later rename simply replaces the earlier copy.
  if (!err && ::rename(part.c_str(), file.c_str()) != 0) err = base::PathError("rename", part, errno);
  if (err) {
    ::unlink(part.c_str());
    return base::Fail(err);
  }
  return file;
}

// ---- opening an archive --------------------------------------------------------------------------

base::Result<itemArchive> openItemArchive(opreg::Ctx& ctx, const state::Account& account, const std::string& from,
                                          const std::string& file) {
  // Whichever way the archive is reached, the caller gets a path to read, a name to show and the
  // checked metadata. For a named file, held owns the open descriptor behind Path, so Path works
  // only while a copy of this itemArchive is alive, and only inside this process.
  itemArchive a;
  if (!file.empty()) {
    a.Shown = a.Source = file;
    if (!state::ActorUser(ctx.Actor).empty()) {
      // An account user's file is read by root: only one of its own regular
      // files inside its home, held open from the check to the last read.
      auto ids = sys::userIDs(account.Username);
      if (!ids) return base::Fail(ids.error());
      auto f = account::openOwnedFile(paths::At("/home/" + account.Username), ids->uid, file);
      if (!f) {
        // A file that is not the user's own is told apart from one that could not be opened, so
        // the two get different error codes.
        if (base::Is(f.error(), account::ErrNotOwnedFile()))
          return base::Fail(opreg::Fail("forbidden", "file",
                                        base::Sprintf("%s is not a file of yours inside your home directory", file)));
        return base::Fail(opreg::Fail("not_found", "file", f.error().Message()));
      }
      // The deleter closes the descriptor when the last copy of the archive goes, so copies can
      // share it without closing it twice.
      a.held = std::shared_ptr<int>(new int(f->fd), [](int* fd) {
        ::close(*fd);
        delete fd;
      });
      // This names the open file rather than its place on disk: swapping or renaming the original
      // afterwards does not change what is read. Each open of it starts at the beginning, which
      // the repeated scans rely on.
      a.Path = "/proc/self/fd/" + std::to_string(f->fd);
    } else {
      auto fd = holdNamedArchive(file);
      if (!fd) return base::Fail(fd.error());
      a.held = std::shared_ptr<int>(new int(*fd), [](int* held) {
        ::close(*held);
        delete held;
      });
      a.Path = "/proc/self/fd/" + std::to_string(*fd);
    }
  } else {
    auto gate = backup::requireBackup();
    if (!gate) return base::Fail(gate.error());
    std::string want(base::ascii::TrimSpace(from));
    // "latest" and an empty text are the same request.
    if (want == "latest") want.clear();
    auto snap = backup::resolveSnapshot(want, {"account:" + account.Username}, gate->Backup);
    if (!snap) return base::Fail(snap.error());
    if (snap->Paths.empty())
      return base::Fail(
          opreg::Fail("invalid_archive", "snapshot", base::Sprintf("snapshot %s carries no path", snap->Short())));
    auto copy = cachedSnapshotTar(ctx, account.Username, gate->Backup, *snap);
    if (!copy) return base::Fail(copy.error());
    a.Path = a.Shown = *copy;
    a.Snapshot = snap->Short();
    a.Source = base::Sprintf("snapshot %s (%s)", a.Snapshot, minuteOf(snap->Time));
  }
  auto meta = readArchiveMeta(a.Path, a.Shown);
  if (!meta) return base::Fail(opreg::Fail("invalid_archive", "file", meta.error().Message()));
  // Checked for files and snapshots alike, before any content is listed. Case is ignored, so "Ann"
  // matches "ann".
  if (!base::ascii::EqualFold(meta->Account.Username, account.Username))
    return base::Fail(opreg::Fail("account_mismatch", "account",
                                  base::Sprintf("this archive holds account %q, not %q", meta->Account.Username,
                                                account.Username)));
  a.Meta = std::move(*meta);
  return a;
}

// ---- state probes -----------------------------------------------------------------------------------

itemState databaseState(const std::string& name) {
  // A query that fails reads the same as no such database, giving "created". On a node without the
  // role, backupItems replaces that action afterwards.
  auto out = db::mysqlQuery("SELECT schema_name FROM information_schema.schemata WHERE schema_name=" +
                            dbserver::sqlStr(name) + ";");
  return stateOf(out && !base::ascii::TrimSpace(*out).empty());
}

itemState mailboxState(const std::string& address) {
  auto rows = mailbox::mailRows("SELECT email FROM mailboxes WHERE email=" + mailbox::mailStr(address) + ";");
  return stateOf(rows && !rows->empty());
}

itemState zoneState(opreg::Ctx& ctx, const std::string& zone) {
  // Any error from the lookup, not just a missing zone, counts as absent.
  return stateOf(zone::dnsZoneShow(ctx, {.Domain = zone}).has_value());
}

itemState cronState(const std::string& user) {
  auto out = runCapture("crontab", {"-u", user, "-l"});
  // A crontab of nothing but white space counts as none, as does a failed command.
  return stateOf(out && !base::ascii::TrimSpace(*out).empty());
}

itemState pathState(const std::string& path) {
  // A path in a home is judged through the home's door, as the restore
  // reaches it: a link or a file on the way is the account's own entry
  // standing there, whatever it points at, so the answer tells nothing of
  // a place the account cannot see.
  const std::string clean = base::CleanPath(path);
  if (clean.starts_with("/home/")) {
    // "/home/ann/docs/a.txt" leaves "ann/docs/a.txt", so the door of /home/ann is asked for
    // "docs/a.txt". A home with nothing after it has no slash here and takes the plain lstat
    // below.
    const std::string rest = clean.substr(6);
    const size_t slash = rest.find('/');
    if (slash != std::string::npos && slash > 0) {
      auto st = homedoor::LstatIn(paths::At("/home/" + rest.substr(0, slash)), rest.substr(slash + 1));
      // A refusal by the door means something stands in the way, so it counts as existing; other
      // errors count as absent.
      return stateOf(st || base::Is(st.error(), homedoor::ErrRefused()));
    }
  }
  struct stat st{};
  return stateOf(::lstat(paths::At(path).c_str(), &st) == 0);
}

// ---- listing ------------------------------------------------------------------------------------------

base::Result<std::vector<BackupItem>> homeItems(const state::Account& account, const itemArchive& a,
                                                const std::string& rel, const std::string& kind) {
  // Expects rel in the form itemRelPath returns, with "" for the top of the home.
  const std::string dir = rel.empty() ? "home" : "home/" + rel;
  auto kids = childrenOf(a.Path, dir);
  if (!kids) return base::Fail(kids.error());
  // No children may mean an empty directory, a plain file or a name the backup lacks, and only a
  // second scan can tell. Just the last is an error; the others give an empty list, as does a scan
  // that fails here.
  if (kids->empty() && !rel.empty()) {
    auto m = measureSubtree(a.Path, dir);
    if (m && !m->Found)
      return base::Fail(opreg::Fail("not_found", "path",
                                    base::Sprintf("%s is not in this backup (kelvctl backup items %s --path %s)", rel,
                                                  account.Username, relParent(rel))));
  }
  std::vector<BackupItem> out;
  for (const archiveChild& c : *kids) {
    BackupItem it;
    it.Kind = c.Dir ? "dir" : "file";
    if (!kind.empty() && kind != it.Kind) continue;
    // For rel "docs" and child "a.txt", Name is "docs/a.txt", Path is "home/docs/a.txt" inside the
    // tar, and Target is "/home/ann/docs/a.txt" on the node.
    it.Name = rel.empty() ? c.Name : rel + "/" + c.Name;
    it.Path = dir + "/" + c.Name;
    it.Target = "/home/" + account.Username + "/" + it.Name;
    it.Bytes = c.Bytes;
    it.Files = c.Files;
    it.Mode = base::Sprintf("%04o", static_cast<int64_t>(c.Mode));
    // A time of 0 stands for none known and leaves the field blank rather than showing 1970.
    if (c.ModTime != 0) it.Modified = minuteOf(base::Time::Unix(c.ModTime));
    if (c.Dir) it.Detail = base::Sprintf("%d file(s)", c.Files);
    const itemState s = pathState(it.Target);
    it.ExistsNow = s.Exists;
    it.Action = s.Action;
    out.push_back(std::move(it));
  }
  return out;
}

base::Result<BackupItemList> backupItems(opreg::Ctx& ctx, const BackupItemsParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  // From here on only the account the scope returns is used, never the name as typed in the
  // parameters.
  auto scope = state::scopeAccount(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  const state::Account& account = scope->Account;
  auto a = openItemArchive(ctx, account, p.From, p.File);
  if (!a) return base::Fail(a.error());
  BackupItemList r{.Account = account.Username,
                   .Source = a->Source,
                   .SnapshotID = a->Snapshot,
                   .Archive = a->Shown,
                   .CreatedAt = a->Meta.CreatedAt,
                   .Path = itemRelPath(p.Path)};
  // Tests the text as given, not the cleaned path: "/" cleans to "" but still asks for the home
  // alone, without databases, mailboxes and the rest.
  if (!p.Path.empty()) {
    auto items = homeItems(account, *a, r.Path, p.Kind);
    if (!items) return base::Fail(items.error());
    r.Items = std::move(*items);
    return r;
  }
  auto wants = [&](std::string_view k) { return p.Kind.empty() || p.Kind == k; };
  if (wants("file") || wants("dir")) {
    auto items = homeItems(account, *a, "", p.Kind);
    if (!items) return base::Fail(items.error());
    r.Items = std::move(*items);
  }
  const AccountMeta& m = a->Meta;
  // Every entry a size is shown for, measured together in one more pass:
  // (item index, entry) pairs.
  std::vector<std::pair<size_t, std::string>> measure;
  // An item that can only be restored on a node with this role, held by its position in the list.
  struct roleNeed {
    size_t index;
    const char* role;
  };
  std::vector<roleNeed> needs;
  // The positions are taken before the push, so size() is the index the new item will get. Indexes
  // are kept instead of pointers because the vector may move its items as it grows.
  auto add = [&](BackupItem it, const char* role, const std::string& entry) {
    if (!entry.empty()) measure.emplace_back(r.Items.size(), entry);
    if (role) needs.push_back({r.Items.size(), role});
    r.Items.push_back(std::move(it));
  };
  if (wants("database"))
    for (const AccountMetaDatabase& d : m.Databases) {
      const itemState s = databaseState(d.Name);
      add({.Kind = "database", .Name = d.Name, .Path = d.Dump, .Target = "the database server on this node",
           .TargetMsg = opreg::Message{.Key = "backup.item.target.dbServer", .Text = "the database server on this node"},
           .ExistsNow = s.Exists, .Action = s.Action,
           .Detail = base::Sprintf("%d database user(s)", static_cast<int64_t>(d.Users.size()))},
          "db", d.Dump);
    }
  if (wants("mailbox"))
    for (const AccountMetaMailbox& mb : m.Mailboxes) {
      const itemState s = mailboxState(mb.Address);
      add({.Kind = "mailbox", .Name = mb.Address, .Path = mb.Maildir,
           .Target = "/home/" + account.Username + "/imap/" + mb.Domain + "/" + mb.LocalPart, .ExistsNow = s.Exists,
           .Action = s.Action,
           .Detail = mb.Maildir.empty() ? "no maildir in this backup — the mailbox row only" : ""},
          "mail", mb.Maildir);
    }
  if (wants("zone"))
    for (const AccountMetaDomain& d : m.Domains) {
      // Such a domain has no zone of its own to restore, so it is listed as skipped without a
      // probe, a size or a role; a null role also keeps the last loop from changing that action.
      if (!d.ZoneInParent.empty()) {
        add({.Kind = "zone", .Name = d.Name, .Action = "skipped",
             .Detail = "records live in the zone " + d.ZoneInParent},
            nullptr, "");
        continue;
      }
      // A domain with neither a parent zone nor a zone file gets no row.
      if (d.ZoneFile.empty()) continue;
      const itemState s = zoneState(ctx, d.Name);
      const std::string target = "the DNS provider serving " + d.Name;
      add({.Kind = "zone", .Name = d.Name, .Path = d.ZoneFile, .Target = target,
           .TargetMsg = opreg::Message{.Key = "backup.item.target.dnsProvider", .Args = {{"domain", d.Name}},
                                       .Text = target},
           .ExistsNow = s.Exists, .Action = s.Action},
          "dns", d.ZoneFile);
    }
  if (wants("cron") && !m.Cron.empty()) {
    const itemState s = cronState(account.Username);
    const std::string target = "the crontab of " + account.Username;
    add({.Kind = "cron", .Name = account.Username, .Path = m.Cron, .Target = target,
         .TargetMsg = opreg::Message{.Key = "backup.item.target.crontabOf", .Args = {{"user", account.Username}},
                                     .Text = target},
         .ExistsNow = s.Exists, .Action = s.Action},
        nullptr, m.Cron);
  }
  if (!measure.empty()) {
    std::vector<std::string> entries;
    for (const auto& [i, e] : measure) entries.push_back(e);
    // A measuring error leaves the sizes at 0.
    if (auto sizes = measureSubtrees(a->Path, entries))
      for (size_t k = 0; k < measure.size(); ++k) {
        // measure, entries and sizes run in step, so position k is the same item in all three.
        BackupItem& it = r.Items[measure[k].first];
        const subtreeMeasure& sm = (*sizes)[k];
        it.Bytes = sm.Bytes;
        // The count is only known now, so the detail is replaced here. A mailbox without a maildir
        // was never queued for measuring and keeps its own text.
        if (it.Kind == "mailbox") {
          it.Files = sm.Files;
          it.Detail = base::Sprintf("%d file(s), password hash preserved", sm.Files);
        }
      }
  }
  // Runs after the measuring so that the reason is added to the final detail, as in "2 file(s),
  // password hash preserved; this node has no mail role". ExistsNow keeps what the probe said.
  for (const roleNeed& n : needs) {
    if (scope->Node.HasRole(n.role)) continue;
    BackupItem& it = r.Items[n.index];
    it.Action = "unavailable";
    it.Detail = it.Detail.empty() ? base::Sprintf("this node has no %s role", n.role)
                                  : base::Sprintf("%s; this node has no %s role", it.Detail, n.role);
  }
  return r;
}

std::string BackupItemList::Text() const {
  std::string out = base::Sprintf("%s in %s\n", Account, Source);
  if (!CreatedAt.empty()) out += base::Sprintf("taken         %s\n", CreatedAt);
  if (!Path.empty()) out += base::Sprintf("directory     %s\n", Path);
  if (Items.empty()) {
    out += "\nnothing of that kind in this backup\n";
  } else {
    out += "\n" + base::Sprintf("%-9s %-40s %10s %-12s %s", "KIND", "ITEM", "SIZE", "RESTORE IS", "DETAIL") + "\n";
    for (const BackupItem& it : Items) {
      // A size of 0 is printed only for a file, where it can be a true size; for other kinds it
      // may just mean not measured, so the column stays blank.
      const std::string size = it.Bytes > 0 || it.Kind == "file" ? textfmt::humanBytes(it.Bytes) : "";
      out += base::Sprintf("%-9s %-40s %10s %-12s %s", it.Kind, it.Name, size, it.Action, it.Detail) + "\n";
    }
    out += base::Sprintf("\nkelvctl backup restore item %s --kind <kind> --name <item> --dry-run", Account);
  }
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

}  // namespace kelvra::archive
