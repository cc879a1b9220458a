// The systemd journal as a log source: journalctl with JSON output, one
// record per line, each record an entry.
//
// A tail runs "journalctl -o json --no-pager <selection> [-p N] [--since ..
// --utc] [--until .. --utc] -n <lines> <match terms>" and keeps what passes
// the query; a follow runs it with "-f -n 0" (no time bounds on the command
// line: the query's bounds apply to the entries) until the context ends or
// the callback fails. journalctl runs bound to the context: it is killed
// (SIGKILL) when the context ends, and when a follow stops for its callback.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "logtail/entry.hpp"

namespace kelvra::logtail {

// A running journalctl (or what stands in for it): its output, owned by
// whoever holds the run and closed by them, and a wait for its end.
struct JournalRun {
  int fd = -1;
  std::function<base::Error()> wait;
};
using JournalRunner =
    std::function<base::Result<JournalRun>(const base::Context& ctx, const std::vector<std::string>& args)>;

// Starts journalctl with the arguments, killed (SIGKILL) once ctx ends;
// "journalctl: <error>" when it cannot be started.
base::Result<JournalRun> startJournalctl(const base::Context& ctx, const std::vector<std::string>& args);

// The keys read of one JSON record; "MESSAGE" kept as its raw JSON text.
struct journalRecord {
  std::string RealtimeTimestamp, Priority, Message, SystemdUnit, SyslogIdentifier, PID, Hostname;
};

inline constexpr size_t kJournalLineStart = 64 << 10;
inline constexpr size_t kJournalLineMax = 4 << 20;

class Journal : public Reader {
 public:
  std::vector<std::string> Units;        // unit names; "*" and "?" patterns allowed
  std::vector<std::string> Match;        // raw match terms, passed last
  std::vector<std::string> Identifiers;  // syslog identifiers
  std::vector<std::string> Contains;     // the message holds one of these (case-sensitive); empty: any
  JournalRunner Runner;                  // replaces startJournalctl when set

  base::Error Follow(const base::Context& ctx, const Query& q, const EntryFunc& fn) const override;
  base::Result<std::vector<LogEntry>> Tail(const base::Context& ctx, const Query& q) const override;

  std::vector<std::string> args(bool follow, const Query& q) const;
  base::Result<JournalRun> run(const base::Context& ctx, const std::vector<std::string>& args) const;
  // The record as an entry; false for an empty or filtered-out message.
  std::pair<LogEntry, bool> entry(const journalRecord& r) const;
};

// Units (patterns left out, ".service" added to a name without a dot) and
// identifiers as match terms joined by "+".
std::vector<std::string> journalTerms(const std::vector<std::string>& units, const std::vector<std::string>& identifiers);
// A JSON string, or an array of byte values (invalid UTF-8 replaced by
// U+FFFD); empty for null or anything else.
std::string decodeJournalMessage(std::string_view raw);
// Reads the output line by line (64 KiB growing to 4 MiB; a longer line is
// ErrTooLong) and hands every record to fn; lines that are blank, begin
// with "--" or do not decode are skipped. Nil at the end of the output.
base::Error scanJSONL(int fd, const std::function<base::Error(const journalRecord&)>& fn);

}  // namespace kelvra::logtail
