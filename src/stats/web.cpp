/*
 * Turns access log lines into stored day counters and turns those counters back into buckets for
 * queries. In CollectWeb, scanLog finds where to resume and scanFrom hands on one buffer of parsed
 * lines at a time. Each line is matched to its day's webAggregator, loaded from the stored file on
 * first use, and the batch is added before the buffer is reused. Day files, cursors and totals
 * then go through a single Pass, so the read position moves on together with the counts it stands
 * for. WebBuckets works from the stored files alone and shares no memory with a running pass.
 */
#include "stats/web.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fd.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "state/store.hpp"

namespace kelvra::stats {
namespace {

constexpr int64_t kDay = 86400;
constexpr size_t kBuffer = 64 << 10;
// Rows of each top list that reach the day file. The next pass loads those rows back, so a key
// outside them starts again from zero when it turns up later the same day.
constexpr size_t kTopStored = 50;
// The lines added together, each step over all of them (webAggregator::pending).
constexpr size_t kGroup = 32;
// Longest keys in bytes. Texts that agree up to the limit are counted as one row.
constexpr size_t kPageKey = 200, kReferrerKey = 200, kAgentKey = 120;

// Rounds toward minus infinity, where plain division rounds toward zero. One second before a day's
// start gives floorDiv(-1, 3600) = 0 - 1 = -1, which prepare can reject; -1 / 3600 would be 0 and
// put the line in the day's first hour.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

std::string_view cut(std::string_view s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// `visitor`: the client's hash (fnv1a), for the visitor sets.
void count(webCounters& c, const AccessLine& l, bool bot, bool page, uint32_t visitor) {
  // Requests, bytes and status take in bots as well; the return further down keeps bots out of
  // visitors and pageviews.
  c.Requests++;
  c.BytesOut += l.Bytes;
  // A negative size means the log line gave none. BytesInSeen records that at least one line did,
  // so a sum of 0 can be told from an unknown one when webBucketOf fills BytesIn.
  if (l.RequestSize >= 0) {
    c.BytesIn += l.RequestSize;
    c.BytesInSeen = true;
  }
  // Tested from the top down, so 404 fails the first test and lands in Status[2]. A status below
  // 200 adds to no class, so the four need not sum to Requests.
  if (l.Status >= 500)
    c.Status[3]++;
  else if (l.Status >= 400)
    c.Status[2]++;
  else if (l.Status >= 300)
    c.Status[1]++;
  else if (l.Status >= 200)
    c.Status[0]++;
  if (bot) {
    c.Bots++;
    return;
  }
  if (!l.Client.empty()) c.Visitors.addHash(visitor);
  if (page) c.Pageviews++;
}

}  // namespace

// ---- counters and days ----

webHourJSON webCounters::toJSON() const {
  return webHourJSON{.Requests = Requests, .Pageviews = Pageviews, .Bots = Bots, .BytesOut = BytesOut,
                     .BytesIn = BytesIn, .BytesInSeen = BytesInSeen,
                     .Status = std::vector<int64_t>(Status.begin(), Status.end()), .Visitors = Visitors.encode(),
                     .VisitorsFull = Visitors.full()};
}

// Inverse of toJSON, used to go on counting in a day that is already stored.
webCounters webCounters::toCounters(const webHourJSON& j) {
  webCounters c;
  c.Requests = j.Requests;
  c.Pageviews = j.Pageviews;
  c.Bots = j.Bots;
  c.BytesOut = j.BytesOut;
  c.BytesIn = j.BytesIn;
  c.BytesInSeen = j.BytesInSeen;
  // The stored list may be shorter or longer than four: absent classes stay 0 and extra ones are
  // ignored.
  for (size_t i = 0; i < 4 && i < j.Status.size(); i++) c.Status[i] = j.Status[i];
  c.Visitors = visitorSet::decode(j.Visitors, j.VisitorsFull);
  return c;
}

// Copies the key into the arena and returns its place there, without a terminator; the slot holds
// the length. A key is not split over chunks: with 65,400 bytes used, a 200-byte key would end at
// 65,600, past 65,536, so it opens a new chunk and the last 136 bytes stay unused.
const char* countTable::keep(std::string_view key) {
  // An empty key too needs a chunk to point into.
  if (chunks_.empty() || used_ + key.size() > kChunk) {
    chunks_.push_back(std::unique_ptr<char[]>(new char[kChunk]));  // no need to zero it
    used_ = 0;
  }
  char* p = chunks_.back().get() + used_;
  std::memcpy(p, key.data(), key.size());
  used_ += key.size();
  return p;
}

// Linear probing from the hash's home slot. It does not look for an equal key, so the caller must
// know the key is absent, and there must be a free slot or the loop would not end.
void countTable::place(const slot& s) {
  const size_t mask = slots_.size() - 1;
  size_t i = s.hash & mask;
  while (slots_[i].count != 0) i = (i + 1) & mask;
  slots_[i] = s;
}

// Adds a key that find did not have. The table doubles before it would pass three quarters: 64
// slots take 48 keys, and the 49th (49 * 4 = 196 > 192) moves it to 128. Growing starts at 64 and
// doubles, which keeps the size a power of two, as the masks need.
void countTable::insert(std::string_view key, uint64_t hash, int64_t count) {
  if ((size_ + 1) * 4 > slots_.size() * 3) {
    // Slots carry their hash and point into chunks that do not move, so growing neither hashes nor
    // copies a key.
    std::vector<slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, slot{});
    for (const slot& s : old)
      if (s.count != 0) place(s);
  }
  place(slot{hash, count, keep(key), uint32_t(key.size())});
  size_++;
}

// Eight bytes at a time, each mixed in by a multiply, then splitmix64's
// finish so the low bits (the slot) depend on every byte. The tables live in
// memory only: no stored form depends on it.
uint64_t countTable::hashOf(std::string_view key) {
  constexpr uint64_t kMul = 0x9e3779b97f4a7c15u;
  // The length seeds the hash, so a short key and the same key with zero bytes after it start from
  // different values.
  uint64_t h = key.size() * kMul;
  auto mix = [&h](uint64_t w) {
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  };
  auto load = [&key](size_t at) {
    uint64_t w;
    // Copied rather than read through a cast pointer, since the position in the key need not be
    // aligned for a uint64_t.
    std::memcpy(&w, key.data() + at, 8);
    return w;
  };
  size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) mix(load(i));
  if (i < key.size()) {
    // The last bytes: the eight that end the key when it has them (the
    // length is mixed in already), else byte by byte.
    uint64_t w = 0;
    if (key.size() >= 8) {
      // Overlaps bytes already mixed: for 13 bytes the loop took 0 to 7 and this takes 5 to 12.
      // That avoids a byte loop and does not read past the end.
      w = load(key.size() - 8);
    } else {
      // Built from the last byte down, so the first byte ends up lowest: "ab" gives 0x6261. The
      // cast matters, as a negative char would be sign-extended and overwrite the bytes above it.
      for (size_t j = key.size(); j-- > 0;) w = w << 8 | static_cast<unsigned char>(key[j]);
    }
    mix(w);
  }
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9u;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebu;
  return h ^ (h >> 31);
}

