// The log viewer's vocabulary: one entry shape, the eight severity levels
// with the spellings accepted for them, the query every reader answers and
// the reader interface every log source implements. Parsers of other
// subsystems (fail2ban's log, for one) produce these entries too.
//
// Everything here is pure; the level and spelling tables are constants.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::logtail {

// A severity: one of "emerg", "alert", "crit", "error", "warning", "notice",
// "info", "debug"; empty or anything else ranks as "info".
using Level = std::string;

// One log event. `At` is in UTC, and the zero time when the line carried no
// readable time.
struct LogEntry {
  base::Time At;
  logtail::Level Level;
  std::string Text;
  std::map<std::string, std::string> Fields;
};
KV_RECORD(LogEntry, KV_FIELD(At, R"(json:"at")"), KV_FIELD(Level, R"(json:"level")"), KV_FIELD(Text, R"(json:"text")"),
          KV_FIELD(Fields, R"(json:"fields,omitempty")"));

// The canonical level of any accepted spelling ("err" gives "error", "7"
// gives "debug"), trimmed and lower-cased; empty and false for anything else.
struct ParsedLevel {
  logtail::Level Level;
  bool Ok = false;
};
ParsedLevel ParseLevel(std::string_view word);
// emerg 0 … debug 7; an empty or unknown level counts as info (6).
int Priority(std::string_view level);
// Whether `level` is as severe as `other` or more (both ranked by Priority).
bool AtLeast(std::string_view level, std::string_view other);

// The text in lower case, rune by rune as Unicode maps each (invalid bytes
// are kept as they are).
std::string lowerText(std::string_view s);

// The text without Unicode white space at either end.
std::string_view trimSpace(std::string_view s);

// The entries a tail returns at most: 300 for 0 or less, at most 5000.
int64_t ClampLines(int64_t lines);

// What a line parser gives of a line before its entry is built: whether it
// gives one, and the entry's time, level and text (a view of the line).
struct LineGlance {
  bool Ok = false;
  base::Time At;
  logtail::Level Level;
  std::string_view Text;
};

struct Query {
  int64_t Lines = 0;        // a tail's entries at most (ClampLines)
  base::Time Since, Until;  // zero: no bound; both bounds are inclusive
  logtail::Level Level;     // this level and every more severe one; empty: any
  std::string Grep;         // contained in Text, ignoring case; empty: any

  // Whether the entry passes the level, the two bounds and the text, tested
  // in that order; an undated entry fails every bound.
  bool Keep(const LogEntry& e) const { return Keep(e.Level, e.At, e.Text); }
  bool Keep(const LineGlance& g) const { return Keep(g.Level, g.At, g.Text); }
  bool Keep(std::string_view level, const base::Time& at, std::string_view text) const;
};

// Called once per entry; an error ends the follow with it.
using EntryFunc = std::function<base::Error(const LogEntry&)>;

// A log source.
class Reader {
 public:
  virtual ~Reader() = default;
  // Calls fn for every new entry that passes the query, from the moment of
  // the call on; nil when the context ends (or, for some sources, when the
  // source ends), fn's error at once, or the source's own start error.
  virtual base::Error Follow(const base::Context& ctx, const Query& q, const EntryFunc& fn) const = 0;
  // The newest entries that pass the query, oldest first, at most
  // ClampLines(q.Lines).
  virtual base::Result<std::vector<LogEntry>> Tail(const base::Context& ctx, const Query& q) const = 0;
};

// "bufio.Scanner: token too long": a line longer than a reader takes.
const base::Error& ErrTooLong();

// Drops all but the newest `ClampLines(lines)` entries from the front.
void keepNewest(std::vector<LogEntry>& entries, int64_t lines);

}  // namespace kelvra::logtail
