/*
 * Runs one pass over the mail journal and reads the resulting day files back as buckets.
 * CollectMail takes the lock, loads cursor, queue and totals, and streams journalctl's lines
 * through the parser into day files and totals held in memory. These are then staged on one Pass,
 * together with the limit hits, senders and tracked messages merged into what is stored. A single
 * commit puts them in place, so the cursor moves together with the counts it covers. MailBuckets
 * needs no pass and works from the day files.
 */
#include "stats/mail.hpp"

#include <signal.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "state/store.hpp"
#include "stats/mailparse.hpp"
#include "sys/process.hpp"

namespace kelvra::stats {
namespace {

// The buffer for a cut line starts at 64 KiB. A line may hold up to 1 << 20 = 1048576 bytes, its
// newline not counted; one byte more ends the read with an error.
constexpr size_t kLineStart = 64 << 10, kLineMax = 1 << 20;
constexpr int kTrackKeepDays = 30;

// A domain taken from a log line becomes a directory name, so it has to pass the store's name
// check before a path is built from it.
bool safeName(std::string_view name) { return bool(state::CheckName("domain", name)); }

// The major version journalctl reports ("systemd 252 (252.x)"), 0 when unknown.
int journalVersion() {
  sys::Command cmd{.program = "journalctl", .args = {"--version"}};
  cmd.out = sys::Stream::Capture;
  sys::Completed r = sys::Execute(cmd);
  if (r.err) return 0;
  std::string_view out = r.out;
  const size_t p = out.find("systemd ");
  if (p == std::string_view::npos) return 0;
  int v = 0;
  // For "systemd 252 (252.x)" p + 8 is the first digit, and the loop runs 2, 25, 252 until the
  // space stops it.
  for (size_t i = p + 8; i < out.size() && out[i] >= '0' && out[i] <= '9'; ++i) v = v * 10 + (out[i] - '0');
  return v;
}

// The day before today's UTC date, YYYY-MM-DD.
std::string cutoffDay(base::Time now) { return dayText(dayStart(now).Add(base::Duration(-24 * base::Duration::Hour))); }

// An absent file is no error, so the first pass merges into an empty list.
template <typename T>
base::Result<std::vector<T>> readList(const std::string& path) {
  std::vector<T> list;
  auto found = readJSON(path, list);
  if (!found) return base::Fail(found.error());
  return list;
}

}  // namespace

// Only sent and received carry bytes. An unknown kind changes nothing, though the hour it was
// added to may then exist with all counters at zero.
void mailHourJSON::add(std::string_view kind, int64_t bytes) {
  if (kind == "sent") {
    Sent++;
    BytesOut += bytes;
  } else if (kind == "received") {
    Received++;
    BytesIn += bytes;
  } else if (kind == "rejected") {
    Rejected++;
  } else if (kind == "bounced") {
    Bounced++;
  } else if (kind == "deferred") {
    Deferred++;
  } else if (kind == "spam") {
    Spam++;
  }
}

MailBucket mailBucketOf(std::string_view domain, base::Time start, const mailHourJSON& c, std::string_view resolution) {
  return {.Domain = std::string(domain), .Start = start.UTC(), .Resolution = std::string(resolution),
          .Sent = c.Sent, .Received = c.Received, .Rejected = c.Rejected, .Bounced = c.Bounced,
          .Deferred = c.Deferred, .Spam = c.Spam, .BytesIn = c.BytesIn, .BytesOut = c.BytesOut};
}

std::vector<std::string> journalArgs(const std::string& cursor) {
  std::vector<std::string> args{"-u", "postfix@*", "-u", "postfix", "-u", "dovecot", "-u", "rspamd",
                                "-o", "short-iso", "--no-pager", "--show-cursor"};
  // Without a cursor the read reaches back two days; with one it resumes behind that entry.
  // --show-cursor prints the closing line that readJournal takes the next cursor from.
  args.push_back(cursor.empty() ? "--since=-2 days" : "--after-cursor=" + cursor);
  return args;
}

void colonOffset(std::string& line) {
  const size_t sp = line.find(' ');
  // The sign is looked for five characters before the first space; the check keeps sp - 5 from
  // wrapping on lines such as "-- No entries --", where sp is 2.
  if (sp == std::string::npos || sp < 5) return;
  const char sign = line[sp - 5];
  if (sign != '+' && sign != '-') return;
  for (size_t i = sp - 4; i < sp; ++i)
    if (line[i] < '0' || line[i] > '9') return;
  // In "2026-03-10T12:05:00+0000 mx" the space is at 24 and the sign at 19, so the colon goes in
  // at 22. With "+00:00" the character five back is a digit, and the line was left alone above.
  line.insert(sp - 2, 1, ':');
}

std::string Collector::mailDayPath(std::string_view domain, std::string_view day) const {
  return root() + "/mail/" + std::string(domain) + "/" + std::string(day) + ".json";
}

std::string Collector::trackDayPath(std::string_view domain, std::string_view day) const {
  return root() + "/mailtrack/" + std::string(domain) + "/" + std::string(day) + ".json";
}

// Hands the journal to the handler line by line and returns the closing cursor, empty if none was
// printed. The view passed on is good only during the call, as it points into the chunk or a
// reused buffer. The handler may have seen many lines before an error comes back, so the caller
// must drop what it gathered.
base::Result<std::string> Collector::readJournal(const std::string& cursor,
                                                 const std::function<void(std::string_view)>& handler) const {
  // An unknown version is 0 and counts as old, which does no harm: colonOffset skips offsets that
  // have their colon.
  const bool addColon = journalVersion() < 255;
  std::string next, partial, line;
  partial.reserve(kLineStart);
  bool tooLong = false;
  pid_t child = -1;
  auto take = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // Has to come before the general "--" test, which would swallow the cursor line along with
    // journalctl's other notes.
    if (l.starts_with("-- cursor:")) {
      next = std::string(base::ascii::TrimSpace(l.substr(10)));
      return;
    }
    if (l.starts_with("--")) return;
    if (addColon) {
      line.assign(l);
      colonOffset(line);
      handler(line);
    } else {
      handler(l);
    }
  };
  sys::Command cmd{.program = "journalctl", .args = journalArgs(cursor)};
  cmd.out = sys::Stream::Capture;
  cmd.started = [&](pid_t pid) { child = pid; };
  cmd.out_sink = [&](std::string_view chunk) {
    if (tooLong) return;
    // Whole lines straight from the chunk; only a line cut by the chunk's
    // end is kept over.
    size_t start = 0;
    // A newline first completes the line kept from the chunk before: "ab\ncd" followed by "ef\n"
    // gives "ab" and then "cdef".
    for (size_t nl; (nl = chunk.find('\n', start)) != std::string_view::npos; start = nl + 1) {
      if (!partial.empty()) {
        partial.append(chunk.substr(start, nl - start));
        if (partial.size() > kLineMax) break;
        take(partial);
        partial.clear();
      } else if (nl - start > kLineMax) {
        partial.assign(chunk.substr(start, nl - start));
        break;
      } else {
        take(chunk.substr(start, nl - start));
      }
    }
    // The size is checked again after the tail is added, so a line whose newline never comes
    // cannot grow without bound.
    if (start < chunk.size() && partial.size() <= kLineMax) partial.append(chunk.substr(start));
    if (partial.size() > kLineMax) {
      // A line over the limit: the child can no longer be read, so it goes.
      tooLong = true;
      partial.clear();
      if (child > 0) ::kill(child, SIGKILL);
    }
  };
  sys::Completed r = sys::Execute(cmd);
  // Tested before r.err, so that the kill's own failed exit is not reported in place of the line
  // limit.
  if (tooLong) return base::Fail(base::Errorf("bufio.Scanner: token too long"));
  if (r.err) return base::Fail(base::Errorf("journalctl: %w", r.err));
  // The last line may end without a newline, and it can be the one with the cursor.
  if (!partial.empty()) take(partial);
  return next;
}

