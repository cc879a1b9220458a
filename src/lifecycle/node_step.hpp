// The node write lock for the short steps of an operation that runs beside
// it: an unlocked mutation does its long work (an account's own tools, her
// files, transfers) without the lock, and takes it only for the steps that
// change the node's own records (a ledger entry, a stored card, a host key,
// a restored account's records), so no account's code ever holds the node.
#pragma once

#include <memory>
#include <string>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "nodelock/lock.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::lifecycle {

// As long as a locked mutation on the command line waits for the node.
inline constexpr base::Duration kNodeLockWait{20 * base::Duration::Minute};

// How long a first turn under the lock waits, one taken before the
// operation changed anything: as long as its caller waits for the node
// (Ctx::LockWait), so with the node held it ends node_busy as a locked
// mutation would. A later turn, which records work already done, waits
// kNodeLockWait.
base::Duration firstTurnWait(const opreg::Ctx& ctx);

// The lock, described as held by `op` for the caller, waited for at most
// `wait` (a "waiting for the node" line in the log when it has to wait);
// node_busy naming the holder when the wait runs out.
base::Result<std::unique_ptr<nodelock::Handle>> nodeLockFor(const opreg::Ctx& ctx, const std::string& op,
                                                            base::Duration wait);

}  // namespace kelvra::lifecycle
