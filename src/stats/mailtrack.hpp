// Message tracking records: what happened to each message of a local
// domain, envelope data only, one file per domain and UTC day
// (<stats>/mailtrack/<domain>/<YYYY-MM-DD>.json), kept 30 days. The mail
// collection writes them; TrackedMessages answers queries over them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "stats/store.hpp"

namespace kelvra::stats {

inline constexpr int kTrackRetentionDays = 30;
inline constexpr int kTrackDefaultLimit = 500;

// One recipient's latest delivery state.
struct TrackedRecipient {
  std::string To;
  std::string Status;
  base::Time At;
  std::string Relay;
  std::string Delay;
  std::string DSN;
  std::string Reason;
};
KV_RECORD(TrackedRecipient, KV_FIELD(To, R"(json:"to")"), KV_FIELD(Status, R"(json:"status")"),
          KV_FIELD(At, R"(json:"at")"), KV_FIELD(Relay, R"(json:"relay,omitempty")"),
          KV_FIELD(Delay, R"(json:"delay,omitempty")"), KV_FIELD(DSN, R"(json:"dsn,omitempty")"),
          KV_FIELD(Reason, R"(json:"reason,omitempty")"));

// One message as one local domain saw it.
struct TrackedMessage {
  std::string ID;
  std::string Domain;
  std::string Direction;  // "out" or "in"
  base::Time At;          // queued
  base::Time UpdatedAt;   // last event
  std::string From;
  int64_t Size = 0;
  std::string Status;  // accepted, deferred, bounced or rejected
  std::vector<TrackedRecipient> Recipients;
};
KV_RECORD(TrackedMessage, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Domain, R"(json:"domain")"),
          KV_FIELD(Direction, R"(json:"direction")"), KV_FIELD(At, R"(json:"at")"),
          KV_FIELD(UpdatedAt, R"(json:"updated_at")"), KV_FIELD(From, R"(json:"from")"),
          KV_FIELD(Size, R"(json:"size,omitempty")"), KV_FIELD(Status, R"(json:"status")"),
          KV_FIELD(Recipients, R"(json:"recipients")"));

// One domain's day file.
struct trackDayFile {
  std::string Domain;
  std::string Day;
  std::map<std::string, TrackedMessage> Messages;
  bool Full = false;
  base::Time UpdatedAt;
};
KV_RECORD(trackDayFile, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Day, R"(json:"day")"),
          KV_FIELD(Messages, R"(json:"messages")"), KV_FIELD(Full, R"(json:"full,omitempty")"),
          KV_FIELD(UpdatedAt, R"(json:"updated_at")"));

// The filter of TrackedMessages; every empty or zero field lets all pass.
struct TrackQuery {
  std::vector<std::string> Domains;  // empty: every domain directory
  base::Time Since;                  // updated_at not before it
  base::Time Until;                  // at not after it
  std::string Status;                // equal
  std::string Address;               // occurs in the sender or a recipient, lower-cased
  std::string ID;                    // equal without regard to case
  int64_t Limit = 0;                 // below 1: 500

  int64_t limit() const { return Limit > 0 ? Limit : kTrackDefaultLimit; }
  bool matches(const TrackedMessage& m) const;
};

// What Collector::TrackedMessages answers: the matching messages of the day
// files from the UTC day of Since through Until, each with its domain set and
// its recipients sorted by address. A day file that cannot be read or decoded
// is skipped; only a directory that cannot be listed fails.
struct TrackedMessagesResult {
  std::vector<TrackedMessage> Messages;  // latest update first, then by id
  bool Truncated = false;
};

}  // namespace kelvra::stats