// Loads a domain's day file at its first event and counts on in memory from there. An event at
// 23:59:59+02:00 is 21:59 UTC and goes to hour "21". The domain goes into the path, so CollectMail
// checks it before calling.
void Collector::applyMailEvent(std::map<std::string, mailDayFile>& days, const mailEvent& e) const {
  const std::string day = dayText(e.At);
  const std::string key = e.Domain + "|" + day;
  auto it = days.find(key);
  if (it == days.end()) {
    mailDayFile f;
    (void)readJSON(mailDayPath(e.Domain, day), f);
    it = days.emplace(key, std::move(f)).first;
  }
  mailDayFile& f = it->second;
  // A file may lack its total, and f.Total is dereferenced below.
  if (!f.Total) f.Total = mailHourJSON{};
  f.Domain = e.Domain;
  f.Day = day;
  f.Hours[std::to_string(e.At.UTC().Hour())].add(e.Kind, e.Bytes);
  f.Total->add(e.Kind, e.Bytes);
  f.UpdatedAt = now().UTC();
}

// Adds the pass's hits to the stored ones and keeps today and yesterday: on 2026-08-07 the cutoff
// is 2026-08-06, and text comparison orders such days correctly. The keys of hits must have the
// form built here, day, kind and sender, or one sender would get two entries.
base::Error Collector::mergeLimitHits(Pass& pass, const std::map<std::string, LimitHit>& hits) const {
  auto stored = readList<LimitHit>(root() + "/" + std::string(kLimitHitsFile));
  if (!stored) return stored.error();
  const std::string cutoff = cutoffDay(now());
  std::map<std::string, LimitHit> merged;
  for (LimitHit& h : *stored) {
    if (h.Day < cutoff) continue;
    // An empty kind is written out before the key is built, so a stored entry without one meets a
    // new "hour" hit.
    h.Kind = h.limitKind();
    merged[h.Day + "|" + h.Kind + "|" + h.Sender] = std::move(h);
  }
  for (const auto& [key, h] : hits) {
    if (h.Day < cutoff) continue;
    auto [it, fresh] = merged.emplace(key, h);
    // A fresh entry already holds the whole hit; going on would count it twice.
    if (fresh) continue;
    LimitHit& m = it->second;
    m.Count += h.Count;
    if (h.LastAt > m.LastAt) m.LastAt = h.LastAt;
    if (h.FirstAt < m.FirstAt) m.FirstAt = h.FirstAt;
  }
  // With nothing inside the window nothing is staged, and the stored file stays as it is.
  if (merged.empty()) return {};
  std::vector<LimitHit> out;
  out.reserve(merged.size());
  for (auto& [k, h] : merged) out.push_back(std::move(h));
  return pass.writeJSON(std::string(kLimitHitsFile), out);
}

