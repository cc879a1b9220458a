#include "userbackup/restore.hpp"
#include "userbackup/policy.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "account/staging.hpp"
#include "archive/preflight.hpp"
#include "archive/restore.hpp"
#include "archive/writer.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "userbackup/backups.hpp"
#include "userbackup/create.hpp"
#include "userbackup/digest.hpp"
#include "userbackup/launcher.hpp"
#include "lifecycle/node_step.hpp"
#include "userbackup/ops.hpp"

namespace kelvra::userbackup {

namespace {

// How much may arrive between two measurements of the staging filesystem.
constexpr int64_t kRoomEvery = 1 << 20;

std::mutex& observerMu() {
  static std::mutex mu;
  return mu;
}
std::function<void(const std::string&)>& observer() {
  static std::function<void(const std::string&)> fn;
  return fn;
}

void removeStaging(const std::string& path) {
  {
    std::lock_guard lock(observerMu());
    if (observer()) observer()(path);
  }
  ::unlink(path.c_str());
}

std::string head16(const std::string& digest) { return digest.size() > 16 ? digest.substr(0, 16) : digest; }

base::Error checkBackupID(const std::string& id) {
  if (id.empty()) return opreg::Fail("parameter_required", "id", "name the backup: --id <backup> (kelvctl userbackup list)");
  if (id.find('/') != std::string::npos || id.find('\\') != std::string::npos ||
      id.find("..") != std::string::npos || id.find('\0') != std::string::npos)
    return opreg::Fail("invalid_parameter", "id", base::Sprintf("invalid backup id %q", id));
  return {};
}

// The size this node recorded for backup `id` of the account when it made
// it, or 0 when its ledger does not know it.
int64_t recordedBytes(const std::string& account, const std::string& id) {
  auto ledger = LoadUserBackupState(account);
  if (!ledger) return 0;
  for (const UserBackupRun& run : ledger->Runs)
    if (run.ID == id && run.Error.empty() && run.Bytes > 0) return run.Bytes;
  return 0;
}

// The staging file at `path`, opened or made, locked and emptied: its
// descriptor for the writes, and its lock, held by a second descriptor
// until the last copy of the handle goes. A fetch of the same backup that
// holds the file is waited for (no other lock is held here), and the file
// it removed when it was done is replaced by the one named now.
struct lockedStaging {
  int fd = -1;
  std::shared_ptr<const int> lock;
};
base::Result<lockedStaging> openStagingLocked(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::PathError("open", path, errno));
    auto fail = [&](const char* what) {
      const int e = errno;
      ::close(fd);
      return base::Result<lockedStaging>(base::Fail(base::PathError(what, path, e)));
    };
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) return fail("flock");
    struct stat held{}, named{};
    if (::fstat(fd, &held) != 0) return fail("stat");
    if (::lstat(path.c_str(), &named) != 0 && errno != ENOENT) return fail("stat");
    if (named.st_ino != held.st_ino || named.st_dev != held.st_dev || held.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    if (::ftruncate(fd, 0) != 0) return fail("truncate");
    const int lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lock < 0) return fail("dup");
    return lockedStaging{.fd = fd, .lock = std::shared_ptr<const int>(new int(lock), [](const int* l) {
                           ::close(*l);
                           delete l;
                         })};
  }
}

// Writes `data` at the descriptor's offset, seeking over each whole block
// of zeros instead of writing it, so a stream that is mostly holes (a sparse
// file read through) costs the staging file system its data only. The file
// is cut to its full length once the stream is over (finishHoles).
base::Error writeKeepingHoles(int fd, std::string_view data) {
  constexpr size_t kBlock = 4096;
  static const char zeros[kBlock] = {};
  while (!data.empty()) {
    size_t run = 0;  // bytes of data before the next whole zero block
    while (run < data.size() && (data.size() - run < kBlock || std::memcmp(data.data() + run, zeros, kBlock) != 0))
      run += std::min(kBlock, data.size() - run);
    if (run > 0) {
      if (base::Error err = sys::WriteAll(fd, data.substr(0, run))) return err;
      data.remove_prefix(run);
    }
    size_t hole = 0;
    while (data.size() - hole >= kBlock && std::memcmp(data.data() + hole, zeros, kBlock) == 0) hole += kBlock;
    if (hole > 0) {
      if (::lseek(fd, static_cast<off_t>(hole), SEEK_CUR) < 0) return base::Errno(errno);
      data.remove_prefix(hole);
    }
  }
  return {};
}

