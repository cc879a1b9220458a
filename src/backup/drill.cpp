/*
 * Restores one sample path out of a node snapshot into a scratch directory, compares its files and
 * bytes with what the snapshot lists, and reports the outcome. backupRestoreTest passes the gates
 * first, lets drill fill the result step by step, then records it whether it passed or failed.
 * Since drill writes into the result as it goes, a failed one still carries what was learned
 * before the failure. checkRestoreTest works apart from that run and knows the last drill only
 * through the status file.
 */
#include "backup/drill.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "backup/messages.hpp"
#include "backup/node_backup.hpp"
#include "backup/repository.hpp"
#include "backup/restic.hpp"
#include "backup/settings.hpp"
#include "backup/status.hpp"
#include "backup/subtree.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "yaml/yaml.hpp"

namespace kelvra::backup {

namespace {

bool vanished(int err) { return err == ENOENT || err == ENOTDIR; }

// Adds the tree below the open directory `dir` (closed here); `at` names it
// in errors.
base::Error walk(int dir, const std::string& at, TreeTotals& t) {
  // On success the stream owns the descriptor and closedir releases it, so only the failure path
  // closes it by hand. errno is saved first because close may overwrite it.
  DIR* d = ::fdopendir(dir);
  if (!d) {
    const int e = errno;
    ::close(dir);
    return base::Errorf("open %s: %s", at, std::strerror(e));
  }
  base::Error err;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = at + "/" + std::string(name);
    struct stat st{};
    // The lookup is relative to the open directory, and a link is examined as itself. A link is
    // therefore neither a regular file nor a directory and adds nothing to the totals.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (vanished(errno)) continue;
      err = base::Errorf("lstat %s: %s", path, std::strerror(errno));
      break;
    }
    if (S_ISREG(st.st_mode)) {
      ++t.files;
      t.bytes += st.st_size;
    } else if (S_ISDIR(st.st_mode)) {
      // The directory may have been swapped for a link since fstatat looked at it. O_NOFOLLOW
      // makes the open fail then, instead of leading the walk out of the tree.
      const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (vanished(errno) || errno == ELOOP) continue;  // gone, or replaced by a link
        err = base::Errorf("open %s: %s", path, std::strerror(errno));
        break;
      }
      // The callee closes `sub` and adds to the same totals. Its error already names the full
      // path, so it goes up unchanged. One directory stays open for each level of depth.
      if ((err = walk(sub, path, t))) break;
    }
    errno = 0;
  }
  if (!err && errno != 0) err = base::Errorf("readdir %s: %s", at, std::strerror(errno));
  ::closedir(d);
  return err;
}

// Restic's short ids are hexadecimal; anything else never names a directory.
bool hexID(std::string_view id) {
  return !id.empty() && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A directory that does not exist is no error for remove_all, so this can run before the first
// drill of a snapshot.
base::Error removeTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ec ? base::Errorf("remove %s: %s", dir, ec.message()) : base::Error();
}

