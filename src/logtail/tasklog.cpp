/*
 * Shows a task's log by reading its JSON record from disk and turning each log line into an entry.
 * Tail reads once and keeps the newest matches; Follow reads the whole record again each Period
 * and hands out the lines past the count it has seen, until the task is terminal.
 */
#include "logtail/tasklog.hpp"

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "logtail/parse.hpp"
#include "opreg/failure.hpp"

namespace kelvra::logtail {

base::Result<task::Task> taskLogReader::read() const {
  auto text = base::ReadFile(paths::Tasks() + "/" + id + ".json");
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist()))
      return base::Fail(opreg::Fail("not_found", "task", base::Sprintf("no task %s on this node", id)));
    return base::Fail(text.error());
  }
  task::Task t;
  if (auto r = base::UnmarshalJSON(*text, t); !r)
    return base::Fail(opreg::Fail("log_unreadable", "task", base::Sprintf("task %s has an unreadable record", id)));
  return t;
}

std::vector<LogEntry> taskLogReader::entries(const task::Task& t) const {
  std::vector<LogEntry> out;
  out.reserve(t.Log.size());
  for (const task::LogLine& l : t.Log) {
    LogEntry e;
    if (auto at = base::ParseRFC3339(l.Time)) e.At = at->UTC();
    e.Level = ParseTaskLevel(l.Level);
    e.Text = l.Text;
    e.Fields = {{"task", t.ID}, {"op", t.Op}, {"n", std::to_string(l.N)}};
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::vector<LogEntry>> taskLogReader::Tail(const base::Context&, const Query& q) const {
  auto t = read();
  if (!t) return base::Fail(t.error());
  std::vector<LogEntry> kept;
  for (LogEntry& e : entries(*t))
    if (q.Keep(e)) kept.push_back(std::move(e));
  if (q.Lines > 0 && static_cast<int64_t>(kept.size()) > q.Lines)
    kept.erase(kept.begin(), kept.end() - static_cast<ptrdiff_t>(q.Lines));
  return kept;
}

base::Error taskLogReader::Follow(const base::Context& ctx, const Query& q, const EntryFunc& fn) const {
  size_t seen = 0;
  // A failed first read is passed over: seen stays 0, so a record readable by the next round is
  // given from its first line.
  if (auto t = read()) {
    if (t->Terminal()) return {};
    seen = t->Log.size();
  }
  for (;;) {
    if (ctx.Wait(Period)) return {};
    auto t = read();
    if (!t) return {};
    std::vector<LogEntry> all = entries(*t);
    // If the log shrank from 10 lines to 4, counting resumes at 4, and only lines added after that
    // come out.
    if (all.size() < seen) seen = all.size();
    for (size_t i = seen; i < all.size(); i++)
      if (q.Keep(all[i]))
        if (base::Error err = fn(all[i])) return err;
    // Tested after the lines are handed out, so those written as the task ended are still
    // delivered.
    if (t->Terminal()) return {};
    seen = all.size();
  }
}

}  // namespace kelvra::logtail
