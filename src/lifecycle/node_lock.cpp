/*
 * Reports the node's write lock as a read-only GET operation: nodeLock peeks at the holder record,
 * nodeLockViewOf turns it into a view, and that view carries everything Text needs to print.
 */
#include "lifecycle/node_lock.hpp"

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "nodelock/lock.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"

namespace kelvra::lifecycle {

std::function<std::string()>& nodeLockDir() {
  // The path is worked out on every call, so a change in what paths::Tasks() returns takes effect
  // without replacing the function.
  static std::function<std::string()> dir = [] { return paths::Tasks(); };
  return dir;
}

NodeLockView nodeLockViewOf(const std::optional<nodelock::Holder>& holder, base::Time now) {
  if (!holder) return {.State = "free"};
  // HeldSeconds and Summary share one `now`, so they agree: held since 10:00:00 and seen at
  // 10:02:05 gives 125 and "2m5s".
  return {.State = "busy", .Op = holder->Op, .Task = holder->Task, .Actor = holder->Actor, .PID = holder->PID,
          .Progress = holder->Progress, .Yields = holder->Yields, .Since = holder->Since,
          .HeldSeconds = nodelock::Held(holder, now).ns / base::Duration::Second,
          .Summary = nodelock::Describe(holder, now)};
}

std::string NodeLockView::Text() const {
  if (State != "busy") return "write lock  free — nothing is changing this node";
  std::string out = base::Sprintf("write lock  held — %s", Summary);
  if (!Actor.empty()) out += base::Sprintf("\nby          %s", Actor);
  if (Yields) out += "\nyields      yes — a waiting change runs at the next boundary";
  return out;
}

base::Result<NodeLockView> nodeLock(opreg::Ctx&, const NodeLockParams&) {
  auto holder = nodelock::Peek(nodeLockDir()());
  // Two levels of result: a failed read is an error, while a successful read with no holder is
  // "free".
  if (!holder)
    return base::Fail(opreg::Fail("lock_unreadable", "",
                                  base::Sprintf("cannot read this node's write lock: %v", holder.error())));
  return nodeLockViewOf(*holder, base::Time::Now());
}

void registerNodeLock() {
  opreg::Register<NodeLockParams, NodeLockView>(
      {.Name = "node.lock", .Summary = "Show whether a change is running on this node, and which", .Method = "GET",
       .Path = "/v1/node/lock", .CLI = "node lock"},
      nodeLock);
}

}  // namespace kelvra::lifecycle