base::Error drill(opreg::Ctx& ctx, const BackupRestoreTestParams& p, const state::BackupConfig& b,
                  RestoreTestResult& r) {
  auto snap = resolveSnapshot(std::string(base::ascii::TrimSpace(p.Snapshot)), {"node"}, b);
  if (!snap) return snap.error();
  const std::string shortID = snap->Short();
  // Set before the later steps can fail, so that a failed result still names the snapshot it was
  // about.
  r.Snapshot = shortID;
  r.SnapshotAt = snap->Time.UTC().RFC3339();
  // The path as the snapshot holds it (the machine's own, below a test root).
  const std::string sample = paths::At(r.Path);
  // The listing comes before the restore: a path the snapshot does not hold fails here, before a
  // scratch directory is made.
  auto expected = subtreeSize(snap->ID, sample, true, b);
  if (!expected) return base::Errorf("cannot read %s out of snapshot %s: %w", r.Path, shortID, expected.error());
  r.ExpectedFiles = expected->files;
  r.ExpectedBytes = expected->bytes;

  // The id becomes the last part of a path that is removed recursively. An empty id would point
  // the removal at the parent, and one with dots or slashes elsewhere.
  if (!hexID(shortID)) return base::Errorf("snapshot id %q cannot name a scratch directory", shortID);
  const std::string parent = paths::At(kDrillDir);
  const std::string scratch = parent + "/" + shortID;
  // A sample kept by an earlier drill of the same snapshot would otherwise be counted as restored
  // now.
  if (base::Error err = removeTree(scratch)) return err;
  if (base::Error err = base::MkdirAll(parent, 0700)) return err;
  // Plain mkdir fails on an existing directory, so the restore starts in one that is new and
  // empty.
  if (::mkdir(scratch.c_str(), 0700) != 0) return base::Errorf("mkdir %s: %s", scratch, std::strerror(errno));
  // Runs on each return below, so a failed restore is cleared away too unless Keep is set. `dir`
  // refers to `scratch`, which is declared earlier and so outlives this object. An error while
  // removing does not change the outcome.
  struct Cleanup {
    const std::string& dir;
    bool keep;
    ~Cleanup() {
      if (!keep) (void)removeTree(dir);
    }
  } cleanup{scratch, p.Keep};

  ctx.Logf("restoring %s out of snapshot %s into %s", r.Path, shortID, scratch);
  // With --no-cache restic reads from the repository and not from a local copy, so the drill
  // exercises the repository itself. The full id is passed; the short one serves only names and
  // messages.
  if (base::Error err =
          restic(b, {"--no-cache", "restore", snap->ID, "--target", scratch, "--include", sample}).err)
    return err;
  // Restic recreates the whole path below the target: /etc/kelvra ends up in <scratch>/etc/kelvra.
  std::string_view rel = sample;
  if (rel.starts_with('/')) rel.remove_prefix(1);
  const std::string root = scratch + "/" + std::string(rel);
  auto got = restoredTree(root);
  if (!got) return base::Errorf("cannot read back %s: %w", root, got.error());
  r.RestoredFiles = got->files;
  r.RestoredBytes = got->bytes;
  // Only a shortfall fails, 2 files where 3 are listed for instance; more than expected is
  // accepted. A root that was not restored at all counts as 0 files and fails here as well.
  if (r.RestoredFiles < r.ExpectedFiles)
    return base::Errorf("restored %d file(s) where the snapshot holds %d — the repository answered but did not give "
                        "everything back",
                        r.RestoredFiles, r.ExpectedFiles);
  // Catches files that are all present but shorter than listed.
  if (r.RestoredBytes < r.ExpectedBytes)
    return base::Errorf("restored %s where the snapshot holds %s", textfmt::humanBytes(r.RestoredBytes),
                        textfmt::humanBytes(r.ExpectedBytes));
  // The comparison is on the exact text: "/etc/kelvra/" restores the same tree but skips this
  // part.
  if (r.Path == kDrillDefaultPath) {
    auto text = base::ReadFile(root + "/node.yaml");
    if (!text) return base::Errorf("the restored sample has no readable node.yaml: %w", text.error());
    auto doc = yaml::Parse(*text);
    if (!doc) return base::Errorf("the restored node.yaml does not parse: %w", doc.error());
    // An empty document is null and passes; a list or a scalar parses as YAML but fails here.
    if (!doc->IsNull() && doc->kind != base::Node::Kind::Map)
      return base::Errorf("the restored node.yaml does not parse: %s", "its top level is not a mapping");
    r.Notes.push_back("the restored node.yaml parses");
  }
  // Reached only when everything passed, so a sample kept after a failure gets no note.
  if (p.Keep) r.Notes.push_back("the restored sample was left in " + scratch);
  return {};
}

}  // namespace

