// An account's archive staging directory and the lock in it. The lock is
// held by each archive of the account the node writes beside the node write
// lock (backup.account, backup.accounts, move.export), by each restore of
// hers from its fetch on while it writes her home and her databases beside
// it (lockPresentStaging or archive::lockAccountStaging takes it, always
// before the node's), and
// by each application install into her home (holdForInstall). What
// runs under the node write lock never waits for it: refuseWhileStaging
// asks once. Such a restore writes nothing of hers before its first turn
// under the node lock, so once a step holding the node lock found the lock
// free, no restore of hers writes beside it until it lets go of the node.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/files.hpp"

namespace kelvra::account {

// /var/lib/kelvra/backup/accounts/<account>
std::string stagingDir(const std::string& account);
// <staging directory>/.lock
std::string stagingLock(const std::string& account);

// <staging directory>/.install.lock, held beside the staging lock by an
// application install, so a refusal can say what runs.
std::string installLock(const std::string& account);

// Removes the account's staging directory with everything below it but its
// lock files, for her removal: whoever holds or waits on one, and a later
// account of the same name, lock the one file, never one made beside it (the
// directory stays with them). A missing directory is no error; nothing in it
// is followed.
base::Error clearStaging(const std::string& account);

// The staging directory (mode 0700) and its lock, waiting for the account's
// other archive jobs. A job that may make the account (a restore or move
// import of her archive) takes it so; one of an account on the node takes it
// through lockPresentStaging.
base::Result<base::FileLock> lockStaging(const std::string& account);

// `held`, the staging lock a job of an account on the node took, once her
// record is read again: she may have been removed while the job waited for
// it (behind a job that ran beside her removal) or since it read her, and
// it then fails as loading her does, the lock let go.
base::Result<base::FileLock> keptWhilePresent(const std::string& account, base::FileLock held);

// lockStaging, then keptWhilePresent: the lock of a job of an account on the
// node (a backup, move export or restore of her own account).
base::Result<base::FileLock> lockPresentStaging(const std::string& account);

// A conflict while the account's staging lock is held, `doing` saying what
// waits for it ("remove the account"): "an application install into account
// %s is running; %s once it is done" while an install holds it, otherwise "a
// backup, move or restore of account %s is running; %s once it is done";
// nil while it is free or was never made.
base::Error refuseWhileStaging(const std::string& account, std::string_view doing);

// The staging lock taken without waiting: refused as refuseWhileStaging
// refuses while another holds it.
base::Result<base::FileLock> tryLockStaging(const std::string& account, std::string_view doing);

// What an application install into the account's home holds for its whole
// run: her staging lock and the install lock, taken without waiting. Refused
// as refuseWhileStaging refuses (`doing`: "install the application").
struct InstallHold {
  base::FileLock install, staging;
};
base::Result<InstallHold> holdForInstall(const std::string& account, std::string_view doing);

}  // namespace kelvra::account
