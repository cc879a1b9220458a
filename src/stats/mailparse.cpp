/*
 * Turns mail journal lines into counted events for local domains, and on the way fills the tables
 * of limit hits, sender profiles and tracked messages. Line splits off time, tag and message, then
 * picks the Postfix or Rspamd path by tag prefix. Postfix spreads one message over several lines
 * sharing a queue id, so queue_, origins_ and senderOf_ keep what earlier lines told until qmgr
 * reports the id removed. Lines must therefore come in journal order: a status line knows its
 * sender and size only if the qmgr line came first or Restore loaded the entry.
 */
#include "stats/mailparse.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "stats/store.hpp"

namespace kelvra::stats {
namespace {

using std::string_view;
constexpr auto npos = string_view::npos;

bool contains(string_view s, string_view sub) { return s.find(sub) != npos; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks neither bounds nor digits; the caller must have verified that the n characters from at
// are digits. "07" gives 7.
int num(string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// A moment of the form 2006-01-02T15:04:05[.frac](Z|+07:00), in UTC: the
// offset must carry its colon. Read by hand, as it is on every line.
std::optional<base::Time> moment(string_view s) {
  // The length test must come first, as the others index into s. Twenty characters is the shortest
  // form, ending in "Z", so s[19] exists below.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (!isDigit(s[i])) return std::nullopt;
  const int year = num(s, 0, 4), month = num(s, 5, 2), mday = num(s, 8, 2);
  const int hour = num(s, 11, 2), minute = num(s, 14, 2), second = num(s, 17, 2);
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59 || mday < 1) return std::nullopt;
  // Must follow the month check, so that daysIn is asked only about months 1 to 12.
  if (mday > daysIn(year, month)) return std::nullopt;
  size_t i = 19;
  int64_t nsec = 0;
  if (s[i] == '.') {
    ++i;
    const size_t from = i;
    // The first fraction digit is worth 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000.
    // After nine digits scale has reached 0, and further digits are read but add nothing.
    int64_t scale = 100000000;
    while (i < s.size() && isDigit(s[i])) {
      nsec += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    // A dot without a digit after it is refused.
    if (i == from) return std::nullopt;
  }
  const string_view zone = s.substr(i);
  int offset = 0;
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !isDigit(zone[1]) || !isDigit(zone[2]) ||
        zone[3] != ':' || !isDigit(zone[4]) || !isDigit(zone[5]))
      return std::nullopt;
    const int oh = num(zone, 1, 2), om = num(zone, 4, 2);
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  // The offset is subtracted to reach UTC: 10:00:00+02:00 has offset 7200 and becomes 08:00:00.
  const int64_t sec = daysFromCivil(year, month, mday) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return base::Time::Unix(sec, nsec);
}

// Eighteen digits fit in int64_t whatever they are, so the loop can't overflow. Empty, longer or
// non-numeric text gives 0, which track and merge treat as "size not known yet".
int64_t decimal(string_view s) {
  if (s.empty() || s.size() > 18) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// An empty result means the status isn't tracked; delivery then skips its tracking step.
std::string_view trackStatus(string_view status) {
  if (status == "sent") return "accepted";
  if (status == "bounced" || status == "expired") return "bounced";
  if (status == "deferred") return "deferred";
  return {};
}

// Orders recipient states from best to worst, so that upsert can give a message the worst state
// among its recipients. Unknown text ranks 0 and never wins.
int statusRank(string_view s) {
  if (s == "accepted") return 1;
  if (s == "deferred") return 2;
  if (s == "bounced") return 3;
  if (s == "rejected") return 4;
  return 0;
}

// Works for 0 to 99 only: 7 gives "07".
std::string two(int v) { return {char('0' + v / 10), char('0' + v % 10)}; }

}  // namespace

// ---- field functions ----

std::optional<journalLine> splitJournal(string_view line) {
  // Traced on "<time> mx1 postfix/smtp[812]: 4F2A: to=<a@x>": the time ends at the first space,
  // the host "mx1" is skipped, the tag runs to the next colon and loses "[812]", and Message is
  // "4F2A: to=<a@x>". A line lacking one of these parts is dropped whole.
  const size_t sp = line.find(' ');
  if (sp == npos || sp == 0) return std::nullopt;
  const std::optional<base::Time> at = moment(line.substr(0, sp));
  if (!at) return std::nullopt;
  const string_view rest = base::ascii::TrimSpace(line.substr(sp));
  const size_t host = rest.size() > 1 ? rest.find(' ', 1) : npos;
  if (host == npos) return std::nullopt;
  const string_view after = rest.substr(host + 1);
  const size_t colon = after.size() > 1 ? after.find(':', 1) : npos;
  if (colon == npos) return std::nullopt;
  string_view ident = after.substr(0, colon);
  if (const size_t b = ident.find('['); b != npos && b >= 1) ident = ident.substr(0, b);
  return journalLine{.At = *at, .Ident = ident, .Message = base::ascii::TrimSpace(after.substr(colon + 1))};
}

// Takes what follows the last slash, so "postfix/submission/smtpd" and "postfix/smtpd" both give
// "smtpd". A tag without a slash comes back unchanged.
string_view tagProgram(string_view ident) {
  const size_t slash = ident.rfind('/');
  return slash == npos ? ident : ident.substr(slash + 1);
}

std::optional<std::pair<string_view, string_view>> queueID(string_view msg) {
  const size_t colon = msg.find(':');
  // An id has 1 to 20 characters, all hex digits. This keeps ordinary prefixes such as "warning:"
  // or "NOQUEUE:" from being taken for an id.
  if (colon == npos || colon < 1 || colon > 20) return std::nullopt;
  for (size_t i = 0; i < colon; ++i)
    if (!isHex(msg[i])) return std::nullopt;
  return std::pair{msg.substr(0, colon), base::ascii::TrimSpace(msg.substr(colon + 1))};
}

// Takes the first occurrence of key, up to a comma, a space or the end of the text. "size=5120,
// nrcpt=1" with key "size=" gives "5120". A missing key and an empty value look the same to the
// caller.
string_view fieldValue(string_view text, string_view key) {
  const size_t p = text.find(key);
  if (p == npos) return {};
  const string_view v = text.substr(p + key.size());
  return v.substr(0, v.find_first_of(", "));
}

// The key must include the opening "<". The first match counts, so "to=<a@x>, orig_to=<b@x>" with
// key "to=<" gives "a@x". The result is empty for a missing key, for an unclosed bracket and for
// the null sender "<>".
string_view addrField(string_view text, string_view key) {
  const size_t p = text.find(key);
  if (p == npos) return {};
  const string_view v = text.substr(p + key.size());
  const size_t gt = v.find('>');
  return gt == npos ? string_view{} : v.substr(0, gt);
}

// Splits at the last '@' and lowercases the domain, so results can be compared directly. No '@',
// or nothing after it, gives an empty string, which local() refuses.
std::string domainOf(string_view address) {
  const size_t at = address.rfind('@');
  if (at == npos || at + 1 == address.size()) return {};
  return base::ascii::ToLower(address.substr(at + 1));
}

std::string listAddress(string_view address) {
  constexpr string_view kEnd = "@localhost.mlmmj";
  if (address.size() <= 15 || !address.ends_with(kEnd)) return std::string(address);
  const string_view pre = address.substr(0, address.size() - kEnd.size());
  const size_t dash = pre.find("--");
  if (dash == npos || dash < 1 || dash + 2 >= pre.size()) return std::string(address);
  std::string out(pre.substr(dash + 2));
  out += '@';
  out += pre.substr(0, dash);
  return out;
}

string_view statusReason(string_view text) {
  const size_t st = text.find("status=");
  if (st == npos) return {};
  const size_t open = text.find('(', st);
  if (open == npos) return {};
  // Searching from the end keeps inner brackets: "status=sent (250 ok (queued))" gives "250 ok
  // (queued)". Without a closing bracket after the opening one, the reason runs to the end of the
  // text.
  size_t close = text.rfind(')');
  if (close == npos || close < open) close = text.size();
  return base::ascii::TrimSpace(text.substr(open + 1, close - open - 1));
}

string_view rejectReason(string_view text) {
  constexpr string_view kKey = "reject: ";
  const size_t p = text.find(kKey);
  if (p == npos) return {};
  string_view v = text.substr(p + kKey.size());
  // The envelope fields that follow the reason are cut off here; delivery details are read from
  // the whole message instead.
  if (const size_t f = v.find("; from=<"); f != npos) v = v.substr(0, f);
  return base::ascii::TrimSpace(v);
}

string_view dsnOf(string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && base::ascii::IsSpace(text[i])) ++i;
    const size_t from = i;
    while (i < text.size() && !base::ascii::IsSpace(text[i])) ++i;
    string_view w = text.substr(from, i - from);
    if (w.size() >= 5 && (w[0] == '4' || w[0] == '5') && w[1] == '.' && std::count(w.begin(), w.end(), '.') == 2) {
      if (w.back() == ':') w.remove_suffix(1);
      return w;
    }
  }
  return {};
}

// Keeps printable ASCII only, at most 200 characters. The second trim is needed because dropped
// bytes or the cut can leave a space at either end.
std::string cleanScript(string_view text) {
  text = base::ascii::TrimSpace(text);
  std::string out;
  for (char c : text) {
    if (out.size() >= 200) break;
    const auto u = static_cast<unsigned char>(c);
    if (u >= 32 && u <= 126) out += c;
  }
  return std::string(base::ascii::TrimSpace(out));
}

string_view clientAddress(string_view rest) {
  const size_t p = rest.find("client=");
  if (p == npos) return {};
  const size_t open = rest.find('[', p);
  if (open == npos) return {};
  const size_t close = rest.find(']', open + 1);
  if (close == npos) return {};
  return rest.substr(open + 1, close - open - 1);
}

// Keeps the first kEvidenceCap distinct values to arrive, in sorted order; later ones are ignored,
// even if they would sort earlier. Adding a known value changes nothing, so callers may apply the
// same origin repeatedly.
void addEvidence(std::vector<std::string>& list, string_view value) {
  if (value.empty() || list.size() >= kEvidenceCap) return;
  if (std::find(list.begin(), list.end(), value) != list.end()) return;
  list.emplace_back(value);
  std::sort(list.begin(), list.end());
}

void applyOrigin(SenderProfile& p, const origin* o) {
  if (!o || o->empty()) return;
  addEvidence(p.AuthUsers, o->authUser);
  addEvidence(p.ClientIPs, o->clientIP);
  addEvidence(p.UIDs, o->uid);
  addEvidence(p.Scripts, o->script);
}

// Cutting an already cut reason gives the same text again, since its first kReasonMax bytes are
// unchanged. merge relies on this when it sends stored reasons through upsert once more.
std::string truncateReason(string_view reason) {
  if (reason.size() <= kReasonMax) return std::string(reason);
  std::string out(reason.substr(0, kReasonMax));
  out += "\u2026";
  return out;
}

void upsert(TrackedMessage& m, TrackedRecipient r) {
  // Lowercased before the search, so that spellings differing only in case share one entry.
  r.To = base::ascii::ToLower(r.To);
  r.At = r.At.UTC();
  r.Reason = truncateReason(r.Reason);
  auto same = std::find_if(m.Recipients.begin(), m.Recipients.end(),
                           [&](const TrackedRecipient& x) { return x.To == r.To; });
  if (same != m.Recipients.end())
    *same = std::move(r);
  else
    m.Recipients.push_back(std::move(r));
  // The status is worked out afresh from all recipients, so it can improve as well as worsen. With
  // one accepted and one deferred, the message is "deferred"; once the second is accepted, its
  // entry is replaced and the message returns to "accepted".
  std::string_view status = "accepted";
  int rank = 0;
  for (const TrackedRecipient& x : m.Recipients)
    if (const int k = statusRank(x.Status); k > rank) {
      rank = k;
      status = x.Status;
    }
  m.Status = std::string(status);
}

// Keeps the earliest At and the latest UpdatedAt, and fills sender, size and direction only where
// stored has none. Recipients from pass overwrite stored ones with the same address, so pass must
// be the newer of the two.
void merge(TrackedMessage& stored, const TrackedMessage& pass) {
  if (stored.At.IsZero() || (!pass.At.IsZero() && pass.At.Before(stored.At))) stored.At = pass.At;
  if (pass.UpdatedAt.After(stored.UpdatedAt)) stored.UpdatedAt = pass.UpdatedAt;
  if (stored.From.empty()) stored.From = pass.From;
  if (stored.Size == 0) stored.Size = pass.Size;
  if (stored.Direction.empty()) stored.Direction = pass.Direction;
  for (const TrackedRecipient& r : pass.Recipients) upsert(stored, r);
}

// ---- the parser ----

MailParser::MailParser(domainTest isLocal) : isLocal_(std::move(isLocal)) {}

// An entry dated exactly at the cutoff stays, and an id already in queue_ keeps its present entry.
// The stored table is ordered by id, so when the cap is reached it is the highest ids that are
// left out, whatever their age.
void MailParser::Restore(const QueueTable& stored, base::Time now) {
  const base::Time cutoff = now.UTC().Add(base::Duration(-6 * 24 * base::Duration::Hour));
  for (const auto& [id, q] : stored) {
    if (queue_.size() >= kMailTableCap) break;
    if (!q.At.Before(cutoff)) queue_.emplace(id, q);
  }
}

// Copies the queue into an ordered map, the form Restore takes. Origins and sender links aren't
// part of it.
QueueTable MailParser::InFlight() const { return QueueTable(queue_.begin(), queue_.end()); }

// Drops the working state of one id. Postfix can reuse short queue ids, and a new message would
// otherwise inherit the old one's origin. Sender profiles and tracked messages are results of the
// pass and stay.
void MailParser::forget(std::string_view id) {
  if (auto it = queue_.find(id); it != queue_.end()) queue_.erase(it);
  if (auto it = origins_.find(id); it != origins_.end()) origins_.erase(it);
  if (auto it = senderOf_.find(id); it != senderOf_.end()) senderOf_.erase(it);
}

const std::string& MailParser::day(base::Time at) {
  const int64_t sec = at.Unix();
  // Rounds down for moments before 1970 too: for -1 the quotient is 0 and the remainder negative,
  // giving day -1.
  const int64_t n = sec / 86400 - (sec % 86400 < 0);
  if (n != dayNumber_) {
    dayNumber_ = n;
    dayText_ = dayText(at);
  }
  // The reference is to a member that the next call for another day overwrites; copy the text to
  // keep it longer.
  return dayText_;
}

std::vector<mailEvent> MailParser::Line(string_view line) {
  std::vector<mailEvent> out;
  auto l = splitJournal(line);
  if (!l) return out;
  if (l->Ident.starts_with("postfix"))
    postfix(*l, tagProgram(l->Ident), out);
  else if (l->Ident.starts_with("rspamd"))
    rspamd(*l, out);
  return out;  // dovecot and anything else: no event
}

void MailParser::postfix(const journalLine& l, string_view program, std::vector<mailEvent>& out) {
  const string_view msg = l.Message;
  // Checked before the queue id, since a limit hit needs only the sender's address. The line goes
  // on to the steps below, so a refusal can be recorded as both a limit hit and a rejection.
  if (contains(msg, kHourLimitText))
    limitHit(l.At, addrField(msg, "from=<"), "hour");
  else if (contains(msg, kBurstLimitText))
    limitHit(l.At, addrField(msg, "from=<"), "burst");

  const auto q = queueID(msg);
  if (q) {
    const auto [id, rest] = *q;
    if (program == "smtpd") {
      if (contains(rest, "client="))
        noteOrigin(id, {.kind = originNote::Smtpd, .login = std::string(fieldValue(rest, "sasl_username=")),
                        .client = std::string(clientAddress(rest))});
    } else if (program == "pickup") {
      if (const string_view uid = fieldValue(rest, "uid="); !uid.empty())
        noteOrigin(id, {.kind = originNote::Pickup, .uid = std::string(uid)});
    } else if (program == "cleanup") {
      constexpr string_view kMark = "kelvra-script:";
      if (const size_t m = rest.rfind(kMark); m != npos)
        if (std::string s = cleanScript(rest.substr(m + kMark.size())); !s.empty())
          noteOrigin(id, {.kind = originNote::Cleanup, .script = std::move(s)});
    }
  }
  // Tested on the whole message, because a refusal before queueing carries "NOQUEUE" and so has no
  // id. It returns early, so a reject line never reaches delivery.
  if (contains(msg, "reject:")) return rejection(l, msg, out);
  if (q) delivery(l, program, q->first, q->second, out);
}

void MailParser::delivery(const journalLine& l, string_view program, string_view id, string_view rest,
                          std::vector<mailEvent>& out) {
  if (program == "qmgr") {
    if (rest.starts_with("removed")) return forget(id);
    if (!contains(rest, "from=<")) return;
    const string_view sender = addrField(rest, "from=<");
    const int64_t size = decimal(fieldValue(rest, "size="));
    if (queue_.size() < kMailTableCap) {  // a full table neither stores nor replaces
      if (auto it = queue_.find(id); it != queue_.end())
        it->second = {std::string(sender), size, l.At};
      else
        queue_.emplace(std::string(id), QueuedMessage{std::string(sender), size, l.At});
    }
    // The null sender has no domain and so makes no profile.
    if (std::string dom = domainOf(sender); local(dom)) senderSeen(l.At, dom, base::ascii::ToLower(sender), id);
    return;
  }
  if (!contains(rest, "status=")) return;
  const string_view status = fieldValue(rest, "status=");
  const string_view rcpt = addrField(rest, "to=<");
  const std::string rdom = domainOf(rcpt);
  // Stands in for an id that isn't in queue_: empty sender, size 0. Its domain is then not local,
  // so only the recipient's side can be recorded.
  static const QueuedMessage kUnknown;
  const auto it = queue_.find(id);
  const QueuedMessage& entry = it == queue_.end() ? kUnknown : it->second;
  const std::string sdom = domainOf(entry.Sender);
  const bool sLocal = local(sdom), rLocal = local(rdom);
  const bool localDelivery = program == "lmtp" || program == "local" || program == "virtual";

  if (const string_view mapped = trackStatus(status); !mapped.empty()) {
    TrackedRecipient r{.To = listAddress(rcpt), .Status = std::string(mapped), .At = l.At,
                             .Relay = std::string(fieldValue(rest, "relay=")),
                             .Delay = std::string(fieldValue(rest, "delay=")),
                             .DSN = std::string(fieldValue(rest, "dsn=")), .Reason = std::string(statusReason(rest))};
    // The time the message was queued, not that of this attempt, decides the day in track's key. A
    // retry after midnight thus updates the same record instead of starting a second one.
    const base::Time msgAt = it == queue_.end() ? l.At : entry.At;
    // Mail within one domain is tracked once, as "out"; between two local domains it gets a record
    // under each.
    const bool in = rLocal && rdom != sdom;
    // The recipient is copied only if the inbound record below still needs it.
    if (sLocal) track(msgAt, sdom, "out", entry.Size, id, entry.Sender, in ? r : std::move(r));
    if (in) track(msgAt, rdom, "in", entry.Size, id, entry.Sender, std::move(r));
  }

  if (status == "sent") {
    // Handing mail to a mailbox counts as received for the recipient's domain; any other program
    // counts as sent for the sender's. The byte count is 0 if the queue entry is unknown.
    if (localDelivery) {
      if (rLocal) out.push_back({l.At, rdom, "received", entry.Size});
    } else if (sLocal) {
      out.push_back({l.At, sdom, "sent", entry.Size});
    }
  } else if (status == "bounced" || status == "expired" || status == "deferred") {
    const char* kind = status == "deferred" ? "deferred" : "bounced";
    // A failure is counted once, for the sender's domain if that is local and otherwise for the
    // recipient's.
    if (sLocal)
      out.push_back({l.At, sdom, kind, 0});
    else if (rLocal)
      out.push_back({l.At, rdom, kind, 0});
  }
}

void MailParser::rejection(const journalLine& l, string_view msg, std::vector<mailEvent>& out) {
  const string_view rcpt = addrField(msg, "to=<");
  const std::string rdom = domainOf(rcpt);
  if (!local(rdom)) return;
  ++rejects_;
  const base::Time at = l.At;
  // Gives the refusal an id of its own, as it may have no queue id. The running number separates
  // refusals within one second: the third of the pass, at 09:05:07 UTC, is "rejected-090507-3".
  const std::string id =
      "rejected-" + two(at.Hour()) + two(at.Minute()) + two(at.Second()) + "-" + std::to_string(rejects_);
  const string_view reason = rejectReason(msg);
  track(at, rdom, "in", 0, id, addrField(msg, "from=<"),
        {.To = std::string(rcpt), .Status = "rejected", .At = at, .DSN = std::string(dsnOf(reason)),
         .Reason = std::string(reason)});
  out.push_back({at, rdom, "rejected", 0});
}

// Rspamd's default log line gives the action in its metric's verdict,
// "(default: T (add header): [...]", and the envelope recipients as
// "rcpts: <a@x,b@y>"; a log_format that writes "action: " and "rcpt: <" is
// read too.
namespace {
string_view rspamdAction(string_view msg) {
  constexpr string_view kMetric = "(default: ";
  if (const size_t p = msg.find(kMetric); p != npos) {
    string_view rest = msg.substr(p + kMetric.size());
    const size_t open = rest.find('(');
    // The bracket must follow a single-letter result: in "T (add header): [" it stands at index 2,
    // and the first word inside, "add", is returned. Otherwise the "action: " form is tried.
    if (open != npos && open <= 2) {
      rest = rest.substr(open + 1);
      if (const size_t close = rest.find(')'); close != npos) return rest.substr(0, rest.find_first_of(" )"));
    }
  }
  return fieldValue(msg, "action: ");
}
}  // namespace

void MailParser::rspamd(const journalLine& l, std::vector<mailEvent>& out) {
  const string_view action = rspamdAction(l.Message);
  // Only first words arrive here: "add" for "add header", "soft" for "soft reject", "rewrite" for
  // "rewrite subject". Other actions make no event.
  if (action != "add" && action != "soft" && action != "reject" && action != "rewrite") return;
  string_view rcpts = addrField(l.Message, " rcpts: <");
  if (rcpts.empty()) rcpts = addrField(l.Message, "rcpt: <");
  // One event per local domain among the recipients.
  std::vector<std::string> seen;
  while (!rcpts.empty()) {
    const size_t comma = rcpts.find(',');
    std::string dom = domainOf(rcpts.substr(0, comma));
    rcpts = comma == npos ? string_view{} : rcpts.substr(comma + 1);
    if (!local(dom) || std::find(seen.begin(), seen.end(), dom) != seen.end()) continue;
    out.push_back({l.At, dom, "spam", 0});
    seen.push_back(std::move(dom));
  }
}

// ---- recorders ----

void MailParser::limitHit(base::Time at, string_view sender, string_view kind) {
  if (sender.empty()) return;
  const std::string lower = base::ascii::ToLower(sender);
  at = at.UTC();
  const std::string& d = day(at);
  // One record per day, kind and sender. key_ is a buffer shared by the recorders, so its content
  // holds only until the next one runs.
  key_.assign(d).append("|").append(kind).append("|").append(lower);
  auto it = limitHits_.find(key_);
  if (it == limitHits_.end()) {
    // The cap stops new keys only; senders already listed go on being counted.
    if (limitHits_.size() >= kLimitHitsCap) return;
    it = limitHits_
             .emplace(key_, LimitHit{.Day = d, .Kind = std::string(kind), .Sender = lower, .Domain = domainOf(lower),
                                    .FirstAt = at.RFC3339()})
             .first;
  }
  it->second.LastAt = at.RFC3339();
  it->second.Count++;
}

void MailParser::noteOrigin(string_view id, const originNote& note) {
  if (id.empty()) return;
  auto it = origins_.find(id);
  if (it == origins_.end()) {
    if (origins_.size() >= kMailTableCap) return;
    it = origins_.emplace(std::string(id), origin{}).first;
  }
  origin& o = it->second;
  switch (note.kind) {
    case originNote::Smtpd:
      // A later non-empty value replaces the earlier one; an empty one never erases it.
      if (!note.login.empty()) o.authUser = base::ascii::ToLower(note.login);
      if (!note.client.empty()) o.clientIP = note.client;
      break;
    case originNote::Pickup:
      if (!note.uid.empty()) o.uid = note.uid;
      break;
    case originNote::Cleanup:
      if (!note.script.empty()) o.script = note.script;
      break;
  }
  // Covers a note that arrives after the qmgr line: senderOf_ leads to the profile already
  // counted. In the usual order there is no link yet, and senderSeen picks the origin up itself.
  if (auto link = senderOf_.find(id); link != senderOf_.end())
    if (auto p = senders_.find(link->second); p != senders_.end()) applyOrigin(p->second, &o);
}

void MailParser::senderSeen(base::Time at, string_view domain, string_view sender, string_view id) {
  if (domain.empty() || sender.empty()) return;
  at = at.UTC();
  const std::string& d = day(at);
  key_.assign(d).append("|").append(sender);
  auto it = senders_.find(key_);
  if (it == senders_.end()) {
    if (senders_.size() >= kSendersCap) return;
    it = senders_
             .emplace(key_, SenderProfile{.Day = d, .Domain = std::string(domain), .Sender = std::string(sender),
                                         .FirstAt = at})
             .first;
  }
  SenderProfile& p = it->second;
  p.Messages++;
  p.LastAt = at;
  const auto o = origins_.find(id);
  const origin* known = o == origins_.end() ? nullptr : &o->second;
  // Counts messages for which no login is known at this point, including those with no origin at
  // all.
  if (!known || known->authUser.empty()) p.Script++;
  if (!id.empty()) {
    // An id seen again is pointed at the latest profile, so later notes go to the day of the
    // newest sighting.
    if (auto link = senderOf_.find(id); link != senderOf_.end())
      link->second = it->first;
    else if (senderOf_.size() < kMailTableCap)
      senderOf_.emplace(std::string(id), it->first);
  }
  applyOrigin(p, known);
}

void MailParser::track(base::Time at, string_view domain, string_view direction, int64_t size, string_view id,
                       string_view sender, TrackedRecipient r) {
  if (domain.empty() || id.empty()) return;
  at = at.UTC();
  // The domain is part of the key so that one message can have separate outbound and inbound
  // records. Recipients in the same domain share a record.
  key_.assign(domain).append("|").append(day(at)).append("|").append(id);
  auto it = tracked_.find(key_);
  if (it == tracked_.end()) {
    if (tracked_.size() >= kMailTableCap) return;
    it = tracked_
             .emplace(key_, TrackedMessage{.ID = std::string(id), .Domain = std::string(domain),
                                                     .Direction = std::string(direction), .At = at,
                                                     .From = base::ascii::ToLower(sender), .Size = size})
             .first;
  }
  TrackedMessage& m = it->second;
  // Fills in what was unknown when the record was made, as when its first status line had no queue
  // entry.
  if (m.From.empty()) m.From = base::ascii::ToLower(sender);
  if (m.Size == 0) m.Size = size;
  m.UpdatedAt = at;
  upsert(m, std::move(r));
}

}  // namespace kelvra::stats
