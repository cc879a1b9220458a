/*
 * Takes the node lock on the tasks directory with a bounded wait, turning a timeout into an
 * operation failure that names the holder and labelling a lock it gets with the new one.
 */
#include "lifecycle/node_step.hpp"

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "opreg/failure.hpp"

namespace kelvra::lifecycle {

// Without a LockWait in the context, this gives 20 minutes.
base::Duration firstTurnWait(const opreg::Ctx& ctx) { return ctx.LockWait.value_or(kNodeLockWait); }

base::Result<std::unique_ptr<nodelock::Handle>> nodeLockFor(const opreg::Ctx& ctx, const std::string& op,
                                                            base::Duration wait) {
  const std::string dir = paths::Tasks();
  auto handle = nodelock::AcquireWait(dir, wait, [&] {
    auto holder = nodelock::Peek(dir);
    ctx.Logf("waiting for the node: %s", nodelock::Describe(holder ? *holder : std::nullopt, base::Time::Now()));
  });
  if (!handle) {
    // Only ErrBusy becomes node_busy; other lock errors go back to the caller as they are.
    if (!base::Is(handle.error(), nodelock::ErrBusy())) return base::Fail(handle.error());
    // Peeked afresh, since the holder may have changed during the wait; a failed peek is described
    // as no known holder, so the caller still gets node_busy.
    auto holder = nodelock::Peek(dir);
    return base::Fail(opreg::Fail(
        "node_busy", "",
        base::Sprintf("this node is busy with %s; %s did not start (waited %s). Try again when it has finished",
                      nodelock::Describe(holder ? *holder : std::nullopt, base::Time::Now()), op, wait)));
  }
  (*handle)->Describe({.Op = op, .Actor = ctx.Actor});
  return handle;
}

}  // namespace kelvra::lifecycle
