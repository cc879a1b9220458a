/*
 * Works out, before a restore starts, whether the repository answers, which snapshot would be used
 * and whether the target filesystem has room for it, and returns all this as one report. Control
 * makes a single pass: list the snapshots of the scope, pick one, measure the free space, measure
 * the size, and turn the two figures into a verdict. Bad parameters come back as errors, whereas a
 * silent repository or a missing snapshot becomes a blocker within a successful result. Failed
 * measurements only add warnings. The measurements are passed in as functions, so a caller can
 * replace them one by one.
 */
#include "archive/preflight.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "backup/node_backup.hpp"
#include "backup/repository.hpp"
#include "backup/subtree.hpp"
#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::archive {

namespace {

constexpr int64_t kGiB = 1073741824;

struct resticStats {
  int64_t TotalSize = 0;
  int64_t TotalFileCount = 0;
};
KV_RECORD(resticStats, KV_FIELD(TotalSize, R"(json:"total_size")"),
          KV_FIELD(TotalFileCount, R"(json:"total_file_count")"));

}  // namespace

std::string headroomFor(int64_t required, int64_t free, int64_t total) {
  if (free < 1) return "unknown";
  if (free < required) return "insufficient";
  // The line above has ruled out a negative margin. With 100 GiB in total the threshold is 5 GiB:
  // a margin of 4 GiB is tight and one of exactly 5 GiB fits. With 10 GiB a twentieth would be 0.5
  // GiB, so the 1 GiB floor applies.
  if (free - required < std::max<int64_t>(total / 20, kGiB)) return "tight";
  return "fits";
}

fsRoom filesystemRoom(const std::string& path) {
  fsRoom r;
  std::string dir = base::CleanPath(path);
  struct stat st{};
  // A restore target often does not exist yet, so the walk drops trailing components until stat
  // succeeds: /mnt/10g/stage is measured on /mnt/10g if stage is missing. Stopping at "/"
  // guarantees an end.
  while (dir != "/" && ::stat(dir.c_str(), &st) != 0) {
    const size_t slash = dir.rfind('/');
    // For a name like "/srv" the slash is at 0 and substr would give an empty string, so the root
    // is named explicitly.
    dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
  }
  r.Dir = dir;
  struct statvfs vfs{};
  if (::statvfs(dir.c_str(), &vfs) != 0) {
    r.Err = base::PathError("statfs", dir, errno);
    return r;
  }
  // f_bavail leaves out the blocks reserved for root, and f_frsize is the unit both counts are in.
  // The casts come before the product so that it is computed in 64 bits.
  r.Free = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  r.Total = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
  return r;
}

base::Result<std::pair<int64_t, int64_t>> snapshotRestoreSize(const std::string& id, const state::BackupConfig& b) {
  backup::ResticRun run = backup::restic(b, {"stats", "--mode", "restore-size", "--json", id});
  if (run.err) return base::Fail(run.err);
  resticStats s;
  if (auto ok = base::UnmarshalJSON(base::ascii::TrimSpace(run.out), s); !ok)
    return base::Fail(base::Errorf("cannot read restic stats: %w", ok.error()));
  return std::pair{s.TotalSize, s.TotalFileCount};
}

std::string preflightTarget(const std::string& scope, const BackupRestorePreflightParams& p,
                            const backup::resticSnapshot& snap) {
  // An account's archive is staged in the backup directory whatever else was asked, so Target and
  // InPlace have no effect here. For a node restore InPlace outranks Target.
  if (scope == "account") return paths::At("/var/lib/kelvra/backup");
  if (p.InPlace) return paths::At("/");
  if (std::string_view t = base::ascii::TrimSpace(p.Target); !t.empty()) return std::string(t);
  return paths::At("/var/lib/kelvra/restore/" + snap.Short());
}

preflightMeasures defaultPreflightMeasures() {
  // Only the subtree measurement needs an adapter: its result is a struct, and the pair must hold
  // bytes first and files second, as restoreSize does.
  return {.room = filesystemRoom,
          .restoreSize = snapshotRestoreSize,
          .subtree = [](const std::string& id, const std::string& path,
                        const state::BackupConfig& b) -> base::Result<std::pair<int64_t, int64_t>> {
            auto sub = backup::subtreeSize(id, path, false, b);
            if (!sub) return base::Fail(sub.error());
            return std::pair<int64_t, int64_t>{sub->bytes, sub->files};
          }};
}