// Returns the key's slot, or null. A free slot ends the search because nothing removes single
// rows; rows go only when the whole table is cleared or rebuilt. The pointer holds until the next
// insert, which may move the slots.
countTable::slot* countTable::find(std::string_view key, uint64_t hash) {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask; slots_[i].count != 0; i = (i + 1) & mask) {
    slot& s = slots_[i];
    // The stored hash is compared first, so the key's bytes, which lie elsewhere in memory, are
    // read only for a probable match.
    if (s.hash == hash && s.len == key.size() && std::memcmp(s.key, key.data(), key.size()) == 0) return &s;
  }
  return nullptr;
}

void countTable::add(std::string_view key, uint64_t hash) {
  if (slot* s = find(key, hash)) {
    s->count++;
    return;
  }
  insert(key, hash, 1);
  // Trimming at 10,000 down to 5,000 leaves room for 5,000 new keys before the next trim. A
  // trimmed key that comes back starts from 1, so counts in a table that has been trimmed can be
  // too low.
  if (size_ >= kCountCap) keepTop(kCountKeep);
}

void countTable::prefetch(uint64_t hash) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
}

// Reads the home slot itself, hence the wait for prefetch to bring it in. A key that was pushed on
// to a later slot is not followed; its add just reads without a head start.
void countTable::prefetchKey(uint64_t hash) const {
  if (slots_.empty()) return;
  const slot& s = slots_[hash & (slots_.size() - 1)];
  if (s.count != 0 && s.hash == hash) {
    __builtin_prefetch(s.key);
    // The last byte too, since a key can reach over more than one cache line.
    __builtin_prefetch(s.key + s.len - 1);
  }
}

