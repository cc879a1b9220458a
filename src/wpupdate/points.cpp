/*
 * Takes, restores and prunes restore points, and streams databases between WP-CLI and gzip files.
 * Taking one runs in a fixed order: new id, new directory, file copy, dump, saved record, then
 * pruning; a failure once the directory exists removes it again. Restoring puts the files back
 * first and imports the database after them. Export and import both run WP-CLI through the site's
 * runner under the same time limit, so neither holds a whole dump in memory as one piece.
 */
#include "wpupdate/points.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "appengine/copy.hpp"
#include "apps/snapshot.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "db/stream.hpp"
#include "opreg/failure.hpp"
#include "state/db.hpp"
#include "state/node.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::wpupdate {

namespace {

// One value for the whole process, created on first use; a limit set by a test stays until it is
// set again.
base::Duration& dbLimitSetting() {
  static base::Duration limit = kWPDBLimit;
  return limit;
}
base::Duration dbLimit() { return dbLimitSetting(); }

// The result is dropped because this only cleans up after an error that is already being reported.
void removeTree(const std::string& root) { (void)appengine::appRemovePath(root); }

std::string siteDir(const wp::wpSite& site) { return wp::wpSiteDir(site.dom, *site.rec); }

}  // namespace

void setWPDBLimitForTesting(base::Duration d) { dbLimitSetting() = d; }

// The slug stands in for the site id, which may contain a slash as in example.com/blog, because
// the result names a directory. The random token separates two points taken within the same
// second.
base::Result<std::string> wpSnapshotID(std::string_view site) {
  auto token = wp::wpRandomToken(6);
  if (!token) return base::Fail(token.error());
  return WPSiteSlug(site) + "-" + base::Time::Now().UTC().Format("20060102T150405Z") + "-" + *token;
}

// "." stands for the whole WordPress directory. "everything" differs from the default only in
// keeping wp-content/uploads. Empty paths, as for "none", make the taking skip the file copy.
WPScope wpScopeOf(std::string_view scope, const std::vector<std::string>& paths) {
  if (scope == "none") return {};
  if (scope == "component") return {paths, {}};
  if (scope == "everything")
    return {{"."}, {"wp-content/cache", "wp-content/upgrade", "wp-content/upgrade-temp-backup", "wp-content/backups"}};
  return {{"."},
          {"wp-content/uploads", "wp-content/cache", "wp-content/upgrade", "wp-content/upgrade-temp-backup",
           "wp-content/backups"}};
}

base::Result<WPSnapshot> wpTakeSnapshot(const opreg::Ctx& ctx, wp::wpSite& site, std::string_view reason,
                                        std::string_view scope, const std::vector<std::string>& paths, bool database,
                                        std::string_view note) {
  const wp::WPRecord& rec = *site.rec;
  auto id = wpSnapshotID(rec.ID);
  if (!id) return base::Fail(id.error());
  const std::string root = snapshotsRoot() + "/" + *id;
  if (base::Error err = base::MkdirAll(snapshotsRoot(), 0700)) return base::Fail(err);
  // Plain mkdir fails when the directory exists, so a point is never written into another one.
  // Only from here on may a failure remove root, since before this the directory is not ours.
  if (::mkdir(root.c_str(), 0700) != 0) return base::Fail(base::PathError("mkdir", root, errno));
  auto fail = [&](base::Error err) -> base::Result<WPSnapshot> {
    removeTree(root);
    return base::Fail(std::move(err));
  };
  WPScope sc = wpScopeOf(scope, paths);
  WPSnapshot s{.ID = *id,
               .Site = rec.ID,
               .Account = rec.Account,
               .CreatedAt = base::Time::Now().UTC(),
               .Reason = std::string(reason),
               .Root = root,
               .Paths = sc.paths,
               .Excluded = sc.excluded,
               .Note = std::string(note)};
  // Without this check the empty path list would skip the copy and save a point that holds no
  // files.
  if (scope == "component" && paths.empty())
    return fail(opreg::Fail("invalid_parameter", "paths", "a component snapshot needs at least one path"));
  if (!s.Paths.empty()) {
    auto saved = apps::appSaveFiles(site.r->account(), siteDir(site), root, s.Paths, s.Excluded);
    if (!saved) return fail(saved.error());
    s.CopyMode = saved->mode;
    s.Files = saved->files;
    s.Bytes = saved->bytes;
  }
  if (database) {
    ctx.Logf("exporting the database of %s into restore point %s", rec.ID, s.ID);
    if (base::Error err = apps::appAddDump(
            root, [&](const std::string& file) { return wpDumpTo(ctx, site, file, {}); }, s.Database, s.Bytes))
      return fail(err);
  }
  // Saved only after copy and dump have succeeded, so a record never describes a half-made point.
  if (base::Error err = SaveWPSnapshot(s)) return fail(err);
  ctx.Logf("restore point %s: %d files, %s, %s", s.ID, s.Files, textfmt::humanBytes(s.Bytes), s.CopyMode);
  // Pruning waits for the new point to be saved; a failed attempt therefore costs no older one.
  wpPruneSnapshots(ctx, rec.ID);
  return s;
}

