// The database server's slow-query log (MariaDB and MySQL), folded into one
// entry per slow statement: level "warning", the statement's lines joined by
// blanks as its text, and the fields "user", query_time, lock_time,
// rows_sent and rows_examined as the header comments give them.
//
// An entry is dated by its "# Time:" line (RFC 3339, with or without a
// fraction, or the older "yymmdd hh:mm:ss", UTC without a zone), else by
// the first "SET timestamp=" line. A statement is complete at its ";", at
// the next "# Time:" line, at a second "# User@Host:" line or at the end of
// the file (FlushSlow). With `UserPrefix` set only statements of users whose
// name begins with it come out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logtail/files.hpp"

namespace kelvra::logtail {

class SlowFolder : public Folder {
 public:
  std::string UserPrefix;

  std::vector<LogEntry> Fold(std::string_view path, std::string_view line) override;
  std::vector<LogEntry> FlushSlow(std::string_view path);
  std::vector<LogEntry> Flush(std::string_view path) override { return FlushSlow(path); }
  // Finishes the entry being built (given out when it has a statement and
  // its user passes UserPrefix) and starts afresh.
  std::vector<LogEntry> close();

 private:
  void start();

  std::optional<LogEntry> cur_;
  std::string user_;
  std::vector<std::string> stmt_;
  bool dated_ = false;
};

// The time of a "# Time:" line: RFC 3339 with or without fractional
// seconds, or "yymmdd hh:mm:ss" (with or without a space-padded hour); the
// zero time when none reads.
base::Time parseSlowTime(std::string_view text);

}  // namespace kelvra::logtail