// The views point into the arena and hold until keepTop or load drops its chunks. The order is
// that of the slots, not of the counts.
std::vector<countTable::row> countTable::rows() const {
  std::vector<row> out;
  out.reserve(size_);
  for (const slot& s : slots_)
    if (s.count != 0) out.push_back({std::string_view(s.key, s.len), s.count});
  return out;
}

// Keeps the top n rows in a fresh table and arena.
void countTable::keepTop(size_t n) {
  const std::vector<row> all = rows();
  std::vector<countRow> ranked = countRows(all);
  selectTop(ranked, n);
  // The slots stay (the table refills to the same size); the survivors'
  // keys move to fresh chunks before the old ones go.
  std::vector<std::unique_ptr<char[]>> oldChunks = std::move(chunks_);
  chunks_.clear();
  // A full mark with no chunks, the same state as a new table, so the first keep opens a chunk.
  used_ = kChunk;
  std::fill(slots_.begin(), slots_.end(), slot{});
  size_ = 0;
  // The ranked keys still point into oldChunks, which lives to the end of this call. The counts
  // are carried over as they are.
  for (const auto& [count, key] : ranked) insert(key, hashOf(key), count);
}

std::map<std::string, int64_t> countTable::top(size_t n) const { return trimCounts(rows(), n); }

void countTable::load(const std::map<std::string, int64_t>& m) {
  slots_.clear();
  chunks_.clear();
  used_ = kChunk;
  size_ = 0;
  // Replaces whatever the table held. A count of 0 must not get in, as it marks a free slot, and
  // the limit keeps a large stored list below the size that triggers a trim.
  for (const auto& [k, c] : m)
    if (c > 0 && !k.empty() && size_ < kCountKeep) insert(k, hashOf(k), c);
}

// Looks the agent up by its full text and asks IsBot on a miss. A hash match alone is not trusted:
// length and bytes must agree too.
bool botAnswers::isBot(std::string_view agent, uint64_t hash) {
  if (agent.size() > kAgentMax) return IsBot(agent);
  // Twice as many slots as entries leaves at least half of them free, so the probe below ends
  // without the table ever growing.
  if (slots_.empty()) slots_.resize(2 * kEntries);
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  for (; slots_[i].used; i = (i + 1) & mask) {
    const slot& s = slots_[i];
    if (s.hash == hash && s.len == agent.size() && std::memcmp(text_.data() + s.at, agent.data(), agent.size()) == 0)
      return s.bot;
  }
  const bool bot = IsBot(agent);
  if (size_ == kEntries) {  // start over
    std::fill(slots_.begin(), slots_.end(), slot{});
    text_.clear();
    size_ = 0;
    // The probe stopped at a free slot of the full table; now that it is empty, the agent belongs
    // in its home slot, where later probes begin.
    i = hash & mask;
  }
  slots_[i] = slot{hash, uint32_t(text_.size()), uint16_t(agent.size()), true, bot};
  text_.append(agent);
  size_++;
  return bot;
}

void botAnswers::prefetch(uint64_t hash) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
}

// Reads the slot that prefetch asked for, so it belongs one step later, as in
// countTable::prefetchKey.
void botAnswers::prefetchAgent(uint64_t hash) const {
  if (slots_.empty()) return;
  const slot& s = slots_[hash & (slots_.size() - 1)];
  if (s.used && s.hash == hash) {
    __builtin_prefetch(text_.data() + s.at);
    __builtin_prefetch(text_.data() + s.at + s.len - 1);
  }
}