base::Error Collector::mergeSenders(Pass& pass, const std::map<std::string, SenderProfile>& senders) const {
  auto stored = readList<SenderProfile>(root() + "/" + std::string(kSendersFile));
  if (!stored) return stored.error();
  const std::string cutoff = cutoffDay(now());
  std::map<std::string, SenderProfile> merged;
  for (SenderProfile& p : *stored)
    if (p.Day >= cutoff) merged[p.Day + "|" + p.Sender] = std::move(p);
  for (const auto& [key, p] : senders) {
    if (p.Day < cutoff) continue;
    auto it = merged.find(key);
    if (it == merged.end()) {
      // The cap holds back new profiles only; one that is already in the map is still updated.
      if (merged.size() < kSendersCap) merged.emplace(key, p);
      continue;
    }
    SenderProfile& m = it->second;
    m.Messages += p.Messages;
    m.Script += p.Script;
    if (p.LastAt.After(m.LastAt)) m.LastAt = p.LastAt;
    // A zero moment means unset: it gives way to whatever p holds, and a zero in p never replaces
    // a set one.
    if (m.FirstAt.IsZero() || (!p.FirstAt.IsZero() && p.FirstAt.Before(m.FirstAt))) m.FirstAt = p.FirstAt;
    for (const std::string& v : p.AuthUsers) addEvidence(m.AuthUsers, v);
    for (const std::string& v : p.ClientIPs) addEvidence(m.ClientIPs, v);
    for (const std::string& v : p.UIDs) addEvidence(m.UIDs, v);
    for (const std::string& v : p.Scripts) addEvidence(m.Scripts, v);
  }
  if (merged.empty()) return {};
  std::vector<SenderProfile> out;
  out.reserve(merged.size());
  for (auto& [k, p] : merged) out.push_back(std::move(p));
  return pass.writeJSON(std::string(kSendersFile), out);
}

base::Error Collector::writeTrack(Pass& pass, const std::map<std::string, TrackedMessage>& tracked) const {
  std::map<std::string, trackDayFile> files;  // domain "|" day
  for (const auto& [key, m] : tracked) {
    const size_t a = key.find('|');
    // For "shop.test|2026-08-07|3F2A1B0C9D" a is 9 and b is 20. The id is all that follows, so it
    // may hold a '|' itself. Without the test for npos, a + 1 would wrap to 0.
    const size_t b = a == std::string::npos ? a : key.find('|', a + 1);
    if (b == std::string::npos) continue;
    const std::string domain = key.substr(0, a), day = key.substr(a + 1, b - a - 1), id = key.substr(b + 1);
    if (!safeName(domain) || !base::ParseDay(day)) continue;
    auto it = files.find(domain + "|" + day);
    if (it == files.end()) {
      trackDayFile f;
      (void)readJSON(trackDayPath(domain, day), f);
      it = files.emplace(domain + "|" + day, std::move(f)).first;
    }
    trackDayFile& f = it->second;
    f.Domain = domain;
    f.Day = day;
    // A known id is merged even into a full file; a new one beyond the cap is dropped and leaves
    // the Full mark.
    if (auto have = f.Messages.find(id); have != f.Messages.end())
      merge(have->second, m);
    else if (f.Messages.size() < kTrackFileCap)
      f.Messages.emplace(id, m);
    else
      f.Full = true;
  }
  const base::Time at = now().UTC();
  for (auto& [key, f] : files) {
    f.UpdatedAt = at;
    if (base::Error e = pass.writeJSON("mailtrack/" + f.Domain + "/" + f.Day + ".json", f)) return e;
  }
  return {};
}

