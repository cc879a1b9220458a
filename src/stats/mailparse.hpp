// The mail journal parser: Postfix, Dovecot and Rspamd lines in journalctl's
// short-iso form become mail events counted against local domains, and feed
// the pass's three recorders (sending-limit hits, sender profiles, message
// tracking). Each line is classified with a few substring searches; every
// table is capped, so a flood of mail cannot grow a pass without bound.
//
// A parser serves one pass in one thread; it is never shared.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/record.hpp"
#include "base/time.hpp"
#include "stats/limit_hit.hpp"
#include "stats/mailtrack.hpp"
#include "stats/senders.hpp"

namespace kelvra::stats {

inline constexpr size_t kMailTableCap = 20000;   // queue, origins, senderOf, tracked
inline constexpr size_t kLimitHitsCap = 500;     // new limit-hit keys per pass
inline constexpr size_t kSendersCap = 2000;      // sender profiles per pass and per file
inline constexpr size_t kEvidenceCap = 5;
inline constexpr size_t kTrackFileCap = 20000;   // messages per track day file
inline constexpr size_t kReasonMax = 300;
inline constexpr std::string_view kLimitHitsFile = "mail-limit-hits.json";
inline constexpr std::string_view kHourLimitText = "Kelvra: hourly sending limit reached, please try again later";
inline constexpr std::string_view kBurstLimitText = "Kelvra: sending too fast, please try again shortly";

// One counted fact.
struct mailEvent {
  base::Time At;  // UTC
  std::string Domain;
  std::string Kind;  // sent, received, rejected, bounced, deferred, spam
  int64_t Bytes = 0;
};

// A message the queue manager announced, as stored between passes.
struct QueuedMessage {
  std::string Sender;
  int64_t Size = 0;
  base::Time At;
};
KV_RECORD(QueuedMessage, KV_FIELD(Sender, R"(json:"sender")"), KV_FIELD(Size, R"(json:"size")"),
          KV_FIELD(At, R"(json:"at")"));
using QueueTable = std::map<std::string, QueuedMessage>;

// What is known of where a queued message came from.
struct origin {
  std::string authUser, clientIP, uid, script;
  bool empty() const { return authUser.empty() && clientIP.empty() && uid.empty() && script.empty(); }
};

// One fact of an smtpd, pickup or cleanup line.
struct originNote {
  enum Kind { Smtpd, Pickup, Cleanup } kind = Smtpd;
  std::string login, client;  // smtpd
  std::string uid;            // pickup
  std::string script;         // cleanup
};

// A split journal line; Ident and Message are views into the line it was
// split from, which the caller keeps.
struct journalLine {
  base::Time At;  // UTC
  std::string_view Ident, Message;
};

using domainTest = std::function<bool(std::string_view)>;

// Lets the id tables be searched with a view of the line.
struct idHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using idTable = std::unordered_map<std::string, V, idHash, std::equal_to<>>;

class MailParser {
 public:
  // Without a test no domain is local.
  explicit MailParser(domainTest isLocal = {});

  // Loads the stored queue; entries before now minus 6 calendar days go.
  void Restore(const QueueTable& stored, base::Time now);
  // The events of one journal line (none or one). Never fails.
  std::vector<mailEvent> Line(std::string_view line);
  QueueTable InFlight() const;

  // The recorders' tables of the pass, keyed as their files are.
  const std::map<std::string, LimitHit>& limitHits() const { return limitHits_; }
  const std::map<std::string, SenderProfile>& senders() const { return senders_; }
  const std::map<std::string, TrackedMessage>& tracked() const { return tracked_; }

  void limitHit(base::Time at, std::string_view sender, std::string_view kind);
  void noteOrigin(std::string_view id, const originNote& note);
  void senderSeen(base::Time at, std::string_view domain, std::string_view sender, std::string_view id);
  void track(base::Time at, std::string_view domain, std::string_view direction, int64_t size, std::string_view id,
             std::string_view sender, TrackedRecipient r);
  void forget(std::string_view id);

 private:
  bool local(std::string_view domain) const { return !domain.empty() && isLocal_ && isLocal_(domain); }
  void postfix(const journalLine& l, std::string_view program, std::vector<mailEvent>& out);
  void delivery(const journalLine& l, std::string_view program, std::string_view id, std::string_view rest,
                std::vector<mailEvent>& out);
  void rejection(const journalLine& l, std::string_view msg, std::vector<mailEvent>& out);
  void rspamd(const journalLine& l, std::vector<mailEvent>& out);

  // The UTC date of a moment, remembered for the day of the last call.
  const std::string& day(base::Time at);

  domainTest isLocal_;
  idTable<QueuedMessage> queue_;
  idTable<origin> origins_;
  idTable<std::string> senderOf_;  // queue id -> sender profile key
  std::map<std::string, LimitHit> limitHits_;
  std::map<std::string, SenderProfile> senders_;
  std::map<std::string, TrackedMessage> tracked_;
  int64_t rejects_ = 0;
  int64_t dayNumber_ = INT64_MIN;
  std::string dayText_, key_;
};

// ---- pure functions on text ----
std::optional<journalLine> splitJournal(std::string_view line);
std::string_view tagProgram(std::string_view ident);
// The id and the trimmed rest of a message that begins with a queue id.
std::optional<std::pair<std::string_view, std::string_view>> queueID(std::string_view msg);
std::string_view fieldValue(std::string_view text, std::string_view key);
std::string_view addrField(std::string_view text, std::string_view key);
std::string domainOf(std::string_view address);
std::string listAddress(std::string_view address);
std::string_view statusReason(std::string_view text);
std::string_view rejectReason(std::string_view text);
std::string_view dsnOf(std::string_view text);
std::string cleanScript(std::string_view text);
std::string_view clientAddress(std::string_view rest);
void addEvidence(std::vector<std::string>& list, std::string_view value);
void applyOrigin(SenderProfile& p, const origin* o);
// A reason cut to its first 300 bytes followed by "…".
std::string truncateReason(std::string_view reason);
// Puts one recipient's latest state into a message and recomputes its status.
void upsert(TrackedMessage& m, TrackedRecipient r);
// Folds the pass's record of a message into the stored one.
void merge(TrackedMessage& stored, const TrackedMessage& pass);

}  // namespace kelvra::stats