void judgeRoom(RestorePreflight& r, const std::string& subject) {
  // Zero required bytes means the size could not be measured or nothing was counted. Headroom then
  // keeps its default, "unknown", and the margin stays 0.
  if (r.RequiredBytes > 0) {
    r.MarginBytes = r.FreeBytes - r.RequiredBytes;
    r.Headroom = headroomFor(r.RequiredBytes, r.FreeBytes, r.TotalBytes);
  }
  if (r.Headroom == "unknown") {
    r.Warnings.push_back("how much room this needs was not measured; the free space above is what there is");
  } else if (r.Headroom == "insufficient") {
    // The margin is negative in this branch and is negated for display: with one byte too few
    // free, MarginBytes is -1 and the text says "1 B short".
    r.Blockers.push_back(base::Sprintf("%s needs %s and %s has %s free — %s short", subject,
                                       textfmt::humanBytes(r.RequiredBytes), r.Filesystem,
                                       textfmt::humanBytes(r.FreeBytes), textfmt::humanBytes(-r.MarginBytes)));
  } else if (r.Headroom == "tight") {
    r.Warnings.push_back(
        base::Sprintf("%s leaves %s free on %s", subject, textfmt::humanBytes(r.MarginBytes), r.Filesystem));
  }
}

base::Result<RestorePreflight> backupRestorePreflight(opreg::Ctx& ctx, const BackupRestorePreflightParams& p) {
  return backupRestorePreflightWith(ctx, p, defaultPreflightMeasures());
}

