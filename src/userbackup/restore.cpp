#include "userbackup/restore.hpp"
#include "userbackup/policy.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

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

}  // namespace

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

  // The destination is the account's: what it sends is bounded by what the
  // node itself asked for, never by what the destination claims. A dry run
  // keeps the archive's head and stops the stream there. A backup this node
  // made has its size in the account's run ledger: the stream may bring that
  // much and no more, wherever the room stands. Any other is bounded by the
  // room the node keeps free.
  const int64_t expected = dryRun ? kDryRunHeadBytes : recordedBytes(user, id);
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
    if (expected <= 0 && (unmeasured < 0 || unmeasured + n > kRoomEvery)) {
      const archive::fsRoom room = archive::filesystemRoom(dir);
      if (!room.Err && archive::headroomFor(n + kRoomEvery, room.Free, room.Total) != "fits")
        return base::Errorf(
            "the fetch of %s from %s was stopped after %s: %s has %s free, and a restore keeps a twentieth of "
            "the filesystem (at least 1 GiB) free",
            id, dest.Name, textfmt::humanBytes(written), room.Dir, textfmt::humanBytes(room.Free));
      unmeasured = 0;
    }
    if (base::Error err = sys::WriteAll(fd, chunk)) return base::Errorf("writing %s: %w", path, err);
    digest.Write(chunk);
    written += n;
    unmeasured += n;
    return {};
  };
  auto result = runUserWorker(ctx, account, *control, nullptr, sink);
  base::Error closed;
  if (::close(fd) != 0) closed = base::PathError("close", path, errno);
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
  // The fetch runs at the pace of her destination and holds only its own
  // file; the rest holds her account's lock, taken once the archive is
  // here: one restore of hers at a time, none while the node writes an
  // archive of hers, and her account is not removed meanwhile.
  const std::string user = scope->Account.Username;
  auto fetched = fetchUserArchive(ctx, scope->Account, p.ID, false, *dest);
  if (!fetched) return base::Fail(fetched.error());
  auto held = archive::lockAccountStaging(user);
  if (!held) {
    fetched->Cleanup();
    return base::Fail(held.error());
  }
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