// A file written by writeKeepingHoles, given its whole length: a hole at
// its end takes no write, so the length is set here.
base::Error finishHoles(int fd, int64_t length) {
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return base::Errno(errno);
  return {};
}

}  // namespace

std::function<void()>& fetchObserver() {
  static std::function<void()> fn;
  return fn;
}

void setFetchObserverForTesting(std::function<void()> observe) { fetchObserver() = std::move(observe); }

void setStagingObserverForTesting(std::function<void(const std::string& path)> observe) {
  std::lock_guard lock(observerMu());
  observer() = std::move(observe);
}

base::Result<fetchedUserArchive> fetchUserArchive(opreg::Ctx& ctx, const state::Account& account,
                                                  const std::string& id, bool dryRun, const UserDest& dest) {
  if (base::Error err = checkBackupID(id)) return base::Fail(err);
  const std::string& user = account.Username;
  auto control = controlFor("fetch", user, dest);
  if (!control) return base::Fail(control.error());
  control->ID = id;
  control->HeadBytes = dryRun ? kDryRunHeadBytes : 0;

  const std::string dir = paths::At(archive::kRestoreDir);
  if (base::Error err = base::MkdirAll(dir, 0700)) return base::Fail(err);
  const std::string path = dir + "/" + user + "-" + id + ".tar";
  // One fetch of a backup at a time: a second restore of it waits here
  // until the first is done with the file. An earlier, interrupted fetch's
  // file is truncated and replaced; its mode too.
  auto staging = openStagingLocked(path);
  if (!staging) return base::Fail(staging.error());
  const int fd = staging->fd;
  if (::fchmod(fd, 0600) != 0) {
    base::Error err = base::PathError("chmod", path, errno);
    ::close(fd);
    removeStaging(path);
    return base::Fail(err);
  }
  ctx.Logf("fetching %s from %s", id, dest.Name);
  if (fetchObserver()) fetchObserver()();

  // The destination is the account's: what it sends is bounded by what the
  // node itself asked for, never by what the destination claims. A dry run
  // keeps the archive's head and stops the stream there. A backup this node
  // made has its size in the account's run ledger: the stream may bring that
  // much and no more, wherever the room stands. Any other is bounded by the
  // room the node keeps free.
  //
  // A backup in her home counts against her disk, so none of hers is larger
  // than her package lets her hold: past that the stream is something else
  // (a sparse file she planted reads as far more than it holds), and it is
  // stopped there. The stream's holes stay holes in the staging file.
  const int64_t expected = dryRun ? kDryRunHeadBytes : recordedBytes(user, id);
  const int64_t mayHold = account.Limits.DiskMB > 0 ? account.Limits.DiskMB << 20 : 0;
  sha256 digest;
  int64_t written = 0;
  int64_t unmeasured = -1;  // since the last measurement; -1 before the first
  bool headRead = false;    // a dry run's head is whole and the stream was stopped
  auto sink = [&](std::string_view chunk) -> base::Error {
    const int64_t n = static_cast<int64_t>(chunk.size());
    if (dryRun && written + n > expected) {
      const std::string_view rest = chunk.substr(0, static_cast<size_t>(expected - written));
      if (base::Error err = sys::WriteAll(fd, rest)) return base::Errorf("writing %s: %w", path, err);
      written = expected;
      headRead = true;
      return base::New("the head of the archive is read");
    }
    if (expected > 0 && written + n > expected)
      return base::Errorf("the fetch of %s from %s was stopped after %s: %s sent more than the %s %s", id, dest.Name,
                          textfmt::humanBytes(written), dest.Name, textfmt::humanBytes(expected),
                          dryRun ? "a dry run reads" : "this backup was when it was made");
    if (!dryRun && mayHold > 0 && written + n > mayHold)
      return base::Errorf("the fetch of %s from %s was stopped after %s: %s sent more than the %s %s may hold", id,
                          dest.Name, textfmt::humanBytes(written), dest.Name, textfmt::humanBytes(mayHold), user);
    if (expected <= 0 && (unmeasured < 0 || unmeasured + n > kRoomEvery)) {
      // The room is weighed as though the holes kept so far were data: the
      // archive is what arrived, and its unpacking may write them.
      const archive::fsRoom room = archive::filesystemRoom(dir);
      struct stat held{};
      const int64_t holes = ::fstat(fd, &held) == 0 ? std::max<int64_t>(0, written - held.st_blocks * 512) : 0;
      if (!room.Err && archive::headroomFor(n + kRoomEvery + holes, room.Free, room.Total) != "fits")
        return base::Errorf(
            "the fetch of %s from %s was stopped after %s: %s has %s free, and a restore keeps a twentieth of "
            "the filesystem (at least 1 GiB) free",
            id, dest.Name, textfmt::humanBytes(written), room.Dir, textfmt::humanBytes(room.Free));
      unmeasured = 0;
    }
    if (base::Error err = writeKeepingHoles(fd, chunk)) return base::Errorf("writing %s: %w", path, err);
    digest.Write(chunk);
    written += n;
    unmeasured += n;
    return {};
  };
  auto result = runUserWorker(ctx, account, *control, nullptr, sink);
  base::Error closed;
  if (base::Error err = finishHoles(fd, written)) closed = base::PathError("truncate", path, base::ErrnoOf(err));
  if (::close(fd) != 0 && !closed) closed = base::PathError("close", path, errno);
  if ((!result && !headRead) || closed) {
    removeStaging(path);
    return base::Fail(closed ? closed : result.error());
  }

  // The cleanup lets go of the file's lock once the file is gone (and with
  // it the room the file held).
  fetchedUserArchive fetched{.Path = path, .Cleanup = [path, lock = staging->lock]() mutable {
                               removeStaging(path);
                               lock.reset();
                             }};
  if (!dryRun) {
    const std::string got = digest.Hex();
    if (result->Backup && !result->Backup->SHA256.empty()) {
      const std::string want = base::ascii::ToLower(result->Backup->SHA256);
      if (want != got) {
        removeStaging(path);
        return base::Fail(opreg::Fail(
            "invalid_archive", "id",
            base::Sprintf("the archive that came back from %s does not match its recorded checksum (expected %s, got "
                          "%s) — it was damaged or replaced in transit",
                          dest.Name, head16(want), head16(got))));
      }
      ctx.Logf("checksum verified (sha256 %s…)", head16(got));
    } else {
      fetched.Note = "this backup carries no checksum, so only its format could be verified";
    }
  }
  if (result)
    for (const std::string& w : result->Warnings) ctx.Warnf("warning: %s", w);
  return fetched;
}

