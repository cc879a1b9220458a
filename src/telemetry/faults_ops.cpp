/*
 * Turns the outcome of the fault pass, the journal and the stored snapshots into operation results
 * and into the text shown for them. The operations at the end convert their parameters, call Scan,
 * List or ReadSnapshot and move what comes back into a result record. That record's Text method
 * then formats it with the wording helpers near the top. Text works from the record alone, so
 * formatting reads nothing further from the system, and times are printed in UTC.
 */
#include "telemetry/faults_ops.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "state/errors.hpp"
#include "textfmt/text.hpp"

namespace kelvra::telemetry {
namespace {

// The UTF-8 bytes of an em dash, shown in the list where an event has no snapshot.
constexpr std::string_view kDash = "\xE2\x80\x94";

std::string when(base::Time t) { return t.UTC().Format("2006-01-02 15:04:05"); }

}  // namespace

// The figure is left out when it is zero, so a throttle count that rose without any measured time
// still reads as a plain sentence.
std::string faultWords(const FaultEvent& e) {
  if (e.Resource == "cpu")
    return e.ThrottledSeconds > 0 ? base::Sprintf("held at its CPU quota for %.1fs", e.ThrottledSeconds)
                                  : std::string("held at its CPU quota");
  // Kills decide the wording, because a memory event can carry kills while its Count is 0.
  if (e.Resource == "memory")
    return e.Kills > 0 ? base::Sprintf("out of memory, %d process(es) killed", e.Kills)
                       : std::string("refused memory at its ceiling");
  if (e.Resource == "tasks") return "refused a new process at its task limit";
  // An unknown resource is shown under its own name instead of as an empty text.
  return e.Resource;
}

// For example, command "php" with script "public/index.php" and 2 dropped arguments gives "php
// public/index.php (+2 argument(s) not recorded)".
std::string processWords(const FaultProcess& p) {
  std::string out = p.Command;
  if (!p.Script.empty()) out += " " + p.Script;
  if (p.ArgsDropped >= 1) out += base::Sprintf(" (+%d argument(s) not recorded)", p.ArgsDropped);
  return out;
}

std::string noteWords(const FaultNote& n) {
  if (n.Code == "no_processes") return "nothing of this account was running when the snapshot was taken";
  // Count is the number before the cut, so it is larger than the number of rows in the table.
  if (n.Code == "processes_truncated")
    return base::Sprintf("%d processes were running; the %d busiest are listed", n.Count, kMaxFaultProcesses);
  if (n.Code == "no_database") return "the database server did not answer, so no queries are listed";
  return n.Code;
}

std::string FaultsScanned::Text() const {
  std::string out = Baseline
                        ? base::Sprintf("%d account(s) read; this was the first pass, so nothing is reported yet\n", Accounts)
                        : base::Sprintf("%d account(s) read, %d fault(s), %d snapshot(s)\n", Accounts, Events.size(), Snapshots);
  for (const FaultEvent& e : Events)
    out += base::Sprintf("  %-16s %-7s %d\xC3\x97 %s\n", e.Account, e.Resource, e.Count, faultWords(e));
  for (const std::string& n : Notes) out += "  note: " + n + "\n";
  // The renderer ends the text with its own line break.
  return textfmt::trimTrailingNewlines(std::move(out));
}

std::string FaultsList::Text() const {
  if (Events.empty()) return "no faults recorded";
  std::string out = "WHEN                 ACCOUNT          CEILING  TIMES  SNAPSHOT\n";
  for (const FaultEvent& e : Events) {
    // The id wins over the damped mark. A bare dash is left for an event that was allowed a
    // snapshot but got none, as when writing it failed.
    const std::string snapshot = !e.SnapshotID.empty() ? e.SnapshotID
                                 : e.Damped            ? std::string(kDash) + " (same incident)"
                                                       : std::string(kDash);
    out += base::Sprintf("%-20s %-16s %-8s %-6d %s\n", when(e.At), e.Account, e.Resource, e.Count, snapshot);
  }
  // The renderer ends the text with its own line break.
  return textfmt::trimTrailingNewlines(std::move(out));
}

std::string FaultsSnapshot::Text() const {
  const FaultSnapshot& s = Snapshot;
  std::string out = base::Sprintf("%s hit its %s ceiling at %s\n", s.Account, s.Resource, when(s.At));
  out += base::Sprintf("memory %s of %s   tasks %d of %d   cpu quota %d%%\n",
                       textfmt::humanBytes(static_cast<int64_t>(s.Usage.MemoryBytes)),
                       textfmt::humanBytes(static_cast<int64_t>(s.Usage.MemoryLimit)), s.Usage.PIDs, s.Usage.PIDsLimit,
                       s.Usage.CPUPercentLimit);
  if (!s.Workers.empty()) {
    std::vector<std::string> parts;
    for (const auto& [command, n] : s.Workers) parts.push_back(base::Sprintf("%d\xC3\x97 %s", n, command));
    // Sorted as text, not by number: "10× a" comes before "2× b".
    std::sort(parts.begin(), parts.end());
    std::string joined;
    for (const std::string& p : parts) joined += (joined.empty() ? "" : ", ") + p;
    out += base::Sprintf("workers %s (limit %d per website)\n", joined, s.Usage.PHPWorkersLimit);
  }
  // An absent list and an empty one both skip the table; the notes at the end say why when there
  // is a reason to give.
  if (s.Processes && !s.Processes->empty()) {
    out += "\n   PID  USER             CPU%   MEMORY    AGE  COMMAND\n";
    for (const FaultProcess& p : *s.Processes)
      out += base::Sprintf("%6d  %-16s %5.1f  %8s %5.0fs  %s\n", p.PID, p.User, p.CPUPercent,
                           textfmt::humanBytes(static_cast<int64_t>(p.RSSBytes)), p.ElapsedSeconds, processWords(p));
  }
  if (!s.Queries.empty()) {
    out += "\nDATABASE\n";
    for (const FaultQuery& q : s.Queries)
      out += base::Sprintf("%5ds  %-20s %-10s %s\n", q.Seconds, q.User, q.Command, q.Statement);
  }
  for (const FaultNote& n : s.Notes) out += "\nnote: " + noteWords(n) + "\n";
  // The renderer ends the text with its own line break.
  return textfmt::trimTrailingNewlines(std::move(out));
}

base::Result<FaultsScanned> faultsScan(opreg::Ctx&, const FaultsScanParams&) {
  auto r = Scan();
  if (!r) return base::Fail(r.error());
  return FaultsScanned{.At = r->At, .Accounts = r->Accounts, .Events = std::move(r->Events),
                       .Snapshots = r->Snapshots, .Baseline = r->Baseline, .Notes = std::move(r->Notes)};
}

base::Result<FaultsList> faultsList(opreg::Ctx&, const FaultsListParams& p) {
  base::Time since;
  // A blank value leaves the default time in place, which is handed to List as it is. The error
  // quotes the parameter untrimmed, as the caller typed it.
  if (const std::string_view text = base::ascii::TrimSpace(p.Since); !text.empty()) {
    auto t = base::ParseRFC3339(text);
    if (!t) return base::Fail(base::Errorf("since: %q is not an RFC3339 time", p.Since));
    since = t->UTC();
  }
  auto events = List(since, p.Account, p.Resource, p.Limit, p.Oldest);
  if (!events) return base::Fail(events.error());
  FaultsList out{.Events = std::move(*events)};
  // Snapshots are looked up one by one for the events that have an id. One that cannot be read is
  // left out without failing the list, and its event keeps the id.
  if (p.Snapshots)
    for (const FaultEvent& e : out.Events)
      if (!e.SnapshotID.empty())
        if (auto s = ReadSnapshot(e.SnapshotID)) out.Snapshots[e.SnapshotID] = std::move(*s);
  return out;
}

base::Result<FaultsSnapshot> faultsShow(opreg::Ctx&, const FaultsShowParams& p) {
  auto s = ReadSnapshot(base::ascii::TrimSpace(p.ID));
  if (!s) return base::Fail(state::NotFound("no snapshot %q on this node", p.ID));
  return FaultsSnapshot{std::move(*s)};
}

}  // namespace kelvra::telemetry
