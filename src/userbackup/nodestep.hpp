// The node write lock for the steps of a customer backup or restore that
// change the node's own records (the run ledger, a destination's host key,
// the restored account's records); the gather, the transfers and the worker
// run beside it, in the account's own share of the runner.
#pragma once

#include <memory>
#include <string>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "nodelock/lock.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::userbackup {

// As long as a locked mutation on the command line waits for the node.
inline constexpr base::Duration kNodeLockWait{20 * base::Duration::Minute};

// The lock, described as held by `op` for the caller, waited for at most
// `wait` (a "waiting for the node" line in the log when it has to wait);
// node_busy naming the holder when the wait runs out.
base::Result<std::unique_ptr<nodelock::Handle>> nodeLockFor(const opreg::Ctx& ctx, const std::string& op,
                                                            base::Duration wait);

}  // namespace kelvra::userbackup
