// The node write lock as seen from outside: whether a change runs now,
// which, for whom, since when. Only looks: never takes, waits for or breaks
// the lock, and needs no root.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "nodelock/holder.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::lifecycle {

struct NodeLockView {
  std::string State;  // "free" or "busy"
  std::string Op;
  std::string Task;
  std::string Actor;
  int64_t PID = 0;
  std::string Progress;
  bool Yields = false;
  std::string Since;
  int64_t HeldSeconds = 0;
  std::string Summary;

  std::string Text() const;
};
KV_RECORD(NodeLockView, KV_FIELD(State, R"(json:"state")"), KV_FIELD(Op, R"(json:"op,omitempty")"),
          KV_FIELD(Task, R"(json:"task,omitempty")"), KV_FIELD(Actor, R"(json:"actor,omitempty")"),
          KV_FIELD(PID, R"(json:"pid,omitempty")"), KV_FIELD(Progress, R"(json:"progress,omitempty")"),
          KV_FIELD(Yields, R"(json:"yields,omitempty")"), KV_FIELD(Since, R"(json:"since,omitempty")"),
          KV_FIELD(HeldSeconds, R"(json:"held_seconds,omitempty")"),
          KV_FIELD(Summary, R"(json:"summary,omitempty")"));

struct NodeLockParams {};
KV_RECORD(NodeLockParams);

// The directory the lock lives in; paths::Tasks() unless replaced.
std::function<std::string()>& nodeLockDir();

NodeLockView nodeLockViewOf(const std::optional<nodelock::Holder>& holder, base::Time now);
base::Result<NodeLockView> nodeLock(opreg::Ctx& ctx, const NodeLockParams&);

void registerNodeLock();

}  // namespace kelvra::lifecycle
