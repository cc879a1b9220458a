// The web side of the statistics: a pass (`Collector::CollectWeb`) reads what
// each site's access log gained since the last pass, folds every line into
// per-domain, per-UTC-day files of hourly and daily counters with top lists,
// keeps a read position per log that follows one rotation, and adds to each
// domain's totals; `Collector::WebBuckets` reads the day files back as hour
// or day buckets.
//
//   web/cursor.json             {"files": {<log path>: fileCursor}}
//   web/totals.json             {<domain>: WebTotal}
//   web/<domain>/<day>.json     webDayFile
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "stats/accesslog.hpp"
#include "stats/store.hpp"

namespace kelvra::stats {

// Where the last pass left one access log.
struct fileCursor {
  uint64_t Device = 0;
  uint64_t Inode = 0;  // 0: not read yet
  int64_t Offset = 0;  // bytes consumed, always at a line end
  int64_t Size = 0;    // the size the last pass saw
};
KV_RECORD(fileCursor, KV_FIELD(Device, R"(json:"device")"), KV_FIELD(Inode, R"(json:"inode")"),
          KV_FIELD(Offset, R"(json:"offset")"), KV_FIELD(Size, R"(json:"size")"));

struct webCursors {
  std::map<std::string, fileCursor> Files;
};
KV_RECORD(webCursors, KV_FIELD(Files, R"(json:"files")"));

// Counters as stored: the day's "total" and each of its "hours".
struct webHourJSON {
  int64_t Requests = 0;
  int64_t Pageviews = 0;
  int64_t Bots = 0;
  int64_t BytesOut = 0;
  int64_t BytesIn = 0;
  bool BytesInSeen = false;
  std::vector<int64_t> Status;  // 2xx, 3xx, 4xx, 5xx
  std::string Visitors;
  bool VisitorsFull = false;
};
KV_RECORD(webHourJSON, KV_FIELD(Requests, R"(json:"requests")"), KV_FIELD(Pageviews, R"(json:"pageviews")"),
          KV_FIELD(Bots, R"(json:"bots")"), KV_FIELD(BytesOut, R"(json:"bytes_out")"),
          KV_FIELD(BytesIn, R"(json:"bytes_in")"), KV_FIELD(BytesInSeen, R"(json:"bytes_in_seen")"),
          KV_FIELD(Status, R"(json:"status")"), KV_FIELD(Visitors, R"(json:"visitors,omitempty")"),
          KV_FIELD(VisitorsFull, R"(json:"visitors_full,omitempty")"));

// One domain's web day as stored.
struct webDayFile {
  std::string Domain;
  std::string Day;
  std::map<std::string, webHourJSON> Hours;
  std::optional<webHourJSON> Total;
  std::map<std::string, int64_t> Pages;
  std::map<std::string, int64_t> Referrers;
  std::map<std::string, int64_t> Agents;
  base::Time UpdatedAt;
};
KV_RECORD(webDayFile, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Day, R"(json:"day")"),
          KV_FIELD(Hours, R"(json:"hours")"), KV_FIELD(Total, R"(json:"total")"),
          KV_FIELD(Pages, R"(json:"pages,omitempty")"), KV_FIELD(Referrers, R"(json:"referrers,omitempty")"),
          KV_FIELD(Agents, R"(json:"agents,omitempty")"), KV_FIELD(UpdatedAt, R"(json:"updated_at")"));

// The counters of one hour or one day in memory.
struct webCounters {
  int64_t Requests = 0, Pageviews = 0, Bots = 0, BytesOut = 0, BytesIn = 0;
  bool BytesInSeen = false;
  std::array<int64_t, 4> Status{};
  visitorSet Visitors;

  webHourJSON toJSON() const;
  static webCounters toCounters(const webHourJSON& j);
};

// A day's table of counts. It never holds more than kCountCap keys: on
// reaching it, it keeps its top kCountKeep (a bot asking for millions of
// URLs cannot grow the agent without bound). Keys live in one arena and the
// slots in one flat array, so a new key costs no allocation of its own.
class countTable {
 public:
  static constexpr size_t kCountCap = 10000;
  static constexpr size_t kCountKeep = 5000;

  // The hash a key is held under.
  static uint64_t hashOf(std::string_view key);
  void add(std::string_view key) { add(key, hashOf(key)); }
  // Adds one to the count of key, whose hash is hashOf(key).
  void add(std::string_view key, uint64_t hash);
  // Start reading the slot add(key, hash) looks at first, and (once that
  // slot has arrived) the key it holds: a batch of adds overlaps its reads.
  void prefetch(uint64_t hash) const;
  void prefetchKey(uint64_t hash) const;
  size_t size() const { return size_; }
  // The top n rows (count, then key), as trimCounts gives them.
  std::map<std::string, int64_t> top(size_t n) const;
  void load(const std::map<std::string, int64_t>& m);

  // Every row, for the top-list helpers.
  struct row {
    std::string_view first;
    int64_t second;
  };
  std::vector<row> rows() const;

 private:
  struct slot {
    uint64_t hash = 0;
    int64_t count = 0;  // 0: free
    const char* key = nullptr;
    uint32_t len = 0;
  };
  static constexpr size_t kChunk = 64 << 10;
  const char* keep(std::string_view key);
  slot* find(std::string_view key, uint64_t hash);
  void insert(std::string_view key, uint64_t hash, int64_t count);
  void place(const slot& s);
  void keepTop(size_t n);

  std::vector<slot> slots_;  // a power of two, at most three quarters full
  size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t used_ = kChunk;  // bytes used of the last chunk
};