base::Result<TreeTotals> restoredTree(const std::string& root) {
  TreeTotals t;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return t;
    // The root itself may be a single file (ENOTDIR) or a link (ELOOP); a
    // parent that is no directory shows as gone below.
    struct stat st{};
    if (::fstatat(AT_FDCWD, root.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return vanished(errno) ? base::Result<TreeTotals>(t)
                             : base::Fail(base::Errorf("lstat %s: %s", root, std::strerror(errno)));
    // A sample such as /etc/hostname is one file, giving 1 file and its size; a link leaves both
    // totals at zero.
    if (S_ISREG(st.st_mode)) t = {.files = 1, .bytes = st.st_size};
    return t;
  }
  if (base::Error err = walk(fd, root, t)) return base::Fail(err);
  return t;
}

void recordRestoreTest(const base::Time& start, const RestoreTestResult& r) {
  BackupRunResult run{.SnapshotID = r.Snapshot, .Bytes = r.RestoredBytes};
  // Rebuilds an error from the stored text, where empty means passed. The "%s" keeps a percent
  // sign in that text from being read as a format.
  recordBackupRun("restore_test", start, r.Error.empty() ? base::Error() : base::Errorf("%s", r.Error), run);
}

base::Result<RestoreTestResult> backupRestoreTest(opreg::Ctx& ctx, const BackupRestoreTestParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto g = requireBackup();
  if (!g) return base::Fail(g.error());
  // Taken after the gates, so Seconds covers the drill alone.
  const base::Time start = base::Time::Now();
  // A repository name that cannot be built is left empty here and does not stop the drill.
  RestoreTestResult r{.Repository = Repository(g->Backup).value_or("")};
  r.Path = std::string(base::ascii::TrimSpace(p.Path));
  if (r.Path.empty()) r.Path = kDrillDefaultPath;
  base::Error err = drill(ctx, p, g->Backup, r);
  // Rounded to the nearest second, so a drill of 0.4 seconds reports 0.
  r.Seconds = std::llround(base::Time::Now().Sub(start).SecondsF());
  r.OK = !err;
  if (err) {
    r.Error = textfmt::firstLine(err.Message());
    ctx.Warnf("restore test failed: %s", r.Error);
  } else {
    ctx.Logf("restore test passed: %d file(s), %s", r.RestoredFiles, textfmt::humanBytes(r.RestoredBytes));
  }
  recordRestoreTest(start, r);
  return r;
}

std::string RestoreTestResult::Text() const {
  // The snapshot line is left out when none was resolved, while the counts are printed even if the
  // drill never reached them and they are still 0.
  std::string out = base::Sprintf("%s (%s)", OK ? "restore test passed" : "restore test failed", Path);
  if (!Snapshot.empty()) out += base::Sprintf("\nsnapshot      %s (%s)", Snapshot, SnapshotAt);
  out += base::Sprintf("\nexpected      %d file(s), %s", ExpectedFiles, textfmt::humanBytes(ExpectedBytes));
  out += base::Sprintf("\nrestored      %d file(s), %s in %ds", RestoredFiles, textfmt::humanBytes(RestoredBytes),
                       Seconds);
  if (!Error.empty()) out += "\nerror: " + Error;
  for (const std::string& n : Notes) out += "\nnote: " + n;
  return out;
}

}  // namespace kelvra::backup

namespace kelvra::backup {

opreg::Message restoreTestLastMsg(const std::string& when, base::Duration age, const std::string& size) {
  return ageMsg("check.detail.restoretest-last",
                base::Sprintf("last restore test %s (%s), %s", when, backupAge(age), size),
                {{"when", when}, {"size", size}}, age);
}

// The first condition that applies decides the row, so the order of the tests matters.
advisor::NodeCheck checkRestoreTest(const state::NodeState& node, base::Time now) {
  advisor::NodeCheck c{.Name = "restore test", .OK = true};
  if (!node.HasRole("backup") || !Configured(node.Backup)) {
    c.addDetail({dm("check.detail.backup-role-absent", "no backup role on this node")});
    return c;
  }
  // An unset switch means the test is on.
  if (!node.Backup.RestoreTest.value_or(true)) {
    c.addDetail({dm("check.detail.restoretest-off", "the periodic restore test is switched off for this machine")});
    return c;
  }
  LoadedBackupStatus loaded = LoadBackupStatus();
  const std::optional<BackupRunStatus>& last = loaded.status.RestoreTest;
  // An unreadable status file, a missing entry and an entry without a start all count as never
  // tested.
  if (loaded.err || !last || last->StartedAt.empty()) {
    c.OK = false;
    c.addDetail({dm("check.detail.restoretest-never",
                     "no backup has ever been restored from this repository — nothing has proved it can be (kelvctl "
                     "backup restoretest)")});
    return c;
  }
  // Judged before the start is parsed, so a failure with an unreadable date still fails the row.
  if (!last->Error.empty()) {
    c.OK = false;
    c.addDetail({dm("check.detail.restoretest-failed",
                     base::Sprintf("the last restore test (%s) failed: %s", last->StartedAt, last->Error),
                     {{"started", last->StartedAt}, {"error", last->Error}})});
    return c;
  }
  auto started = base::ParseRFC3339(last->StartedAt);
  // Without a usable date no age can be judged; the row stays OK and shows the text as it was
  // stored.
  if (!started) {
    c.addDetail({dm("check.detail.restoretest-at", "last restore test " + last->StartedAt,
                     {{"started", last->StartedAt}})});
    return c;
  }
  const base::Duration age = now.Sub(*started);
  std::vector<opreg::Message> msgs{
      restoreTestLastMsg(started->Local().Format("2006-01-02 15:04"), age, textfmt::humanBytes(last->Bytes))};
  // 504 hours are 21 days. Exactly 21 days still passes, one second more does not. The extra
  // message continues the first one's sentence, hence its leading dash.
  if (age.ns > 504 * base::Duration::Hour) {
    c.OK = false;
    msgs.push_back(dm("check.detail.restoretest-stale", " — no restore has been proved in three weeks"));
  }
  c.addDetail(msgs);
  return c;
}

advisor::NodeCheck checkRestoreTest(const state::NodeState& node) { return checkRestoreTest(node, base::Time::Now()); }

}  // namespace kelvra::backup
