// The firewall's audit log, folded into one entry per transaction.
//
// The log is ModSecurity's native serial format with the parts A (header),
// B (request), F (response headers), H (trailer with the rule messages) and
// Z (end). ModSecurity 2 writes boundaries as "--<id>-<letter>--", ModSecurity
// 3 as "---<id>---<letter>--". Entries of one transaction that share a
// unique id (an engine writes two for one request now and then) are merged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "logtail/files.hpp"

namespace kelvra::logtail {

class WAFFolder : public Folder {
 public:
  std::string Host;        // only this website's entries (lower case); empty: all
  bool Detecting = false;  // the website runs in detect mode: "would have refused"

  std::vector<LogEntry> Fold(std::string_view line) override;
  std::vector<LogEntry> Flush() override;

  // One transaction as read so far.
  struct txn {
    std::string boundary;  // the boundary id of its parts
    std::string id;        // the unique id of part A
    base::Time at;
    std::string client, method, uri, proto, host;
    int64_t status = 0;
    std::vector<std::string> rules, msgs;
    std::optional<int64_t> score;
    std::string severity;
    bool intercepted = false, blocking = false, ms2 = false, ms3 = false;
    bool headerRead = false, requestLineRead = false, statusRead = false;
  };

 private:
  void close(std::vector<LogEntry>& out);
  void pass(txn&& t, std::vector<LogEntry>& out);
  void line(std::string_view l);
  void ruleMessage(std::string_view text, bool modsec3);

  std::optional<txn> cur_;
  std::optional<txn> held_;
  char part_ = 0;  // 0: skipping up to the next boundary
};

// The time of an audit-log header ("15/Dec/2026:15:43:44 +0000"); the zero
// time when it does not parse.
base::Time parseAuditTime(std::string_view text);

}  // namespace kelvra::logtail