bool webAggregator::prepare(const AccessLine& l, pending& p, const botAnswers& bots) const {
  // Measured from this day's start: second 86,399 gives hour 23, while 86,400 gives 24 and is
  // refused.
  const int64_t hour = floorDiv(l.Unix - Day.Unix(), 3600);
  if (hour < 0 || hour > 23) return false;
  p.line = &l;
  p.hour = size_t(hour);
  p.visitor = fnv1a(l.Client);  // hashed once for the hour's set and the day's
  std::string_view page = l.Path;
  // The query is dropped before the cut, so /a?x=1 and /a?x=2 both count as /a, and a long query
  // does not use up the key's length.
  if (size_t q = page.find('?'); q != std::string_view::npos) page = page.substr(0, q);
  p.page = cut(page, kPageKey);
  p.pageHash = countTable::hashOf(p.page);
  Pages.prefetch(p.pageHash);
  // A lone dash is the log's way to write no referrer. The empty view is the mark prefetchKeys and
  // add test before using referrerHash.
  p.referrer = l.Referrer.empty() || l.Referrer == "-" ? std::string_view() : cut(l.Referrer, kReferrerKey);
  if (!p.referrer.empty()) {
    p.referrerHash = countTable::hashOf(p.referrer);
    Referrers.prefetch(p.referrerHash);
  }
  p.agent = cut(l.Agent, kAgentKey);
  p.agentHash = countTable::hashOf(p.agent);
  Agents.prefetch(p.agentHash);
  p.wholeAgentHash = 0;
  if (l.Agent.size() <= botAnswers::kAgentMax) {
    // An agent that was not cut has the same text for both tables, so its hash serves twice. One
    // of 121 to 256 bytes is cut for Agents and needs a second hash over the whole text.
    p.wholeAgentHash = p.agent.size() == l.Agent.size() ? p.agentHash : countTable::hashOf(l.Agent);
    bots.prefetch(p.wholeAgentHash);
  }
  return true;
}

void webAggregator::prefetchKeys(const pending& p, const botAnswers& bots) const {
  Pages.prefetchKey(p.pageHash);
  if (!p.referrer.empty()) Referrers.prefetchKey(p.referrerHash);
  Agents.prefetchKey(p.agentHash);
  // The same length test as in prepare: for a longer agent no slot was requested and the hash is
  // just 0.
  if (p.line->Agent.size() <= botAnswers::kAgentMax) bots.prefetchAgent(p.wholeAgentHash);
}

void webAggregator::add(std::span<const dayLine> lines, botAnswers& bots) {
  // Two groups in flight: the next group is prepared between the current
  // one's key prefetches and its adds, which gives the keys time to arrive.
  std::array<pending, 2 * kGroup> held;
  std::array<webAggregator*, 2 * kGroup> to;
  // Rounded up: 70 lines make (70 + 31) / 32 = 3 groups, of 32, 32 and 6.
  const size_t groups = (lines.size() + kGroup - 1) / kGroup;
  // Calls fn(line, its place in held) for each line of group g.
  auto each = [&](size_t g, auto&& fn) {
    // Groups take turns in the two halves of held: group 0 uses places 0 to 31, group 1 uses 32 to
    // 63, and group 2 uses 0 to 31 again. By the time group 2 is prepared, group 0 has been added,
    // so nothing still needed is overwritten.
    for (size_t i = g * kGroup; i < std::min(lines.size(), (g + 1) * kGroup); i++) fn(lines[i], i % held.size());
  };
  auto prepareGroup = [&](size_t g) {
    // A null marks a line that is not of its day, and the later steps pass over it. It has to be
    // written each time, because the place still holds an earlier group's pointer.
    each(g, [&](const dayLine& dl, size_t k) { to[k] = dl.day->prepare(*dl.line, held[k], bots) ? dl.day : nullptr; });
  };
  if (groups > 0) prepareGroup(0);
  for (size_t g = 0; g < groups; g++) {
    each(g, [&](const dayLine&, size_t k) {
      if (to[k]) to[k]->prefetchKeys(held[k], bots);
    });
    if (g + 1 < groups) prepareGroup(g + 1);
    each(g, [&](const dayLine&, size_t k) {
      if (to[k]) to[k]->add(held[k], bots);
    });
  }
}

void webAggregator::add(const pending& p, botAnswers& bots) {
  const AccessLine& l = *p.line;
  // An hour comes into being with its first line, so toFile writes no entry for hours without
  // traffic.
  std::optional<webCounters>& h = Hours[p.hour];
  if (!h) h.emplace();
  const bool bot = bots.isBot(l.Agent, p.wholeAgentHash);
  const bool page = !bot && IsPageview(l);
  count(*h, l, bot, page, p.visitor);
  // The day keeps its own counters instead of summing the hours, because visitors do not add up: a
  // client seen in hours 3 and 9 is one visitor in each and still one in the day.
  count(Total, l, bot, page, p.visitor);
  if (bot) {
    // A bot shows up in the agent list but not among pages or referrers, which describe the other
    // clients.
    Agents.add(p.agent, p.agentHash);
    return;
  }
  if (page) Pages.add(p.page, p.pageHash);
  if (!p.referrer.empty()) Referrers.add(p.referrer, p.referrerHash);
  Agents.add(p.agent, p.agentHash);
}

