// One task's own log as a log source, read from its task record file
// (/var/lib/kelvra/tasks/<id>.json) on every call, so it works in any
// process on the node without the agent's task store.
//
// A tail gives the task's lines that pass the query, the newest `Lines`
// when that is above 0 and all of them otherwise (no 300/5000 clamp). A
// follow reads the record once a second and gives the lines appended since
// the previous read; it ends quietly once the task is in a terminal state
// (after its last lines), when the record can no longer be read, or when
// the context ends. The task store replaces records by rename, so every
// read sees a whole record.
#pragma once

#include <string>
#include <vector>

#include "base/duration.hpp"
#include "logtail/entry.hpp"
#include "task/task.hpp"

namespace kelvra::logtail {

class taskLogReader : public Reader {
 public:
  // The caller has checked that the id has the form of a task id.
  explicit taskLogReader(std::string id) : id(std::move(id)) {}

  std::string id;
  base::Duration Period = base::Duration(base::Duration::Second);  // the follow's tick

  // not_found "no task %s on this node", log_unreadable "task %s has an
  // unreadable record" (both on field "task"), or the read error.
  base::Result<task::Task> read() const;
  // The task's log lines as entries, in log order.
  std::vector<LogEntry> entries(const task::Task& t) const;

  base::Error Follow(const base::Context& ctx, const Query& q, const EntryFunc& fn) const override;
  base::Result<std::vector<LogEntry>> Tail(const base::Context& ctx, const Query& q) const override;
};

}  // namespace kelvra::logtail
