// The firewall's audit log, folded into one entry per transaction that a
// rule matched.
//
// The log is ModSecurity's native serial format with the parts A (header),
// B (request), F (response headers), H (trailer with the rule messages) and
// Z (end). ModSecurity 2 writes boundaries as "--<id>-<letter>--", ModSecurity
// 3 as "---<id>---<letter>--". A closed transaction is held back until the
// next one closes: two records with the same unique id (an engine writes two
// for one request now and then) are merged into one entry.
//
// An entry's text says what became of the request: "refused", "would have
// refused" (the site runs in detection mode) or "logged", then the status,
// method and target, " — ", the last rule message and the rule ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "logtail/files.hpp"

namespace kelvra::logtail {

// One transaction as read so far.
struct wafRecord {
  std::string uid;  // section A's unique id
  base::Time at;    // UTC
  std::string host, method, uri, proto, client;
  int64_t status = 0;
  std::vector<std::string> ruleIDs, messages;
  logtail::Level severity;  // the most severe of the rules'; empty: none
  std::string score;        // the latest "Total Score" of a message, digits
  bool started = false;     // an A boundary opened it
  bool modsec2 = false, intercepted = false, blocking = false, modsec3 = false;

  // Adds a continuation record (the same unique id) to this one.
  void merge(const wafRecord& c);
};

class WAFFolder : public Folder {
 public:
  std::string Host;        // only this website's transactions (any case); empty: all
  bool Detecting = false;  // the website runs in detect mode: "would have refused"

  std::vector<LogEntry> Fold(std::string_view path, std::string_view line) override;
  // The open transaction and the held one.
  std::vector<LogEntry> Flush(std::string_view path) override;

  void readHeadline(std::string_view line);  // section A
  void readRequest(std::string_view line);   // section B
  void readResponse(std::string_view line);  // section F
  void readMessage(std::string_view line);   // section H
  // Ends the current transaction: merged into the held one, or held itself
  // while the one held before is given out.
  std::vector<LogEntry> close();
  // The held transaction as an entry, unless the Host filter drops it.
  std::vector<LogEntry> emit();

 private:
  std::string id_;     // the boundary id of the transaction being read
  char section_ = 0;   // 0: none
  wafRecord rec_;
  std::optional<wafRecord> pending_;
};

// The time of an audit-log header ("15/Dec/2026:15:43:44 +0000", seconds
// possibly with a fraction, as ModSecurity 2 writes them); the zero time
// when it does not parse.
base::Time parseAuditTime(std::string_view text);

}  // namespace kelvra::logtail
