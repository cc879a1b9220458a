/*
 * Gives each account a private staging directory and two flock-style locks in it, the staging lock
 * and the install lock. The functions that take a lock first make sure the directory exists, since
 * the lock files live in it, while refuseWhileStaging only probes and creates nothing. Wherever
 * both locks matter, the install lock is looked at before the staging lock: an install holds both,
 * and asking in the other order would report it as a backup, move or restore.
 */
#include "account/staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "homedoor/door.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"

namespace kelvra::account {

std::string stagingDir(const std::string& account) { return paths::VarLib() + "/backup/accounts/" + account; }

namespace {

constexpr std::string_view kLockName = ".lock";
constexpr std::string_view kInstallLockName = ".install.lock";

}  // namespace

std::string stagingLock(const std::string& account) { return stagingDir(account) + "/" + std::string(kLockName); }

std::string installLock(const std::string& account) {
  return stagingDir(account) + "/" + std::string(kInstallLockName);
}

namespace {

base::Error makeStagingDir(const std::string& account) {
  const std::string dir = stagingDir(account);
  if (base::Error err = base::MkdirAll(dir, 0700)) return err;
  // The mode given to mkdir reaches only a directory newly made, and is cut by the umask; the
  // chmod brings one that was already there to 0700 as well.
  if (::chmod(dir.c_str(), 0700) != 0) return base::PathError("chmod", dir, errno);
  return {};
}

// Whether the lock file at `path` is held by someone; a missing file is free.
base::Result<bool> heldNow(const std::string& path) {
  // Without O_CREAT a probe never leaves a lock file behind, and flock needs no write access to
  // the descriptor. A symbolic link at the path is an error through O_NOFOLLOW, not a free lock.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return base::Fail(base::PathError("open", path, errno));
  }
  // Taking the lock is the test. If it succeeds, the close below drops it again, so the answer
  // holds for that moment only and reserves nothing for the caller.
  const int rc = ::flock(fd, LOCK_EX | LOCK_NB);
  // Saved before close, which may overwrite errno.
  const int e = errno;
  ::close(fd);
  if (rc == 0) return false;
  // EWOULDBLOCK alone means another holder. Other failures are passed on, so that a lock that
  // could not be tested is never reported as free.
  if (e != EWOULDBLOCK) return base::Fail(base::PathError("flock", path, e));
  return true;
}

base::Error installRunning(const std::string& account, std::string_view doing) {
  return opreg::Fail("conflict", "",
                     base::Sprintf("an application install into account %s is running; %s once it is done", account,
                                   doing));
}

base::Error jobRunning(const std::string& account, std::string_view doing) {
  return opreg::Fail("conflict", "",
                     base::Sprintf("a backup, move or restore of account %s is running; %s once it is done", account,
                                   doing));
}

}  // namespace

base::Error clearStaging(const std::string& account) {
  const std::string dir = stagingDir(account);
  auto door = homedoor::Door::Open(dir, homedoor::kAnyOwner);
  if (!door) return homedoor::Missing(door.error()) ? base::Error() : door.error();
  auto entries = door->List("");
  if (!entries) return entries.error();
  bool kept = false;
  for (const base::DirEntry& e : *entries) {
    // A flock belongs to the opened file, not to its name: with the name removed, the next job
    // would create a second file and lock that while the first lock is still held.
    if (e.name == kLockName || e.name == kInstallLockName) {
      kept = true;
      continue;
    }
    if (base::Error err = door->RemoveTree(e.name)) return err;
  }
  // Without a lock file the directory goes too; one made meanwhile keeps it.
  if (!kept && ::rmdir(dir.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
    return base::PathError("remove", dir, errno);
  return nullptr;
}

base::Result<base::FileLock> lockStaging(const std::string& account) {
  if (base::Error err = makeStagingDir(account)) return base::Fail(err);
  return base::FileLock::Acquire(stagingLock(account));
}

base::Result<base::FileLock> keptWhilePresent(const std::string& account, base::FileLock held) {
  // `held` belongs to this call, so the failing return destroys it with the other locals; on
  // success it moves on to the caller.
  if (auto still = state::LoadAccount(account); !still) return base::Fail(still.error());
  return held;
}

base::Result<base::FileLock> lockPresentStaging(const std::string& account) {
  auto held = lockStaging(account);
  if (!held) return base::Fail(held.error());
  return keptWhilePresent(account, std::move(*held));
}

base::Error refuseWhileStaging(const std::string& account, std::string_view doing) {
  auto install = heldNow(installLock(account));
  if (!install) return install.error();
  if (*install) return installRunning(account, doing);
  // Reached only when the install lock was found free, so a held staging lock is put down to a
  // backup, move or restore.
  auto staging = heldNow(stagingLock(account));
  if (!staging) return staging.error();
  if (*staging) return jobRunning(account, doing);
  return nullptr;
}

base::Result<base::FileLock> tryLockStaging(const std::string& account, std::string_view doing) {
  if (base::Error err = makeStagingDir(account)) return base::Fail(err);
  // An install holds the install lock first: it is named when it runs.
  auto install = heldNow(installLock(account));
  if (!install) return base::Fail(install.error());
  if (*install) return base::Fail(installRunning(account, doing));
  auto staging = base::FileLock::Try(stagingLock(account));
  if (!staging) return base::Fail(staging.error());
  // Two layers to tell apart: the Result fails when the lock could not be tried at all, and the
  // value inside is empty when somebody else holds it. Hence the double dereference on success.
  if (!*staging) return base::Fail(jobRunning(account, doing));
  return std::move(**staging);
}

base::Result<InstallHold> holdForInstall(const std::string& account, std::string_view doing) {
  if (base::Error err = makeStagingDir(account)) return base::Fail(err);
  auto install = base::FileLock::Try(installLock(account));
  if (!install) return base::Fail(install.error());
  if (!*install) return base::Fail(installRunning(account, doing));
  // From here the install lock is already held, so tryLockStaging names the install even before
  // the staging lock is taken. If this second step fails, `install` is destroyed on return and a
  // refused install keeps neither lock.
  auto staging = base::FileLock::Try(stagingLock(account));
  if (!staging) return base::Fail(staging.error());
  if (!*staging) return base::Fail(jobRunning(account, doing));
  return InstallHold{std::move(**install), std::move(**staging)};
}

}  // namespace kelvra::account
