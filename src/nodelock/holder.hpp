// The holder record of the node write lock: who holds it, for what and since
// when. Published as compact JSON in <dir>/.lock.holder while the lock is
// held; it only informs (messages, the API's busy refusal, the lock view).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/duration.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::nodelock {

struct Holder {
  int64_t PID = 0;       // process id of the holder
  std::string Op;        // the operation being run
  std::string Task;      // the task being run (task runner only)
  std::string Actor;     // who asked: "cli", or the task's actor
  bool Yields = false;   // a batch that hands the lock over between units
  std::string Progress;  // "%d of %d %s"
  std::string Since;     // RFC 3339, to the second
};
KV_RECORD(Holder,
          KV_FIELD(PID, R"(json:"pid")"),
          KV_FIELD(Op, R"(json:"op,omitempty")"),
          KV_FIELD(Task, R"(json:"task,omitempty")"),
          KV_FIELD(Actor, R"(json:"actor,omitempty")"),
          KV_FIELD(Yields, R"(json:"yields,omitempty")"),
          KV_FIELD(Progress, R"(json:"progress,omitempty")"),
          KV_FIELD(Since, R"(json:"since")"));

// How long the holder has held the lock: 0 for none, for a `Since` that does
// not parse, and for one in the future.
base::Duration Held(const std::optional<Holder>& h, base::Time now);

// The holder in words, for messages: "ssl.renew (task t-1), 3 of 9 sites,
// running for 2m5s"; "another process (pid 42)" without an operation;
// "another operation" for none.
std::string Describe(const std::optional<Holder>& h, base::Time now);

}  // namespace kelvra::nodelock
