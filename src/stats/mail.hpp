// The mail side of the statistics: the journal pass (`Collector::CollectMail`)
// reads what Postfix, Dovecot and Rspamd logged since the stored journal
// cursor, lets the parser (mailparse.hpp) turn it into events and folds them
// into per-domain, per-UTC-day files of hourly counters; `MailBuckets` reads
// them back.
//
//   mail/cursor.json            mailCursor
//   mail/totals.json            {<domain>: MailTotal}
//   mail/queue.json             {<queue id>: QueuedMessage}
//   mail/<domain>/<day>.json    mailDayFile
//   mail-limit-hits.json        [LimitHit]
//   mail-senders.json           [SenderProfile]
//   mailtrack/<domain>/<day>.json
//
// A pass stages all of them and commits them together, so a pass that fails
// at any point, or a crash, leaves the store as it was and the next pass
// reads the same journal lines again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"
#include "base/time.hpp"
#include "stats/store.hpp"

namespace kelvra::stats {

// One bucket of mail statistics.
struct MailBucket {
  std::string Domain;
  base::Time Start;
  std::string Resolution;
  int64_t Sent = 0, Received = 0, Rejected = 0, Bounced = 0, Deferred = 0, Spam = 0, BytesIn = 0, BytesOut = 0;
};
KV_RECORD(MailBucket, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Start, R"(json:"start")"),
          KV_FIELD(Resolution, R"(json:"resolution")"), KV_FIELD(Sent, R"(json:"sent")"),
          KV_FIELD(Received, R"(json:"received")"), KV_FIELD(Rejected, R"(json:"rejected")"),
          KV_FIELD(Bounced, R"(json:"bounced")"), KV_FIELD(Deferred, R"(json:"deferred")"),
          KV_FIELD(Spam, R"(json:"spam")"), KV_FIELD(BytesIn, R"(json:"bytes_in")"),
          KV_FIELD(BytesOut, R"(json:"bytes_out")"));

// Where the journal was left.
struct mailCursor {
  std::string Cursor;
  base::Time LastAt;  // the latest event moment any pass saw
};
KV_RECORD(mailCursor, KV_FIELD(Cursor, R"(json:"cursor")"), KV_FIELD(LastAt, R"(json:"last_at")"));

// The counters of one hour or one day.
struct mailHourJSON {
  int64_t Sent = 0, Received = 0, Rejected = 0, Bounced = 0, Deferred = 0, Spam = 0, BytesIn = 0, BytesOut = 0;

  void add(std::string_view kind, int64_t bytes);
  // No event counted (the byte sums are not looked at).
  bool empty() const { return Sent == 0 && Received == 0 && Rejected == 0 && Bounced == 0 && Deferred == 0 && Spam == 0; }
};
KV_RECORD(mailHourJSON, KV_FIELD(Sent, R"(json:"sent")"), KV_FIELD(Received, R"(json:"received")"),
          KV_FIELD(Rejected, R"(json:"rejected")"), KV_FIELD(Bounced, R"(json:"bounced")"),
          KV_FIELD(Deferred, R"(json:"deferred")"), KV_FIELD(Spam, R"(json:"spam")"),
          KV_FIELD(BytesIn, R"(json:"bytes_in")"), KV_FIELD(BytesOut, R"(json:"bytes_out")"));

// One domain's mail day.
struct mailDayFile {
  std::string Domain;
  std::string Day;
  std::map<std::string, mailHourJSON> Hours;  // "0" to "23", UTC
  std::optional<mailHourJSON> Total;
  base::Time UpdatedAt;
};
KV_RECORD(mailDayFile, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Day, R"(json:"day")"),
          KV_FIELD(Hours, R"(json:"hours")"), KV_FIELD(Total, R"(json:"total")"),
          KV_FIELD(UpdatedAt, R"(json:"updated_at")"));

MailBucket mailBucketOf(std::string_view domain, base::Time start, const mailHourJSON& c, std::string_view resolution);

// The arguments journalctl is run with, from the stored cursor.
std::vector<std::string> journalArgs(const std::string& cursor);
// journalctl before 255 writes short-iso offsets without the colon
// ("+0000"); this puts it in ("+00:00"), leaving every other line alone.
void colonOffset(std::string& line);

struct MailBucketsResult {
  std::vector<MailBucket> Buckets;
  bool Truncated = false;
};

}  // namespace kelvra::stats