base::Result<RestorePreflight> backupRestorePreflightWith(opreg::Ctx&, const BackupRestorePreflightParams& p,
                                                          const preflightMeasures& m) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto gate = backup::requireBackup();
  if (!gate) return base::Fail(gate.error());
  std::string scope(base::ascii::TrimSpace(p.Scope));
  if (scope.empty()) scope = "node";
  if (scope != "node" && scope != "account")
    return base::Fail(opreg::Fail("invalid_parameter", "scope", base::Sprintf("scope is %q or %q", "node", "account")));
  RestorePreflight r;
  r.Scope = scope;
  // A repository name that cannot be worked out leaves this empty and does not stop the run; the
  // listing below decides whether the repository answers.
  r.Repository = backup::Repository(gate->Backup).value_or("");
  r.InPlace = p.InPlace;
  // The tag limits both the listing and the choice of snapshot to the scope, for example
  // "account:carl", so a snapshot id belonging to another scope is not taken.
  std::string tag = "node";
  if (scope == "account") {
    const std::string account(base::ascii::TrimSpace(p.Account));
    if (account.empty())
      return base::Fail(
          opreg::Fail("invalid_parameter", "account", "name the account to restore (--account <user>)"));
    r.Account = account;
    // Any failure to load the record counts as a missing account.
    r.AccountExists = state::LoadAccount(account).has_value();
    tag = "account:" + account;
  }
  // Every return from here on goes through this, because OK is derived from the blockers and must
  // be computed after the last one is added.
  auto finish = [&]() -> base::Result<RestorePreflight> {
    r.OK = r.Blockers.empty();
    return r;
  };
  auto listed = backup::snapshots(gate->Backup, {tag});
  if (!listed) {
    const std::string line = textfmt::firstLine(listed.error().Message());
    r.RepositoryDetail = line;
    if (backup::isResticLocked(listed.error())) {
      r.Locked = true;
      r.LockDetail = line;
      r.Blockers.push_back(
          "another run holds this repository: clear a stale lock (kelvctl backup unlock) and try again, or wait for "
          "the run that is still alive");
    } else {
      r.Blockers.push_back(base::Sprintf("the repository %s does not answer: %s", r.Repository, line));
    }
    return finish();
  }
  r.RepositoryOK = true;
  // An empty listing still proves that the repository answers. The missing snapshot is reported by
  // the lookup that follows, as a blocker.
  r.RepositoryDetail = base::Sprintf("%d snapshot(s) in this scope", listed->size());
  auto snap = backup::resolveSnapshot(std::string(base::ascii::TrimSpace(p.Snapshot)), {tag}, gate->Backup);
  if (!snap) {
    r.Blockers.push_back(textfmt::firstLine(snap.error().Message()));
    return finish();
  }
  r.Snapshot = snap->Short();
  r.SnapshotAt = snap->Time.UTC().RFC3339();
  r.SnapshotHost = snap->Hostname;
  r.Target = preflightTarget(scope, p, *snap);
  const fsRoom room = m.room(r.Target);
  r.Filesystem = room.Dir;
  r.FreeBytes = room.Free;
  r.TotalBytes = room.Total;
  // Without the free space no verdict is possible, so the run ends before the size is asked of the
  // repository. This is a warning, so OK can still be true.
  if (room.Err) {
    r.Warnings.push_back(base::Sprintf("could not measure the free space on %s: %s", r.Target,
                                       textfmt::firstLine(room.Err.Message())));
    return finish();
  }
  const std::string path(base::ascii::TrimSpace(p.Path));
  // The path counts only for a node restore; at account scope it is ignored and the whole archive
  // is measured.
  if (scope == "node" && !path.empty()) {
    auto sub = m.subtree(snap->ID, path, gate->Backup);
    // RequiredBytes stays 0 after a failure, so judgeRoom adds its own "not measured" warning
    // behind this one and the report carries two.
    if (!sub) r.Warnings.push_back("could not total the chosen path: " + textfmt::firstLine(sub.error().Message()));
    else r.RequiredBytes = sub->first, r.RequiredFiles = sub->second;
  } else {
    auto size = m.restoreSize(snap->ID, gate->Backup);
    if (!size)
      r.Warnings.push_back(std::string(scope == "node" ? "could not measure the snapshot: "
                                                       : "could not measure the archive: ") +
                           textfmt::firstLine(size.error().Message()));
    else r.RequiredBytes = size->first, r.RequiredFiles = size->second;
    if (scope == "account")
      r.Warnings.push_back(
          "this is the compressed archive; what the unpacked account needs is in the archive's own header and the "
          "dry run reports it");
  }
  // Must follow the measurements, since it reads the required, free and total bytes already stored
  // in the report.
  judgeRoom(r, scope == "node" ? "this restore" : "staging this archive");
  if (p.InPlace)
    r.Warnings.push_back(
        "this writes over the live filesystem; run `kelvctl reconcile` afterwards, the state under the services has "
        "changed");
  return finish();
}

std::string RestorePreflight::Text() const {
  std::string s = base::Sprintf("restore preflight (%s)\n", Scope);
  s += base::Sprintf("repository    %s — %s", Repository, RepositoryOK ? "reachable" : "unreachable");
  if (!RepositoryDetail.empty()) s += " (" + RepositoryDetail + ")";
  s += "\n";
  if (Locked) s += base::Sprintf("lock          %s\n", LockDetail);
  if (!Snapshot.empty()) s += base::Sprintf("snapshot      %s (%s, %s)\n", Snapshot, SnapshotAt, SnapshotHost);
  // Account is filled in at account scope only, so a node report has no such line even if the
  // caller passed an account.
  if (!Account.empty())
    s += base::Sprintf("account       %s %s\n", Account,
                       AccountExists ? "exists — matching resources are overwritten"
                                     : "does not exist yet — everything is created");
  if (!Target.empty()) s += base::Sprintf("target        %s (filesystem %s)\n", Target, Filesystem);
  if (Headroom == "unknown")
    s += base::Sprintf("space         not measured — %s free on %s\n", textfmt::humanBytes(FreeBytes), Filesystem);
  else
    s += base::Sprintf("space         %s needed, %s free on %s (%s)\n", textfmt::humanBytes(RequiredBytes),
                       textfmt::humanBytes(FreeBytes), Filesystem, Headroom);
  for (const std::string& b : Blockers) s += "blocked: " + b + "\n";
  for (const std::string& w : Warnings) s += "warning: " + w + "\n";
  while (s.ends_with('\n')) s.pop_back();
  return s;
}

}  // namespace kelvra::archive
