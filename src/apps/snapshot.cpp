/*
 * Takes and puts back restore points of an installation: its files through directory descriptors,
 * its database through a gzipped dump. Taking one makes a fresh directory, copies the covered
 * paths, adds the dump, saves the record last and then prunes. Restoring first counts what the
 * restore point holds, then builds each path beside the live one and swaps the two, and only after
 * all paths are done imports the dump. Excluded paths are left out of the copies and carried over
 * from the live tree on a restore. The account's tree is entered through openInstallParent and
 * openBeneath, which the copying, moving and counting helpers build on.
 */
#include "apps/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "account/homefs.hpp"
#include "appengine/copy.hpp"
#include "appengine/tools.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "db/client.hpp"
#include "db/stream.hpp"
#include "dbserver/dbdump.hpp"
#include "homedoor/door.hpp"
#include "opreg/failure.hpp"
#include "sys/account.hpp"
#include "sys/randhex.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "wp/registry.hpp"

namespace kelvra::apps {

namespace {

// O_NOFOLLOW guards only the last component of a path, which is why openBeneath opens one
// component at a time with these flags.
constexpr int kDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

using Fd = appengine::AppFd;

std::string clean(const std::string& p) { return appengine::appCleanPath(p); }

// "a/b/c" gives "a/b" and a bare "c" gives the empty string, which openBeneath takes as the
// starting directory itself.
std::string dirPart(const std::string& p) {
  const size_t s = p.rfind('/');
  return s == std::string::npos ? "" : p.substr(0, s);
}
std::string basePart(const std::string& p) {
  const size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// The installation directory's parent, opened from the account's home
// through real directories only, and the directory's name in it.
struct InstallParent {
  Fd fd;
  std::string name;
};
// For account "shop" and "/home/shop/sites/blog", the descriptor is of /home/shop/sites and the
// name is "blog". The prefix test includes the slash, so neither the home itself nor
// "/home/shop2/x" passes, and it runs on the cleaned path.
base::Result<InstallParent> openInstallParent(const state::Account& acc, const std::string& installDir) {
  const std::string home = "/home/" + acc.Username;
  const std::string dir = clean(installDir);
  if (acc.Username.empty() || !dir.starts_with(home + "/"))
    return base::Fail(base::Errorf("%s is not inside the home of account %s", dir, acc.Username));
  const std::string rel = dir.substr(home.size() + 1);
  auto fd = account::openDirStrict(paths::At(home), dirPart(rel), false, 0);
  if (!fd) return base::Fail(fd.error());
  InstallParent out;
  out.fd = Fd(*fd);
  out.name = basePart(rel);
  return out;
}

// Opens rel below dir through plain directories (a link on the way fails);
// with `create`, missing ones are made like the matching directory below
// `like` (its mode and owner) when given, else 0700.
base::Result<int> openBeneath(int dir, const std::string& rel, bool create, int like = -1) {
  // The walk closes each directory as it leaves it, so it starts from a duplicate and the caller's
  // descriptor stays open. For an empty path or "." that duplicate is the result. The caller owns
  // whatever is returned.
  int cur = ::fcntl(dir, F_DUPFD_CLOEXEC, 3);
  int model = like >= 0 ? ::fcntl(like, F_DUPFD_CLOEXEC, 3) : -1;
  if (cur < 0) return base::Fail(base::Errno(errno));
  const std::string c = clean(rel);
  size_t at = 0;
  while (c != "." && !c.empty() && at <= c.size()) {
    size_t slash = c.find('/', at);
    if (slash == std::string::npos) slash = c.size();
    const std::string part = c.substr(at, slash - at);
    at = slash + 1;
    if (part.empty()) continue;
    struct stat ms {};
    int nextModel = -1;
    // The model descends in step with the walk. Once a component is missing there, nextModel stays
    // -1 and the directories made further down get 0700.
    if (model >= 0) {
      nextModel = ::openat(model, part.c_str(), kDirOpen);
      if (nextModel >= 0) (void)::fstat(nextModel, &ms);
    }
    // An existing directory makes mkdirat fail, so its mode and owner are left alone; the open
    // below decides whether it is usable. A new one gets its mode again by fchmod because the
    // umask may have cut the bits given to mkdirat.
    if (create && ::mkdirat(cur, part.c_str(), nextModel >= 0 ? (ms.st_mode & 0777) : 0700) == 0 && nextModel >= 0) {
      const int made = ::openat(cur, part.c_str(), kDirOpen);
      if (made >= 0) {
        (void)::fchmod(made, ms.st_mode & 0777);
        (void)::fchown(made, ms.st_uid, ms.st_gid);
        ::close(made);
      }
    }
    const int next = ::openat(cur, part.c_str(), kDirOpen);
    // Saved before the closes, which may overwrite errno.
    const int e = errno;
    ::close(cur);
    if (model >= 0) ::close(model);
    model = nextModel;
    if (next < 0) {
      if (model >= 0) ::close(model);
      return base::Fail(base::PathError("open", c.substr(0, slash), e));
    }
    cur = next;
  }
  if (model >= 0) ::close(model);
  return cur;
}

// The entry itself is looked at, so a dangling link counts as existing. Any failure of the lookup
// reads as absent.
bool existsAt(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The result is dropped because the caller is already returning the error that made the removal
// necessary.
void removeRoot(const std::string& root) { (void)appengine::appRemovePath(root); }

// The excluded paths inside the covered path p, relative to p.
std::vector<std::string> excludedInside(const std::string& p, const std::vector<std::string>& excluded) {
  // With p "content", the excluded "content/cache" becomes "cache", while "content-old" is passed
  // over because the prefix must end in a slash. An excluded path equal to p is passed over too.
  // With p "." each excluded path is taken as it stands.
  std::vector<std::string> inside;
  const std::string cp = clean(p);
  for (const std::string& x : excluded) {
    const std::string e = clean(x);
    std::string sub;
    if (cp == ".")
      sub = e;
    else if (e.starts_with(cp + "/"))
      sub = e.substr(cp.size() + 1);
    else
      continue;
    // Names that would lead out of the covered path, or mean the whole of it, are not moved.
    if (sub.empty() || sub == "." || sub == ".." || sub.starts_with("../")) continue;
    inside.push_back(sub);
  }
  return inside;
}

// Moves each entry `sub` of the tree `from` in parent that exists there to
// the same place in the tree `to` (its missing directories made like those
// of `from`), by renames on one filesystem; `moved` lists those moved, in
// order. The first failure stops it.
base::Error moveEntries(int parent, const std::string& from, const std::string& to, const std::vector<std::string>& subs,
                        std::vector<std::string>& moved) {
  for (const std::string& sub : subs) {
    // Both trees are opened anew for each entry, and the missing directories in the target take
    // their mode and owner from fromRoot.
    auto fromTop = openBeneath(parent, from, false);
    if (!fromTop) return fromTop.error();
    Fd fromRoot(*fromTop);
    auto fromAt = openBeneath(fromRoot.get(), dirPart(sub), false);
    if (!fromAt) continue;  // not there: nothing to carry
    Fd fromDir(*fromAt);
    const std::string last = basePart(sub);
    if (!existsAt(fromDir.get(), last)) continue;
    auto toTop = openBeneath(parent, to, false);
    if (!toTop) return toTop.error();
    Fd toRoot(*toTop);
    auto toAt = openBeneath(toRoot.get(), dirPart(sub), true, fromRoot.get());
    if (!toAt) return toAt.error();
    Fd toDir(*toAt);
    // Whatever already has this name in the target goes first, since a rename cannot replace a
    // directory that has content.
    if (base::Error err = appengine::appRemoveAt(toDir.get(), last)) return err;
    if (::renameat(fromDir.get(), last.c_str(), toDir.get(), last.c_str()) != 0)
      return base::PathError("rename", sub, errno);
    // Recorded only after the rename succeeded, so moveBack touches exactly the entries that
    // changed places.
    moved.push_back(sub);
  }
  return {};
}

// Moves back what moveEntries moved, newest first.
void moveBack(int parent, const std::string& from, const std::string& to, std::vector<std::string> moved) {
  // The list is a copy, so the caller's order is kept. With from and to exchanged, the same
  // routine does the way back, and its error is dropped because the caller already has one to
  // report.
  std::reverse(moved.begin(), moved.end());
  std::vector<std::string> ignored;
  (void)moveEntries(parent, to, from, moved, ignored);
}

// The regular files and links below each covered path's copy in files/ (as
// a take counts them), or not_found for a path the restore point holds no
// copy of.
base::Result<int64_t> savedFiles(int rootFd, const std::string& root, std::string_view id,
                                 const std::vector<std::string>& paths, const std::set<std::string>& skip) {
  // One total over all paths, compared by appPutFilesBack with the number recorded when the
  // restore point was taken.
  int64_t files = 0;
  for (const std::string& p : paths) {
    const std::string saved = clean("files/" + p);
    auto sp = openBeneath(rootFd, dirPart(saved), false);
    // A parent that could not be opened becomes -1 and is reported like a missing copy, as
    // not_found.
    Fd dir(sp ? *sp : -1);
    if (dir.get() < 0 || !existsAt(dir.get(), basePart(saved)))
      return base::Fail(
          opreg::Fail("not_found", "snapshot", base::Sprintf("restore point %s has no copy of %s", id, p)));
    const std::string name = clean(root + "/" + saved);
    base::Error err = homedoor::WalkAt(dir.get(), basePart(saved), name,
                                       {.visit = [&](const homedoor::Entry& e) -> base::Result<bool> {
                                          // Links count as files, without being followed;
                                          // directories are not counted themselves.
                                          if (S_ISREG(e.st.st_mode) || S_ISLNK(e.st.st_mode)) files++;
                                          return S_ISDIR(e.st.st_mode);
                                        },
                                        .skip = [&](std::string_view rel) {
                                          // The walk hands over names relative to the tree, while
                                          // the skip set holds full cleaned names, so the full
                                          // name is rebuilt before the lookup.
                                          return skip.contains(clean(name + "/" + std::string(rel)));
                                        }});
    if (err) return base::Fail(err);
  }
  return files;
}

}  // namespace

// An error leaves the paths copied so far below root; appTakeSnapshot then removes the whole
// directory.
base::Result<appSavedFiles> appSaveFiles(const state::Account& acc, const std::string& dir, const std::string& root,
                                         const std::vector<std::string>& paths,
                                         const std::vector<std::string>& excluded) {
  appSavedFiles out;
  auto parent = openInstallParent(acc, dir);
  if (!parent) return base::Fail(parent.error());
  // Weighed through the same descriptors and by the same walk as the copy.
  auto mode = appengine::appCopyModeFor(parent->fd.get(), parent->name, clean(dir), base::DirOf(root));
  if (!mode) return base::Fail(mode.error());
  out.mode = mode->mode;
  Fd rootFd(::open(root.c_str(), kDirOpen));
  if (rootFd.get() < 0) return base::Fail(base::PathError("open", root, errno));
  std::set<std::string> skip;
  // Full names below the installation directory, in the same form as the source name given to
  // appCopyTreeAt, so that the two can match.
  for (const std::string& x : excluded) skip.insert(clean(dir + "/" + x));
  for (const std::string& p : paths) {
    appengine::CopyResult c = appengine::appCopyTreeAt(parent->fd.get(), clean(parent->name + "/" + p), rootFd.get(),
                                                       clean("files/" + p), skip, clean(dir + "/" + p), mode->clone);
    if (c.err) return base::Fail(c.err);
    // Summed over the paths; the file count becomes the number a later restore checks against.
    out.files += c.files;
    out.bytes += c.bytes;
  }
  return out;
}

// Paths are restored one after another, each with its own swap. When a later one fails, those
// already done stay restored.
base::Error appPutFilesBack(const state::Account& acc, const std::string& dir, const std::string& root,
                            std::string_view id, const std::vector<std::string>& paths,
                            const std::vector<std::string>& excluded, int64_t files,
                            const std::function<void(const std::string&)>& restored) {
  // A restore point of the database alone has no files/ to check.
  if (paths.empty()) return {};
  Fd rootFd(::open(root.c_str(), kDirOpen));
  if (rootFd.get() < 0) return base::PathError("open", root, errno);
  std::set<std::string> skip;
  for (const std::string& x : excluded) skip.insert(clean(root + "/files/" + x));
  // Nothing live is touched on the strength of a restore point that holds
  // less than it recorded.
  auto held = savedFiles(rootFd.get(), root, id, paths, skip);
  if (!held) return held.error();
  // Only fewer files is refused: with 10 recorded, 9 stops the restore and 11 lets it go on. A
  // negative number switches the comparison off, though each path must still have its copy.
  if (files >= 0 && *held < files)
    return base::Errorf("restore point %s is not whole: it recorded %d files and holds %d, so nothing was restored", id,
                        files, *held);
  auto parent = openInstallParent(acc, dir);
  if (!parent) return parent.error();
  // Restored links are the account's: her ids as the user database has
  // them, never whoever the home says it belongs to.
  appengine::AppOwner links;
  if (auto ids = sys::userIDs(acc.Username)) links = {ids->uid, ids->gid};
  for (const std::string& p : paths) {
    const std::string saved = clean("files/" + p);
    const std::string live = clean(parent->name + "/" + p);
    // The parent directories of the path may be gone from the live tree, so missing ones are made,
    // with mode 0700 as no model is given.
    auto lp = openBeneath(parent->fd.get(), dirPart(live), true);
    if (!lp) return lp.error();
    Fd liveParent(*lp);
    // For "public/content" the copy becomes "public/content.kelvra-restoring". Sharing one parent
    // directory is what lets a single rename put it in place.
    const std::string name = basePart(live), aside = name + ".kelvra-restoring";
    // A copy left under this name by an earlier run must not mix with the new one.
    if (base::Error err = appengine::appRemoveAt(liveParent.get(), aside)) return err;
    // The copy is made beside the live tree, which stays as it is until the
    // copy is whole: then the two change places in one rename.
    appengine::CopyResult c = appengine::appCopyTreeAt(rootFd.get(), saved, liveParent.get(), aside, skip,
                                                       clean(root + "/" + saved), false, links);
    // Only for failures before the swap. Afterwards the name in aside belongs to the old live
    // tree.
    auto undo = [&](base::Error err) {
      (void)appengine::appRemoveAt(liveParent.get(), aside);
      return base::Errorf("%v; %s was left as it was", err, dir + "/" + p);
    };
    if (c.err) return undo(c.err);
    // Decides three later steps: whether excluded content is carried over, which kind of rename is
    // used, and whether an old tree is left to remove.
    const bool had = existsAt(liveParent.get(), name);
    std::vector<std::string> moved;
    if (had) {
      // The excluded content of the live tree goes into the copy first.
      if (base::Error err = moveEntries(liveParent.get(), name, aside, excludedInside(p, excluded), moved)) {
        // This must come before undo: undo deletes the aside tree, and the excluded content moved
        // so far exists only there.
        moveBack(liveParent.get(), name, aside, moved);
        return undo(base::Errorf("carrying the excluded content over: %v", err));
      }
    }
    // RENAME_EXCHANGE needs both names to exist, and the path is never absent in between. Without
    // a live tree, RENAME_NOREPLACE fails if something has appeared under the name since the
    // check, instead of overwriting it.
    const int rc = had ? ::renameat2(liveParent.get(), aside.c_str(), liveParent.get(), name.c_str(), RENAME_EXCHANGE)
                       : ::renameat2(liveParent.get(), aside.c_str(), liveParent.get(), name.c_str(), RENAME_NOREPLACE);
    if (rc != 0) {
      base::Error err = base::PathError("rename", dir + "/" + p, errno);
      // Same order as above: the excluded content returns to the live tree before the copy is
      // deleted.
      moveBack(liveParent.get(), name, aside, moved);
      return undo(err);
    }
    // After the exchange, aside names the old live tree. An error here comes when the restored one
    // is already in place.
    if (had)
      if (base::Error err = appengine::appRemoveAt(liveParent.get(), aside)) return err;
    if (restored) restored(p);
  }
  return {};
}

// The time has a resolution of one second, so the random token keeps apart two restore points of
// one installation taken within the same second.
base::Result<std::string> appSnapshotID(std::string_view instance) {
  auto token = wp::wpRandomToken(6);
  if (!token) return base::Fail(token.error());
  return AppInstanceSlug(instance) + "-" + base::Time::Now().UTC().Format("20060102T150405Z") + "-" + *token;
}

base::Result<AppSnapshot> appTakeSnapshot(opreg::Ctx& ctx, appInstance& inst, const AppSnapshotSpec& spec,
                                          std::string_view reason, std::string_view note) {
  const AppRecord& rec = *inst.rec;
  auto id = appSnapshotID(rec.ID);
  if (!id) return base::Fail(id.error());
  const std::string root = appSnapshotsRoot() + "/" + *id;
  if (base::Error err = base::MkdirAll(appSnapshotsRoot(), 0700)) return base::Fail(err);
  // A plain mkdir fails when the directory exists. From here on root was made by this call, so the
  // fail helper below can delete it without touching another restore point.
  if (::mkdir(root.c_str(), 0700) != 0) return base::Fail(base::PathError("mkdir", root, errno));
  AppSnapshot s{.ID = *id, .Instance = rec.ID, .App = rec.App, .Account = rec.Account,
                .CreatedAt = base::Time::Now().UTC(), .Reason = std::string(reason), .Root = root,
                .Paths = spec.Paths, .Excluded = spec.Excluded, .Note = std::string(note)};
  auto fail = [&](base::Error err) -> base::Result<AppSnapshot> {
    removeRoot(root);
    return base::Fail(std::move(err));
  };
  if (!spec.Paths.empty()) {
    auto saved = appSaveFiles(inst.acc, inst.dir, root, spec.Paths, spec.Excluded);
    if (!saved) return fail(saved.error());
    // The dump's size is added to Bytes further down, while Files counts the covered paths only:
    // 1000 bytes of files and a dump of 200 give 1200.
    s.CopyMode = saved->mode;
    s.Files = saved->files;
    s.Bytes = saved->bytes;
  }
  if (spec.Database) {
    if (rec.Database.empty())
      return fail(opreg::Fail("no_database", "app",
                              base::Sprintf("%s has no database recorded, so a restore point cannot hold one; attach it "
                                            "again after `kelvctl app scan` or install it through the panel",
                                            rec.ID)));
    ctx.Logf("exporting %s into restore point %s", rec.Database, s.ID);
    if (base::Error err = appAddDump(
            root, [&](const std::string& file) { return appDumpDatabase(rec.Database, file); }, s.Database, s.Bytes))
      return fail(err);
  }
  // The record is written last, once files and dump are complete, so a failure before it leaves no
  // record of a partial restore point.
  if (base::Error err = SaveAppSnapshot(s)) return fail(err);
  ctx.Logf("restore point %s: %d files, %s, %s", s.ID, s.Files, textfmt::humanBytes(s.Bytes), s.CopyMode);
  // Runs after the save, so the new restore point counts among those kept.
  appPruneSnapshots(ctx, rec.ID);
  return s;
}

base::Error appRestoreSnapshot(opreg::Ctx& ctx, appInstance& inst, const AppSnapshot& snap, bool database) {
  const AppRecord& rec = *inst.rec;
  // The id becomes part of a path below, so it is checked before any use.
  if (!appSafeID(snap.ID)) return base::Errorf("%q is not a restore point id", snap.ID);
  const std::string root = appSnapshotsRoot() + "/" + snap.ID;
  // Files come first, and an error there ends the restore with the database untouched. If the
  // import fails later, the restored files stay.
  if (base::Error err = appPutFilesBack(inst.acc, inst.dir, root, snap.ID, snap.Paths, snap.Excluded, snap.Files,
                                        [&](const std::string& p) { ctx.Logf("restored %s on %s from %s", p, rec.ID, snap.ID); }))
    return err;
  // Asking for the database from a restore point without a dump is not an error; the restore ends
  // with the files.
  if (database && !snap.Database.empty()) {
    if (rec.Database.empty())
      return opreg::Fail("no_database", "app",
                         base::Sprintf("%s has no database recorded, so the dump in %s cannot be put back", rec.ID, snap.ID));
    // The name comes from the record and is joined to root. Without a slash or a leading dot it
    // can only name an entry directly in that directory.
    if (snap.Database.find('/') != std::string::npos || snap.Database.starts_with("."))
      return base::Errorf("restore point %s names its dump %q, which is not a file name", snap.ID, snap.Database);
    ctx.Logf("importing %s from %s", rec.Database, snap.ID);
    return appImportDatabase(ctx, rec.Database, root + "/" + snap.Database);
  }
  return {};
}

void appPruneSnapshots(opreg::Ctx& ctx, std::string_view instance) {
  auto list = ListAppSnapshots(instance);
  // Pruning is a side task: if the list cannot be read, nothing is removed and the caller is not
  // told.
  if (!list) return;
  std::vector<std::string> ids;
  for (const AppSnapshot& p : *list) ids.push_back(p.ID);
  appPruneRestorePoints(ctx, appSnapshotsRoot(), ids);
}

base::Error appAddDump(const std::string& root, const std::function<base::Error(const std::string&)>& dump,
                       std::string& name, int64_t& bytes) {
  const std::string file = root + "/database.sql.gz";
  if (base::Error err = dump(file)) return err;
  // Set only after the dump succeeded, so on failure the caller's name and bytes are unchanged.
  name = "database.sql.gz";
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) bytes += st.st_size;
  return {};
}

void appPruneRestorePoints(const opreg::Ctx& ctx, const std::string& root, const std::vector<std::string>& ids) {
  // Relies on ids being newest first. With seven ids, indexes 5 and 6 are removed; with five or
  // fewer the loop does not run.
  for (size_t i = kSnapshotsKept; i < ids.size(); i++) {
    if (!appSafeID(ids[i])) continue;
    // A removal that fails is passed over without a log line, and the remaining ids are still
    // tried.
    if (!appengine::appRemovePath(root + "/" + ids[i])) ctx.Logf("pruned restore point %s", ids[i]);
  }
}

base::Error appDumpDatabase(std::string_view database, const std::string& out) {
  if (base::Error err = appengine::appValidDBName(database)) return err;
  auto failed = [&](const std::string& why) {
    return opreg::Fail("dump_failed", "", base::Sprintf("exporting %s failed: %s", database, why));
  };
  // The node's dump goes into a file of root's beside the restore point's
  // own, then gzipped into it: a dump that is not whole leaves no restore
  // point that claims to hold the database.
  const base::RemovedAtEnd raw(base::DirOf(out) + "/.dump-" + sys::randHex(8) + ".sql");
  const dbserver::dumpedDatabase dumped = dbserver::dumpDatabase(database, raw.path);
  // Checked before out is opened, so a dump that is not whole creates no file there.
  if (!dumped.whole()) return failed(dumped.Why());
  Fd in(::open(raw.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return base::PathError("open", raw.path, errno);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathError("open", out, errno);
  (void)::fchmod(fd, 0600);
  db::GzipWriter gz([fd](std::string_view data) { return sys::WriteAll(fd, data); });
  base::Error err;
  std::string buf(db::kDumpBuffer, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = base::PathError("read", raw.path, errno);
    // End of input leaves err empty, a failed read has set it just above, and a failed write sets
    // it here; all three leave the loop.
    if (n <= 0 || (err = gz.Write(std::string_view(buf.data(), static_cast<size_t>(n))))) break;
  }
  // Closed even after an error, because the writer still has the end of the gzip stream to put
  // out. Its own error counts only if nothing failed earlier.
  if (base::Error closed = gz.Close(); !err) err = closed;
  // The close stands first in the condition so that it runs in every case. It can report a write
  // error that came late.
  if (::close(fd) != 0 && !err) err = base::PathError("close", out, errno);
  // A cut-off file must not stay behind under the dump's name.
  if (err) {
    ::unlink(out.c_str());
    return err;
  }
  return {};
}

base::Error appFeedDump(db::GzipReader& gz, int fd) {
  // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the process, so
  // the guard lives as long as the loop.
  sys::PipeSignalGuard quiet;
  std::string buf(db::kDumpBuffer, '\0');
  for (;;) {
    auto n = gz.Read(buf.data(), buf.size());
    if (!n) return n.error();
    // A failed write ends the loop just as the end of the dump does, with no error. The caller has
    // to learn from the reading side whether all of it was taken.
    if (*n == 0 || sys::WriteAll(fd, std::string_view(buf.data(), *n))) return {};
  }
}

base::Error appImportDatabase(const opreg::Ctx& ctx, std::string_view database, const std::string& in) {
  if (base::Error err = appengine::appValidDBName(database)) return err;
  auto failed = [&](const base::Error& why) {
    return opreg::Fail("import_failed", "", base::Sprintf("importing into %s failed: %v", database, why));
  };
  Fd file(::open(in.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return base::PathError("open", in, errno);
  // The gzip reader draws on this reader, which draws on the file's descriptor, so all three must
  // live until the last Read.
  db::PieceReader reader(db::fdSource(file.get()));
  auto gz = db::GzipReader::Open(reader);
  if (!gz) return failed(gz.error());
  // The dump is loaded from a file of root's beside the restore point's:
  // the load reads it line by line and bounds itself by its size.
  const base::RemovedAtEnd raw(base::DirOf(in) + "/.load-" + sys::randHex(8) + ".sql");
  {
    // O_EXCL insists on a new file. The enclosing block closes the descriptor before the load
    // opens the file by its path.
    Fd out(::open(raw.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return base::PathError("open", raw.path, errno);
    std::string buf(db::kDumpBuffer, '\0');
    for (;;) {
      auto n = (*gz)->Read(buf.data(), buf.size());
      // The whole dump is decompressed before the load starts, so a damaged archive fails here
      // with the database unchanged.
      if (!n) return failed(n.error());
      if (*n == 0) break;
      if (base::Error err = sys::WriteAll(out.get(), std::string_view(buf.data(), *n)))
        return base::Errorf("write %s: %w", raw.path, err);
    }
  }
  // Her database's dump holds her text: a login limited to the database
  // loads it, and what it defines is handed to her own login.
  std::vector<std::string> warnings;
  auto loaded = dbserver::loadDatabaseDump(ctx, std::string(database), raw.path, db::currentDBEngine(), warnings);
  // Passed on before the result is checked, so the warnings of a failed load are reported as well.
  for (const std::string& w : warnings) ctx.Warnf("%s", w);
  if (!loaded) return failed(loaded.error());
  return {};
}

}  // namespace kelvra::apps
