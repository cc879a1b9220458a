// The statistics store: JSON files in one tree, by default
// /var/lib/kelvra/stats, written by the collections and read by the views.
//
//   .lock                                  the store lock of one collection pass
//   web/cursor.json, web/totals.json       read positions; cumulative web totals
//   web/<domain>/<YYYY-MM-DD>.json         one domain's web day (web.hpp)
//   mail/cursor.json, mail/totals.json     journal position; cumulative mail totals
//   mail/<domain>/<YYYY-MM-DD>.json        one domain's mail day
//   mailtrack/<domain>/<YYYY-MM-DD>.json   tracked messages of one UTC day
//   mail-senders.json                      the sender profiles
//   reports/                               visitor reports (reports.hpp)
//   .<kind>-pass, .<kind>-pass.done        a pass's files before and after it commits
//
// Directories are made 0700, files 0600, every file compact JSON replaced
// whole by rename, so a reader takes no lock. A file that is absent, empty or
// does not decode reads as absent.
//
// A collection pass is all or nothing: it stages every file it writes (day
// files, cursor, totals) in a pass directory, commits with one rename of that
// directory and then moves the files into place (`Pass`).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::stats {

struct TrackQuery;
struct TrackedMessagesResult;
struct WebBucketsResult;
struct MailBucketsResult;
struct Query;
struct LimitHit;
struct SenderProfile;
struct TrackedMessage;
struct mailDayFile;
struct mailEvent;
class Pass;

inline constexpr std::string_view kStatsRoot = "/var/lib/kelvra/stats";
// The web and mail collections keep today and the 35 UTC days before it.
inline constexpr int kKeepDays = 35;

// One domain's cumulative web traffic since the store began.
struct WebTotal {
  int64_t Requests = 0;
  int64_t BytesOut = 0;
  int64_t BytesIn = 0;
};
KV_RECORD(WebTotal, KV_FIELD(Requests, R"(json:"requests")"), KV_FIELD(BytesOut, R"(json:"bytes_out")"),
          KV_FIELD(BytesIn, R"(json:"bytes_in")"));

// One domain's running mail counts since the store began.
struct MailTotal {
  int64_t Sent = 0;
  int64_t Received = 0;
  int64_t Rejected = 0;
};
KV_RECORD(MailTotal, KV_FIELD(Sent, R"(json:"sent")"), KV_FIELD(Received, R"(json:"received")"),
          KV_FIELD(Rejected, R"(json:"rejected")"));

using WebTotals = std::map<std::string, WebTotal>;
using MailTotals = std::map<std::string, MailTotal>;

// The counts one collection pass reports.
struct ScanResult {
  int64_t Domains = 0;
  int64_t Files = 0;
  int64_t Lines = 0;
  int64_t Skipped = 0;
  int64_t Bytes = 0;
  int64_t Rotated = 0;
  int64_t Messages = 0;
  int64_t Tracked = 0;
};
KV_RECORD(ScanResult, KV_FIELD(Domains, R"(json:"domains")"), KV_FIELD(Files, R"(json:"files")"),
          KV_FIELD(Lines, R"(json:"lines")"), KV_FIELD(Skipped, R"(json:"skipped")"),
          KV_FIELD(Bytes, R"(json:"bytes")"), KV_FIELD(Rotated, R"(json:"rotated")"),
          KV_FIELD(Messages, R"(json:"messages,omitempty")"), KV_FIELD(Tracked, R"(json:"tracked,omitempty")"));

// One row of a top list.
struct TopEntry {
  std::string Key;
  int64_t Count = 0;
};
KV_RECORD(TopEntry, KV_FIELD(Key, R"(json:"key")"), KV_FIELD(Count, R"(json:"count")"));

// What a bucket reader is asked.
struct Query {
  std::vector<std::string> Domains;  // empty: every domain directory of the kind
  base::Time Since;                  // zero: no bound; else buckets starting strictly after it
  base::Time Until;                  // zero: no bound; else buckets starting at or before it
  std::string Resolution;            // "hour" or "day"
  bool Top = false;                  // day buckets carry top lists (web only)
  int64_t Limit = 0;

  int64_t limit() const { return Limit > 0 ? Limit : 5000; }
};

// Puts buckets in their answer order (start, then domain) and keeps the
// first `limit`; true when some were cut.
template <typename Bucket>
bool orderBuckets(std::vector<Bucket>& buckets, int64_t limit) {
  std::sort(buckets.begin(), buckets.end(), [](const Bucket& a, const Bucket& b) {
    if (!a.Start.Equal(b.Start)) return a.Start.Before(b.Start);
    return a.Domain < b.Domain;
  });
  if (buckets.size() <= size_t(limit)) return false;
  buckets.resize(size_t(limit));
  return true;
}