webDayFile webAggregator::toFile(std::string_view domain, base::Time updated) const {
  webDayFile f{.Domain = std::string(domain), .Day = dayText(Day), .Total = Total.toJSON(),
               .Pages = Pages.top(kTopStored), .Referrers = Referrers.top(kTopStored),
               .Agents = Agents.top(kTopStored), .UpdatedAt = updated.UTC()};
  // Keys are plain numbers, "0" to "23", without padding; toAggregator reads them back through
  // hourOf.
  for (size_t h = 0; h < Hours.size(); h++)
    if (Hours[h]) f.Hours.emplace(std::to_string(h), Hours[h]->toJSON());
  return f;
}

// Rebuilds a day from its file so that new lines add to the stored counts. Hours whose key does
// not parse, or is above 23, are left out, as they have no place in the array.
webAggregator webAggregator::toAggregator(const webDayFile& f) {
  webAggregator a;
  if (auto day = base::ParseDay(f.Day)) a.Day = *day;
  a.Pages.load(f.Pages);
  a.Referrers.load(f.Referrers);
  a.Agents.load(f.Agents);
  for (const auto& [key, c] : f.Hours) {
    const std::optional<int64_t> h = hourOf(key);
    if (!h || *h > 23) continue;
    a.Hours[size_t(*h)] = webCounters::toCounters(c);
  }
  if (f.Total) a.Total = webCounters::toCounters(*f.Total);
  return a;
}

// ---- reading logs ----

base::Error scanFrom(const std::string& path, int64_t offset, const linesFn& fn, scanCounts& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return base::PathError("open", path, errno);
  }
  const base::Fd owned(fd);
  if (offset > 0 && ::lseek(fd, offset, SEEK_SET) < 0) return base::PathError("seek", path, errno);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buf(kBuffer);
  size_t len = 0;          // bytes held in buf
  bool overlong = false;   // inside a line longer than the buffer
  int64_t overlongBytes = 0;
  std::vector<AccessLine> lines;  // this buffer's, handed on before it moves
  for (;;) {
    // The room left is never zero, since a full buffer without a line feed is emptied further
    // down. A read of zero bytes would return 0 and look like the end of the file.
    const ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("read", path, errno);
    }
    if (n == 0) return {};  // what is left has no line feed yet: the next pass reads it again
    len += size_t(n);
    const char* p = buf.data();
    const char* end = p + len;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
      if (!nl) break;
      // Counts the line feed, so Bytes added to the starting offset is the position just after the
      // last complete line.
      const size_t full = size_t(nl - p) + 1;
      if (overlong) {
        // The tail of a line too long to read: skipped, and consumed.
        out.Bytes += overlongBytes + int64_t(full);
        out.Skipped++;
        overlong = false;
        overlongBytes = 0;
      } else {
        std::string_view text(p, full - 1);
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
        // Parsed in place in a new element, which is taken back if the line does not parse. Such a
        // line still counts as consumed, or each pass would meet it again.
        if (ParseLogLine(text, lines.emplace_back())) {
          out.Lines++;
        } else {
          lines.pop_back();
          out.Skipped++;
        }
        out.Bytes += int64_t(full);
      }
      p = nl + 1;
    }
    if (!lines.empty()) {
      // Must come before the memmove and the next read: the parsed lines are views into buf, and
      // both overwrite it.
      fn(lines);
      lines.clear();
    }
    const size_t rest = size_t(end - p);
    if (rest == buf.size()) {
      // A line longer than the buffer: it is not kept, only measured.
      overlong = true;
      overlongBytes += int64_t(rest);
      len = 0;
    } else {
      // The unfinished line moves to the front, so the next read continues it and it is parsed in
      // one piece.
      if (rest && p != buf.data()) std::memmove(buf.data(), p, rest);
      len = rest;
    }
  }
}