base::Result<archive::AccountRestoreResult> userBackupRestore(opreg::Ctx& ctx, const UserBackupRestoreParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto scope = requireUserBackups(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  auto dest = resolveDest(scope->Account, scope->Policy, p.Dest);
  if (!dest) return base::Fail(dest.error());
  // The fetch, its checksum, a dry run's plan and the unpacking change
  // nothing of the node's and run beside the node write lock, in the
  // account's own share; so do the placing of her files and maildirs and
  // the loading of her dumps, under her account's lock. The steps that
  // change the node's records and the reconcile take the node lock, with
  // the account's gate and the node record read again under it. A dry run
  // fetches the whole archive too, checksum and all: it makes the same checks
  // of every entry as the restore (the engine's vetArchive), and a manifest
  // alone cannot show a link that leads out of the home.
  // From the fetch on the restore holds her account's lock: one restore of
  // hers at a time, none while the node writes an archive of hers, and her
  // account and domains are not removed while it fetches or writes.
  const std::string user = scope->Account.Username;
  auto held = account::lockPresentStaging(user);
  if (!held) return base::Fail(held.error());
  // The fetch holds her run lock too, so a removal of the backup (or a
  // create's retention) never deletes the archive while it is read; the
  // local copy is hers to restore from once it is fetched.
  std::optional<base::FileLock> running;
  if (auto run = lockUserBackupRuns(ctx, user, "the restore"); !run)
    return base::Fail(run.error());
  else
    running.emplace(std::move(*run));
  auto fetched = fetchUserArchive(ctx, scope->Account, p.ID, false, *dest);
  running.reset();
  if (!fetched) return base::Fail(fetched.error());
  const archive::changingFn locked = archive::underNodeLock(ctx, "userbackup.restore", scope->Node);
  auto underLock = [&](const std::function<base::Error()>& steps) -> base::Error {
    return locked([&]() -> base::Error {
      auto again = requireUserBackups(ctx, user);
      if (!again) return again.error();
      scope->Node = std::move(again->Node);
      return steps();
    });
  };
  auto r = archive::restoreFromArchive(ctx, scope->Node, fetched->Path, base::Sprintf("%s at %s", p.ID, dest->Name),
                                       user,
                                       {.DryRun = p.DryRun, .NoMail = p.NoMail, .NoDB = p.NoDB, .NoDNS = p.NoDNS,
                                        .SelfService = true},
                                       nullptr, nullptr, underLock);
  if (r && !fetched->Note.empty()) r->Warnings.push_back(fetched->Note);
  fetched->Cleanup();
  return r;
}

}  // namespace kelvra::userbackup
