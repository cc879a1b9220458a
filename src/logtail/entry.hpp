// The log viewer's vocabulary: one entry shape and the eight severity levels
// with the spellings accepted for them. Parsers of other subsystems (fail2ban's
// log, for one) produce these entries for the viewer's sources.
//
// Everything here is pure; the level table is a constant.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::logtail {

// One log event. `At` is the zero time when the line carried no readable time.
struct LogEntry {
  base::Time At;
  std::string Level;
  std::string Text;
  std::map<std::string, std::string> Fields;
};
KV_RECORD(LogEntry, KV_FIELD(At, R"(json:"at")"), KV_FIELD(Level, R"(json:"level")"), KV_FIELD(Text, R"(json:"text")"),
          KV_FIELD(Fields, R"(json:"fields,omitempty")"));

// The canonical level of any accepted spelling ("err" gives "error", "7"
// gives "debug"), trimmed and case-folded; empty and false for anything else.
struct ParsedLevel {
  std::string Level;
  bool Ok = false;
};
ParsedLevel ParseLevel(std::string_view word);
// emerg 0 … debug 7; an empty or unknown level counts as info (6).
int Priority(std::string_view level);

}  // namespace kelvra::logtail