base::Error scanLog(const std::string& path, fileCursor& cur, const linesFn& fn, scanCounts& out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // The cursor is left as it was. If the log was renamed and its successor does not exist yet, a
    // later pass can still recognise the old file by its inode.
    if (errno == ENOENT) return {};
    return base::PathError("stat", path, errno);
  }
  const uint64_t dev = uint64_t(st.st_dev), ino = uint64_t(st.st_ino);
  int64_t offset = cur.Offset;
  // Inode 0 is a log not read before. Otherwise device and inode together say whether the name
  // still belongs to the same file; an inode number alone is unique only within one file system.
  if (cur.Inode == 0 || (dev == cur.Device && ino == cur.Inode)) {
    // The same file got shorter than what was consumed, so it was emptied and refilled. With
    // offset 5,000 and size 1,200 it is read from 0.
    if (int64_t(st.st_size) < offset) {
      offset = 0;
      out.Rotated = true;
    }
  } else {
    // A new file has taken the name: the rest of the old one lies under
    // ".1", read only when it still is that file.
    const std::string old = path + ".1";
    struct stat ost;
    if (::stat(old.c_str(), &ost) == 0 && uint64_t(ost.st_dev) == cur.Device && uint64_t(ost.st_ino) == cur.Inode) {
      scanCounts tail;
      if (!scanFrom(old, cur.Offset, fn, tail)) {
        out.Lines += tail.Lines;
        out.Skipped += tail.Skipped;
        out.Bytes += tail.Bytes;
      }
    }
    offset = 0;
    out.Rotated = true;
  }
  scanCounts now;
  base::Error err = scanFrom(path, offset, fn, now);
  out.Lines += now.Lines;
  out.Skipped += now.Skipped;
  out.Bytes += now.Bytes;
  cur.Device = dev;
  cur.Inode = ino;
  // Counts consumed bytes only, not the file's size, so an unfinished last line is read again in
  // full. On an error CollectWeb does not store the cursor.
  cur.Offset = offset + now.Bytes;
  cur.Size = int64_t(st.st_size);
  return err;
}

// ---- the pass ----

std::pair<ScanResult, base::Error> Collector::CollectWeb(const std::vector<std::string>& domains) const {
  ScanResult res;
  // Held until the return, as the pass reads the stored files, adds to them and writes them back.
  auto held = lock();
  if (!held) return {res, held.error()};
  const std::string base = root();
  Pass pass(base, "web");
  // Comes before the first stored file is read, since the pass builds on what those files hold.
  if (base::Error e = pass.recover()) return {res, e};
  webCursors cursors;
  if (auto found = readJSON(base + "/web/cursor.json", cursors); !found) return {res, found.error()};
  WebTotals totals = loadWebTotals();
  const base::Time at = now();
  // Days the sweep at the end removes are not kept in memory or written.
  const int64_t firstDay = floorDiv(dayStart(at).Unix(), kDay) - kKeepDays;

  res.Domains = int64_t(domains.size());
  botAnswers bots;  // agents repeat across domains too
  for (const std::string& domain : domains) {
    if (!state::CheckName("domain", domain)) continue;  // no safe file name
    const std::string log = LogPath(LogDir, domain, WebServer);
    fileCursor& cur = cursors.Files[log];
    WebTotal& total = totals[domain];
    std::map<int64_t, webAggregator> days;
    webAggregator* last = nullptr;
    // A value no real day has, so the first line does not match and takes the lookup.
    int64_t lastDay = INT64_MIN;
    // The day a line counts in, read from its file when first met; null for
    // a day older than the sweep keeps.
    auto dayOf = [&](const AccessLine& l) {
      // Day number in UTC: second 172,799 gives day 1, and its hour from second 86,400 is 23.
      // Lines of one day mostly follow each other in a log, so the last answer, null included, is
      // kept to spare the map lookup.
      const int64_t d = floorDiv(l.Unix, kDay);
      if (d != lastDay) {
        lastDay = d;
        last = nullptr;
        if (d < firstDay) return last;
        auto it = days.find(d);
        if (it == days.end()) {
          const base::Time start = base::Time::Unix(d * kDay);
          webDayFile f;
          (void)readJSON(base + "/web/" + domain + "/" + dayText(start) + ".json", f);
          f.Day = dayText(start);
          // Map nodes stay where they are when others are added, so last and the day pointers in
          // batch remain valid while more days are loaded.
          it = days.emplace(d, webAggregator::toAggregator(f)).first;
          it->second.Day = start;
        }
        last = &it->second;
      }
      return last;
    };
    std::vector<webAggregator::dayLine> batch;
    auto onLines = [&](std::span<const AccessLine> lines) {
      batch.clear();
      for (const AccessLine& l : lines) {
        // Added before the day is looked up, so lines too old for a day file still count in the
        // domain's totals.
        total.Requests++;
        total.BytesOut += l.Bytes;
        if (l.RequestSize > 0) total.BytesIn += l.RequestSize;
        if (webAggregator* day = dayOf(l)) batch.push_back({day, &l});
      }
      // Has to finish inside this callback, because batch points at lines that scanFrom clears
      // afterwards.
      webAggregator::add(batch, bots);
    };
    scanCounts sc;
    if (base::Error e = scanLog(log, cur, onLines, sc)) {
      pass.discard();
      return {res, e};
    }
    for (const auto& [d, agg] : days)
      if (base::Error e = pass.writeJSON("web/" + domain + "/" + dayText(agg.Day) + ".json", agg.toFile(domain, at))) {
        pass.discard();
        return {res, e};
      }
    res.Lines += sc.Lines;
    res.Skipped += sc.Skipped;
    res.Bytes += sc.Bytes;
    if (sc.Rotated) res.Rotated++;
    if (sc.Lines > 0 || sc.Bytes > 0) res.Files++;
  }
  // Written in the same pass as the days. Cursors stored without the counts would lose lines, and
  // counts stored without the cursors would add them twice.
  if (base::Error e = pass.writeJSON("web/cursor.json", cursors)) {
    pass.discard();
    return {res, e};
  }
  if (base::Error e = pass.writeJSON("web/totals.json", totals)) {
    pass.discard();
    return {res, e};
  }
  if (base::Error e = pass.commit()) return {res, e};
  // Runs after the commit, so a pass that fails removes no old days.
  purgeDays(base + "/web", kKeepDays);
  return {res, {}};
}