// IsBot's answers for the agents a pass has met: the same few thousand agent
// texts repeat over millions of lines. An agent is held whole, up to
// kAgentMax bytes (a longer one is asked anew each time), so agents that
// share a prefix never share an answer. It holds at most kEntries agents and
// starts over on reaching that.
class botAnswers {
 public:
  static constexpr size_t kAgentMax = 256, kEntries = 1 << 16;

  // hash: countTable::hashOf(agent).
  bool isBot(std::string_view agent, uint64_t hash);
  // Start reading the slot isBot(agent, hash) looks at first, and (once it
  // has arrived) the agent it holds.
  void prefetch(uint64_t hash) const;
  void prefetchAgent(uint64_t hash) const;

 private:
  struct slot {
    uint64_t hash = 0;
    uint32_t at = 0;   // the agent's offset in text_
    uint16_t len = 0;
    bool used = false, bot = false;
  };
  std::vector<slot> slots_;  // 2 * kEntries once used
  std::string text_;         // the agents held, one after another
  size_t size_ = 0;
};

// One domain's day in memory.
struct webAggregator {
  base::Time Day;
  std::array<std::optional<webCounters>, 24> Hours;
  webCounters Total;
  countTable Pages, Referrers, Agents;

  // Adds each line to its day's aggregator, in their order; a line not of
  // that day is not counted.
  struct dayLine {
    webAggregator* day;
    const AccessLine* line;
  };
  static void add(std::span<const dayLine> lines, botAnswers& bots);
  webDayFile toFile(std::string_view domain, base::Time updated) const;
  static webAggregator toAggregator(const webDayFile& f);

 private:
  // One line's part of an add, worked out before any counter is touched. The
  // lines are added a group at a time in three steps, each over every line
  // of the group: prepare (the keys and their hashes; start reading the
  // slots they map to), prefetchKeys (start reading the keys those slots
  // hold), add. The tables' reads from memory then overlap instead of
  // waiting one after another. Nothing here points into a table: an add in
  // between (a table growing or trimming itself) only makes a prefetch miss.
  struct pending {
    const AccessLine* line = nullptr;
    size_t hour = 0;
    uint32_t visitor = 0;  // fnv1a of the client
    std::string_view page, referrer, agent;  // the keys as counted; referrer empty when not counted
    uint64_t pageHash = 0, referrerHash = 0, agentHash = 0;
    uint64_t wholeAgentHash = 0;  // of the agent whole, when botAnswers holds agents of its length
  };
  // False when the line is not this day's.
  bool prepare(const AccessLine& l, pending& p, const botAnswers& bots) const;
  void prefetchKeys(const pending& p, const botAnswers& bots) const;
  void add(const pending& p, botAnswers& bots);
};

// One bucket of web statistics.
struct WebBucket {
  std::string Domain;
  base::Time Start;
  std::string Resolution;
  int64_t Requests = 0;
  int64_t Pageviews = 0;
  int64_t Visitors = 0;
  bool Approximate = false;
  int64_t Bots = 0;
  int64_t BytesOut = 0;
  std::optional<int64_t> BytesIn;
  int64_t Status2xx = 0, Status3xx = 0, Status4xx = 0, Status5xx = 0;
  std::vector<TopEntry> TopPages, TopReferrers, TopAgents;
};
KV_RECORD(WebBucket, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Start, R"(json:"start")"),
          KV_FIELD(Resolution, R"(json:"resolution")"), KV_FIELD(Requests, R"(json:"requests")"),
          KV_FIELD(Pageviews, R"(json:"pageviews")"), KV_FIELD(Visitors, R"(json:"visitors")"),
          KV_FIELD(Approximate, R"(json:"approximate,omitempty")"), KV_FIELD(Bots, R"(json:"bots")"),
          KV_FIELD(BytesOut, R"(json:"bytes_out")"), KV_FIELD(BytesIn, R"(json:"bytes_in,omitempty")"),
          KV_FIELD(Status2xx, R"(json:"status_2xx")"), KV_FIELD(Status3xx, R"(json:"status_3xx")"),
          KV_FIELD(Status4xx, R"(json:"status_4xx")"), KV_FIELD(Status5xx, R"(json:"status_5xx")"),
          KV_FIELD(TopPages, R"(json:"top_pages,omitempty")"),
          KV_FIELD(TopReferrers, R"(json:"top_referrers,omitempty")"),
          KV_FIELD(TopAgents, R"(json:"top_agents,omitempty")"));

struct WebBucketsResult {
  std::vector<WebBucket> Buckets;
  bool Truncated = false;
};

// What one read of a log gave.
struct scanCounts {
  int64_t Lines = 0, Skipped = 0, Bytes = 0;
  bool Rotated = false;
};
// Receives the lines read from one buffer; their views hold until it returns.
using linesFn = std::function<void(std::span<const AccessLine>)>;

// Reads the lines a log gained since its cursor (following one rotation to
// "<path>.1") and moves the cursor on. A missing log reads nothing.
base::Error scanLog(const std::string& path, fileCursor& cur, const linesFn& fn, scanCounts& out);
// Reads complete lines from an offset; a last piece without a line feed is
// not consumed, and a line of 64 KiB or more (before its line feed) is
// skipped unread.
base::Error scanFrom(const std::string& path, int64_t offset, const linesFn& fn, scanCounts& out);

// The bucket of stored counters, when they hold any request.
std::optional<WebBucket> webBucketOf(std::string_view domain, base::Time start, const std::optional<webHourJSON>& c,
                                     std::string_view resolution);

}  // namespace kelvra::stats
