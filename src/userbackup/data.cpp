/*
 * Removes what customer backups stored for one account, in a fixed order, stopping at the first
 * failure that matters.
 */
#include "userbackup/data.hpp"

#include <unistd.h>

#include <cerrno>

#include "account/tree.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "state/store.hpp"
#include "userbackup/dest.hpp"
#include "userbackup/policy.hpp"

namespace kelvra::userbackup {

base::Error RemoveUserBackupData(std::string_view account) {
  // Worked out first, so a failure here returns before anything is deleted.
  auto statePath = userBackupStatePath(account);
  if (!statePath) return statePath.error();
  if (base::Error err = account::removeTree(userDestDir(account))) return err;
  // rmdir removes only an empty directory, so other files kept there survive.
  const std::string dir = paths::Etc() + "/accounts/" + std::string(account);
  (void)::rmdir(dir.c_str());
  if (::unlink(statePath->c_str()) != 0 && errno != ENOENT) return base::PathError("remove", *statePath, errno);
  // The run-lock file stays (lockUserBackupRuns).
  if (auto unrecorded = userBackupUnrecordedPath(account); unrecorded) (void)::unlink(unrecorded->c_str());
  return nullptr;
}

}  // namespace kelvra::userbackup