void Collector::purgeTrack() const { purgeDays(root() + "/mailtrack", kTrackKeepDays); }

std::pair<ScanResult, base::Error> Collector::CollectMail(const std::function<bool(std::string_view)>& isLocal) const {
  ScanResult res;
  auto held = lock();
  if (!held) return {res, held.error()};
  const std::string base = root();
  Pass pass(base, "mail");
  // Comes before the first read, so the files loaded below are those left after an interrupted
  // pass has been dealt with.
  if (base::Error e = pass.recover()) return {res, e};
  mailCursor cursor;
  if (auto found = readJSON(base + "/mail/cursor.json", cursor); !found) return {res, found.error()};
  MailParser parser(isLocal);
  QueueTable queue;
  if (auto found = readJSON(base + "/mail/queue.json", queue); !found) return {res, found.error()};
  // A message may have been queued in an earlier pass and delivered in this one; the delivery line
  // needs the sender and size restored here.
  parser.Restore(queue, now());
  MailTotals totals = loadMailTotals();

  std::map<std::string, mailDayFile> days;
  auto onLine = [&](std::string_view line) {
    res.Lines++;
    for (const mailEvent& e : parser.Line(line)) {
      // Counted before the name check, so Messages includes events whose domain is then skipped.
      res.Messages++;
      if (!safeName(e.Domain)) continue;
      applyMailEvent(days, e);
      MailTotal& t = totals[e.Domain];
      if (e.Kind == "sent")
        t.Sent++;
      else if (e.Kind == "received")
        t.Received++;
      else if (e.Kind == "rejected")
        t.Rejected++;
      if (e.At.After(cursor.LastAt)) cursor.LastAt = e.At;
    }
  };
  auto next = readJournal(cursor.Cursor, onLine);
  // Nothing is staged yet and the handler changed only memory, so returning is enough; from here
  // on fail also drops the staged files.
  if (!next) return {res, next.error()};

  auto fail = [&](base::Error e) {
    pass.discard();
    return std::pair{res, e};
  };
  for (const auto& [key, f] : days)
    if (base::Error e = pass.writeJSON("mail/" + f.Domain + "/" + f.Day + ".json", f)) return fail(e);
  res.Domains = int64_t(days.size());
  // An empty cursor must not replace the stored one, or the next pass would go back two days and
  // count those lines again.
  if (!next->empty()) cursor.Cursor = *next;
  if (base::Error e = pass.writeJSON("mail/cursor.json", cursor)) return fail(e);
  if (base::Error e = pass.writeJSON("mail/totals.json", totals)) return fail(e);
  if (base::Error e = mergeLimitHits(pass, parser.limitHits())) return fail(e);
  if (base::Error e = mergeSenders(pass, parser.senders())) return fail(e);
  if (base::Error e = pass.writeJSON("mail/queue.json", parser.InFlight())) return fail(e);
  if (base::Error e = writeTrack(pass, parser.tracked())) return fail(e);
  res.Tracked = int64_t(parser.tracked().size());
  if (base::Error e = pass.commit()) return {res, e};
  // Old days are removed only once the commit has succeeded, so a failed pass deletes nothing
  // here.
  purgeDays(base + "/mail", kKeepDays);
  purgeTrack();
  return {res, {}};
}

base::Result<MailBucketsResult> Collector::MailBuckets(const Query& q) const {
  MailBucketsResult out;
  auto domains = domainDirs("mail", q.Domains);
  if (!domains) return base::Fail(domains.error());
  for (const std::string& domain : *domains) {
    auto days = dayFiles("mail", domain, q.Since, q.Until);
    if (!days) return base::Fail(days.error());
    for (const std::string& day : *days) {
      mailDayFile f;
      // A day that is missing or cannot be read is left out and does not fail the query.
      if (auto found = readJSON(mailDayPath(domain, day), f); !found || !*found) continue;
      const base::Time start = *base::ParseDay(day);
      if (q.Resolution == "day") {
        // The window is tested against the day's first moment, so a day that began before Since is
        // left out even if its later hours lie inside.
        if (f.Total && !f.Total->empty() && inWindow(start, q))
          out.Buckets.push_back(mailBucketOf(domain, start, *f.Total, "day"));
        continue;
      }
      for (const auto& [key, c] : f.Hours) {
        const std::optional<int64_t> h = hourOf(key);
        if (!h || c.empty()) continue;
        // Hour "21" of 2026-08-06 starts at 21:00 UTC and is tested against the window by that
        // moment, apart from its day.
        const base::Time hs = start.Add(base::Duration(*h * base::Duration::Hour));
        if (inWindow(hs, q)) out.Buckets.push_back(mailBucketOf(domain, hs, c, "hour"));
      }
    }
  }
  out.Truncated = orderBuckets(out.Buckets, q.limit());
  return out;
}

}  // namespace kelvra::stats