// Files go first, and an error there stops before the database is touched. If the import fails,
// the files stay as restored.
base::Error wpRestoreSnapshot(const opreg::Ctx& ctx, wp::wpSite& site, const WPSnapshot& snap, bool database) {
  const wp::WPRecord& rec = *site.rec;
  if (!wpSafeID(snap.ID)) return base::Errorf("%q is not a restore point id", snap.ID);
  // The directory of the id, not the recorded root: a record names no
  // other place to read from.
  const std::string root = snapshotsRoot() + "/" + snap.ID;
  if (base::Error err = apps::appPutFilesBack(
          site.r->account(), siteDir(site), root, snap.ID, snap.Paths, snap.Excluded, snap.Files,
          [&](const std::string& p) { ctx.Logf("restored %s on %s from %s", p, rec.ID, snap.ID); }))
    return err;
  if (database && !snap.Database.empty()) {
    // The name is appended to root, so a slash or a leading dot, as in "../x", could lead out of
    // the directory; "database.sql.gz" passes.
    if (snap.Database.find('/') != std::string::npos || snap.Database.starts_with("."))
      return base::Errorf("restore point %s names its dump %q, which is not a file name", snap.ID, snap.Database);
    ctx.Logf("importing the database of %s from %s", rec.ID, snap.ID);
    return wpImportDatabase(ctx, site, root + "/" + snap.Database);
  }
  return {};
}

// Pruning is a side task: when the list cannot be read it is skipped, and the caller hears
// nothing.
void wpPruneSnapshots(const opreg::Ctx& ctx, std::string_view site) {
  auto list = ListWPSnapshots(site);
  if (!list) return;
  std::vector<std::string> ids;
  for (const WPSnapshot& p : *list) ids.push_back(p.ID);
  apps::appPruneRestorePoints(ctx, snapshotsRoot(), ids);
}

// "-" sends the dump to standard output. A single transaction gives InnoDB tables one consistent
// state without locking them, and --quick fetches rows one at a time instead of buffering whole
// tables.
std::vector<std::string> wpExportArgs(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"db", "export", "-", "--single-transaction", "--skip-lock-tables", "--quick",
                                   "--default-character-set=utf8mb4"};
  // MySQL's dump tool otherwise asks for tablespace data, which needs the PROCESS privilege. If
  // the node's settings cannot be loaded, the option is left out.
  if (auto node = state::LoadNode(); node && node->Database.Engine == "mysql") args.push_back("--no-tablespaces");
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

base::Error wpDumpTo(const opreg::Ctx& ctx, wp::wpSite& site, const std::string& out,
                     const std::vector<std::string>& extra) {
  // A symbolic link at this name is refused. The mode given here counts only for a newly created
  // file, so the fchmod below sets it on an existing one too.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathError("open", out, errno);
  (void)::fchmod(fd, 0600);
  base::Error sinkErr;
  db::GzipWriter gz([fd](std::string_view data) { return sys::WriteAll(fd, data); });
  base::Error run = site.r->runPipe(
      ctx, -1,
      [&](std::string_view data) {
        // The callback cannot stop WP-CLI, so after the first write error the remaining output is
        // taken and dropped, and that first error is kept.
        if (!sinkErr) sinkErr = gz.Write(data);
      },
      dbLimit(), wpExportArgs(extra));
  // The gzip writer still writes its end through fd, so it must be closed before the descriptor
  // is.
  base::Error closeErr = gz.Close();
  if (::close(fd) != 0 && !closeErr) closeErr = base::PathError("close", out, errno);
  if (!run && !closeErr) closeErr = sinkErr;
  if (run || closeErr) {
    ::unlink(out.c_str());
    // The error of WP-CLI comes first, then one from closing, then the kept write error. Whichever
    // it was, the partial file is already gone.
    return run ? run : closeErr;
  }
  return {};
}

base::Error wpDumpTables(const opreg::Ctx& ctx, wp::wpSite& site, const std::string& out,
                         const std::vector<std::string>& tables) {
  // An empty list would otherwise build a bare "--tables=". With wp_posts and wp_options the
  // argument reads "--tables=wp_posts,wp_options".
  if (tables.empty()) return opreg::Fail("invalid_parameter", "tables", "no tables to export");
  return wpDumpTo(ctx, site, out, {"--tables=" + textfmt::Join(tables, ",")});
}

base::Error wpImportDatabase(const opreg::Ctx& ctx, wp::wpSite& site, const std::string& in) {
  const int file = ::open(in.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) return base::PathError("open", in, errno);
  db::PieceReader reader(db::fdSource(file));
  auto gz = db::GzipReader::Open(reader);
  // A dump that cannot be opened as gzip ends here, before WP-CLI starts, so the database is
  // untouched.
  if (!gz) {
    ::close(file);
    return gz.error();
  }
  // WP-CLI reads the decompressed dump from a pipe that a feeder thread
  // fills; the feeder stops when WP-CLI closes its end.
  int p[2];
  // Close-on-exec keeps stray copies of the write end out of child processes; one left open there
  // would keep WP-CLI from seeing the end of its input.
  if (::pipe2(p, O_CLOEXEC) != 0) {
    ::close(file);
    return base::Errno(errno);
  }
  base::Error feedErr;
  // The thread owns the write end and closes it when done, which is what tells WP-CLI that the
  // dump is complete.
  std::thread feeder([&, w = p[1]] {
    feedErr = apps::appFeedDump(**gz, w);
    ::close(w);
  });
  base::Error run = site.r->runPipe(ctx, p[0], [](std::string_view) {}, dbLimit(), {"db", "import", "-"});
  ::close(p[0]);
  // The read end is closed before this join so that a feeder stuck on a full pipe cannot wait for
  // ever. The dump file is closed after it because the feeder reads from it, and feedErr may be
  // read only from here on.
  feeder.join();
  ::close(file);
  // WP-CLI's error wins, since its early exit also makes the feeder fail.
  return run ? run : feedErr;
}

}  // namespace kelvra::wpupdate
