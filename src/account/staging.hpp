// An account's archive staging directory and the lock in it. The lock is
// held by each archive of the account the node writes beside the node write
// lock (backup.account, backup.accounts, move.export) and by each restore
// of hers while it writes her home and her databases beside it
// (archive::lockAccountStaging takes it, always before the node's). What
// runs under the node write lock never waits for it: refuseWhileStaging
// asks once. Such a restore writes nothing of hers before its first turn
// under the node lock, so once a step holding the node lock found the lock
// free, no restore of hers writes beside it until it lets go of the node.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::account {

// /var/lib/kelvra/backup/accounts/<account>
std::string stagingDir(const std::string& account);
// <staging directory>/.lock
std::string stagingLock(const std::string& account);

// A conflict while the account's staging lock is held, `doing` saying what
// waits for it ("remove the account"); nil while it is free or was never
// made.
base::Error refuseWhileStaging(const std::string& account, std::string_view doing);

}  // namespace kelvra::account