// Whether a bucket that starts at t lies in the query's window.
bool inWindow(base::Time t, const Query& q);

// Holds the store lock (or the report lock) until it goes away.
class StoreLock {
 public:
  StoreLock() = default;
  explicit StoreLock(int fd) : fd_(fd) {}
  StoreLock(StoreLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  StoreLock& operator=(StoreLock&& o) noexcept;
  StoreLock(const StoreLock&) = delete;
  ~StoreLock();

 private:
  int fd_ = -1;
};

// Tries an exclusive flock on `path` (created 0600 in a directory made
// 0700): the held lock, nothing when another holder has it, or an error.
base::Result<std::optional<StoreLock>> tryLock(const std::string& path);

// The handle through which every collection and query reaches the store; it
// keeps nothing open between calls.
struct Collector {
  std::string Root;       // empty: /var/lib/kelvra/stats under the paths root
  std::string LogDir;     // the per-site access logs' directory (LogPath)
  std::string WebServer;  // the node's web server: the access log's name
  std::function<base::Time()> Now;  // unset: the system clock

  std::string root() const;
  base::Time now() const;

  // The store lock of one pass: "another statistics collection is running"
  // when another process holds it; it does not wait.
  base::Result<StoreLock> lock() const;

  // The domains to read for a kind: the given names that are safe file
  // names, sorted, or else every directory under <Root>/<kind>, sorted (a
  // missing one gives none).
  base::Result<std::vector<std::string>> domainDirs(std::string_view kind,
                                                    const std::vector<std::string>& domains) const;
  // The YYYY-MM-DD days of the domain's day files, oldest first, without the
  // days before the UTC day of `since` and those after `until` (a zero time
  // bounds nothing). A missing directory gives none.
  base::Result<std::vector<std::string>> dayFiles(std::string_view kind, std::string_view domain, base::Time since,
                                                  base::Time until) const;
  // The retention sweep of one kind's directory: dated files before today
  // minus `keep` days go, and so does a domain directory left with none.
  void purgeDays(const std::string& dir, int keep) const;

  WebTotals loadWebTotals() const;
  MailTotals loadMailTotals() const;

  // One web pass over the given domains' access logs (web.hpp). The error
  // may come with the counts of the work done before it; nothing of a
  // failed pass stays in the store.
  std::pair<ScanResult, base::Error> CollectWeb(const std::vector<std::string>& domains) const;
  base::Result<WebBucketsResult> WebBuckets(const Query& q) const;

  // One mail pass; a local-domain test decides which domains count.
  std::pair<ScanResult, base::Error> CollectMail(const std::function<bool(std::string_view)>& isLocal) const;
  base::Result<MailBucketsResult> MailBuckets(const Query& q) const;

  // The mail pass's steps (mail.hpp). Every write goes into the pass.
  base::Result<std::string> readJournal(const std::string& cursor,
                                        const std::function<void(std::string_view)>& handler) const;
  // Adds one event to its day file in the pass's table (domain "|" day).
  void applyMailEvent(std::map<std::string, mailDayFile>& days, const mailEvent& e) const;
  std::string mailDayPath(std::string_view domain, std::string_view day) const;
  std::string trackDayPath(std::string_view domain, std::string_view day) const;
  base::Error mergeLimitHits(Pass& pass, const std::map<std::string, LimitHit>& hits) const;
  base::Error mergeSenders(Pass& pass, const std::map<std::string, SenderProfile>& senders) const;
  base::Error writeTrack(Pass& pass, const std::map<std::string, TrackedMessage>& tracked) const;
  void purgeTrack() const;

  // The tracked messages a query matches (mailtrack.hpp).
  base::Result<TrackedMessagesResult> TrackedMessages(const TrackQuery& q) const;
};

// Both totals tables of a store root (empty: the default root), web first.
std::pair<WebTotals, MailTotals> ReadTotals(const std::string& root);

// Midnight UTC of the instant's UTC date.
base::Time dayStart(base::Time t);
// Days from 1970-01-01 to the civil date (proleptic Gregorian), and the
// days of a month (1 to 12).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d);
int daysIn(int64_t y, int64_t m);
// The instant's UTC date, YYYY-MM-DD.
std::string dayText(base::Time t);
// An "hours" key of a day file read as a decimal number.
std::optional<int64_t> hourOf(std::string_view key);

// Writes one value as compact JSON to path + ".tmp" (0600, its directory
// made 0700) and renames it over the path.
base::Error writeJSONText(const std::string& path, std::string_view json);
template <typename T>
base::Error writeJSONAtomic(const std::string& path, const T& value) {
  return writeJSONText(path, base::ToJSON(value));
}

// Reads one JSON file into `into`: false for a file that is missing, empty
// or does not decode; the error only for one that cannot be read.
template <typename T>
base::Result<bool> readJSON(const std::string& path, T& into) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist())) return false;
    return base::Fail(data.error());
  }
  if (data->empty() || !base::UnmarshalJSON(*data, into)) {
    into = T{};
    return false;
  }
  return true;
}

