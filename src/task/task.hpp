// The task record: one mutating operation run by the agent or the account
// socket server, as kept in memory and in <task dir>/<id>.json.
//
// The JSON form is read by other programs (the log viewer reads id, op and the
// log lines), so the keys, their order and what is left out when empty are
// fixed by the KV_RECORD declarations below.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "opreg/failure.hpp"

namespace kelvra::task {

// One of the six states; the text is the JSON value.
using State = std::string;
inline const State Pending = "pending";
inline const State Running = "running";
inline const State Done = "done";
inline const State Failed = "failed";
inline const State Interrupted = "interrupted";
inline const State Cancelled = "cancelled";
// All states, in the order they are listed wherever all are named.
inline const std::vector<State> States = {Pending, Running, Done, Failed, Interrupted, Cancelled};

// Parameters by JSON name, secrets already redacted.
using Params = std::map<std::string, base::Any>;

struct LogLine {
  int64_t N = 0;      // 1 for the task's first line, then without gaps
  std::string Time;   // RFC 3339, UTC, whole seconds
  std::string Level;  // "info" or "warning"
  std::string Text;
};
KV_RECORD(LogLine,
  KV_FIELD(N, R"(json:"n")"),
  KV_FIELD(Time, R"(json:"time")"),
  KV_FIELD(Level, R"(json:"level")"),
  KV_FIELD(Text, R"(json:"text")"));

struct Progress {
  int64_t Done = 0;
  int64_t Total = 0;  // always positive
  std::string Label;
};
KV_RECORD(Progress,
  KV_FIELD(Done, R"(json:"done")"),
  KV_FIELD(Total, R"(json:"total")"),
  KV_FIELD(Label, R"(json:"label,omitempty")"));

// A task as handed out by the store: an independent copy. The failure, the
// progress and the result are immutable once set and may be shared.
struct Task {
  std::string ID;
  std::string Op;
  std::string Actor;
  task::Params Params;
  task::State State;
  base::Any Result;
  std::shared_ptr<opreg::Failure> Error;
  std::shared_ptr<task::Progress> Progress;
  std::string Deadline;
  std::string CreatedAt;
  std::string StartedAt;
  std::string FinishedAt;
  std::vector<LogLine> Log;

  // done, failed, interrupted or cancelled.
  bool Terminal() const;
};

// Whether the actor is a hosting account ("user:<name>"): the runner gives
// each its own share, and the store keeps a bounded number of its records.
bool IsAccount(const std::string& actor);
KV_RECORD(Task,
  KV_FIELD(ID, R"(json:"id")"),
  KV_FIELD(Op, R"(json:"op")"),
  KV_FIELD(Actor, R"(json:"actor")"),
  KV_FIELD(Params, R"(json:"params,omitempty")"),
  KV_FIELD(State, R"(json:"state")"),
  KV_FIELD(Result, R"(json:"result,omitempty")"),
  KV_FIELD(Error, R"(json:"error,omitempty")"),
  KV_FIELD(Progress, R"(json:"progress,omitempty")"),
  KV_FIELD(Deadline, R"(json:"deadline,omitempty")"),
  KV_FIELD(CreatedAt, R"(json:"created_at")"),
  KV_FIELD(StartedAt, R"(json:"started_at,omitempty")"),
  KV_FIELD(FinishedAt, R"(json:"finished_at,omitempty")"),
  KV_FIELD(Log, R"(json:"log")"));

// Maps any error onto a failure: a Failure in the chain is copied; a missing
// parameter gives parameter_required with the field's JSON name; anything
// else gives internal with the error's text.
opreg::Failure AsFailure(const base::Error& err);

}  // namespace kelvra::task