// ---- buckets ----

std::optional<WebBucket> webBucketOf(std::string_view domain, base::Time start, const std::optional<webHourJSON>& c,
                                     std::string_view resolution) {
  if (!c || c->Requests == 0) return std::nullopt;
  const visitorSet v = visitorSet::decode(c->Visitors, c->VisitorsFull);
  // A list shorter than four classes reads as 0 for those it lacks.
  auto status = [&](size_t i) { return i < c->Status.size() ? c->Status[i] : 0; };
  WebBucket b{.Domain = std::string(domain), .Start = start.UTC(), .Resolution = std::string(resolution),
              .Requests = c->Requests, .Pageviews = c->Pageviews, .Visitors = int64_t(v.size()),
              .Approximate = v.full(), .Bots = c->Bots, .BytesOut = c->BytesOut,
              .Status2xx = status(0), .Status3xx = status(1), .Status4xx = status(2), .Status5xx = status(3)};
  // Left unset when no line gave a request size, so unknown does not appear as 0.
  if (c->BytesInSeen) b.BytesIn = c->BytesIn;
  return b;
}

base::Result<WebBucketsResult> Collector::WebBuckets(const Query& q) const {
  WebBucketsResult out;
  auto domains = domainDirs("web", q.Domains);
  if (!domains) return base::Fail(domains.error());
  for (const std::string& domain : *domains) {
    auto days = dayFiles("web", domain, q.Since, q.Until);
    if (!days) return base::Fail(days.error());
    for (const std::string& day : *days) {
      webDayFile f;
      // A day that cannot be read, or is no longer there, is passed over and the query goes on
      // with the rest.
      if (auto found = readJSON(root() + "/web/" + domain + "/" + day + ".json", f); !found || !*found) continue;
      const base::Time start = *base::ParseDay(day);
      if (q.Resolution == "day") {
        if (!inWindow(start, q)) continue;
        auto b = webBucketOf(domain, start, f.Total, "day");
        if (!b) continue;
        // Top lists are stored for the whole day, so hour buckets carry none. These take at most
        // 20 of the 50 stored rows.
        if (q.Top) {
          b->TopPages = topN(f.Pages, 20);
          b->TopReferrers = topN(f.Referrers, 20);
          b->TopAgents = topN(f.Agents, 20);
        }
        out.Buckets.push_back(std::move(*b));
        continue;
      }
      // Keys are text, so "10" comes before "2" here; the finished list goes through orderBuckets
      // below.
      for (const auto& [key, c] : f.Hours) {
        const std::optional<int64_t> h = hourOf(key);
        if (!h) continue;
        const base::Time hs = start.Add(base::Duration(*h * base::Duration::Hour));
        if (!inWindow(hs, q)) continue;
        if (auto b = webBucketOf(domain, hs, c, "hour")) out.Buckets.push_back(std::move(*b));
      }
    }
  }
  out.Truncated = orderBuckets(out.Buckets, q.limit());
  return out;
}

}  // namespace kelvra::stats