// The distinct visitors of one counter: 32-bit FNV-1a hashes of the visitor
// texts, at most 50,000. Stored as the hashes in ascending order, 4 bytes
// little-endian each, in standard base64; the full flag is kept beside it.
class visitorSet {
 public:
  static constexpr size_t kCap = 50000;

  void add(std::string_view visitor);
  // The hashes are held in a short list and put into the table a list at a
  // time, in their order: a pass that feeds hundreds of sets in turn then
  // works in one set's table at a time instead of missing the cache on
  // every line.
  void addHash(uint32_t h) {
    if (full_) return;
    later_.push_back(h);
    if (later_.size() == kLater) settle();
  }
  size_t size() const {
    settle();
    return count_;
  }
  bool full() const {
    settle();
    return full_;
  }
  std::string encode() const;
  // Every hash of the set, in no particular order.
  std::vector<uint32_t> hashes() const;

  static visitorSet decode(std::string_view text, bool full);

 private:
  static constexpr size_t kLater = 1024;
  // Puts the held hashes into the table (the members are mutable for it: a
  // const set reads as if every hash were in).
  void settle() const;
  void insert(uint32_t h) const;
  void grow() const;
  size_t slotOf(uint32_t v) const { return (v * 2654435761u) & (slots_.size() - 1); }
  mutable std::vector<uint32_t> later_;  // added, not yet in the table
  // Open addressing over hash+1 (0 marks a free slot; hash 0xffffffff lives
  // in `top_`).
  mutable std::vector<uint32_t> slots_;
  mutable size_t count_ = 0;
  mutable bool top_ = false;
  mutable bool full_ = false;
};
uint32_t fnv1a(std::string_view s);

// One row of a table of counts, its key a view into the table.
using countRow = std::pair<int64_t, std::string_view>;
// Whether a comes before b in a top list: higher count, then lower key.
inline bool topBefore(const countRow& a, const countRow& b) {
  return a.first != b.first ? a.first > b.first : a.second < b.second;
}
// Keeps the top n rows (in no particular order).
void selectTop(std::vector<countRow>& rows, size_t n);
template <typename Table>
std::vector<countRow> countRows(const Table& counts) {
  std::vector<countRow> rows;
  rows.reserve(counts.size());
  for (const auto& [k, c] : counts) rows.emplace_back(c, std::string_view(k));
  return rows;
}

// The top n rows of a table of counts: highest count first, ties by key.
template <typename Table>
std::vector<TopEntry> topN(const Table& counts, size_t n) {
  std::vector<countRow> rows = countRows(counts);
  selectTop(rows, n);
  std::sort(rows.begin(), rows.end(), topBefore);
  std::vector<TopEntry> out;
  out.reserve(rows.size());
  for (const auto& [c, k] : rows) out.push_back({std::string(k), c});
  return out;
}
// The same rows as a table again.
template <typename Table>
std::map<std::string, int64_t> trimCounts(const Table& counts, size_t n) {
  std::vector<countRow> rows = countRows(counts);
  selectTop(rows, n);
  std::map<std::string, int64_t> out;
  for (const auto& [c, k] : rows) out.emplace(std::string(k), c);
  return out;
}

// A collection pass's files, staged under <root>/.<kind>-pass and committed
// by renaming that directory to .<kind>-pass.done; the files then move to
// their places under the root. `recover` (under the store lock, before a
// pass) finishes a committed pass left behind and deletes an uncommitted one.
class Pass {
 public:
  Pass(std::string root, std::string_view kind);

  base::Error recover() const;
  // Stages one file under its path relative to the root.
  base::Error write(const std::string& rel, std::string_view json);
  template <typename T>
  base::Error writeJSON(const std::string& rel, const T& value) {
    return write(rel, base::ToJSON(value));
  }
  // Commits the staged files and moves them into place. A target that
  // cannot take its file fails the pass before it commits.
  base::Error commit();
  // Drops what was staged (a failed pass).
  void discard() const;

 private:
  base::Error finish() const;
  std::string root_, staging_, committed_;
  std::vector<std::string> files_;  // relative paths, in staging order
};

}  // namespace kelvra::stats
