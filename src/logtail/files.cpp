#include "logtail/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/fmt.hpp"
#include "base/oserror.hpp"

namespace kelvra::logtail {

const base::Error& ErrTooLong() {
  static const base::Error e = base::New("bufio.Scanner: token too long");
  return e;
}

OpenedLog::~OpenedLog() {
  if (fd >= 0) ::close(fd);
}

// O_NONBLOCK keeps a FIFO put in a log's place from blocking the open; only
// regular files are read.
OpenedLog openLogFile(const std::string& path) {
  OpenedLog f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) {
    const int e = errno;
    f.skip = e == ENOENT || e == EACCES || e == EPERM || e == ENOTDIR;
    f.err = base::PathError("open", path, e);
    return f;
  }
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) {
    f.err = base::PathError("stat", path, errno);
    return f;
  }
  if (!S_ISREG(st.st_mode)) {
    f.skip = true;
    f.err = base::PathError("open", path, EINVAL);
    return f;
  }
  f.size = st.st_size;
  return f;
}

namespace {

// Reads [from, to) of the file into buf; an error names the path.
base::Error readRange(int fd, const std::string& path, int64_t from, int64_t to, std::string& buf) {
  buf.resize(static_cast<size_t>(std::max<int64_t>(to - from, 0)));
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("read", path, errno);
    if (n == 0) break;  // shrank under us: what is there
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return {};
}

std::string_view chopCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The effective sort key of each entry: its own time, or for an undated
// entry the key of the entry before it (the zero time at the front).
std::vector<base::Time> sortKeys(const std::vector<LogEntry>& entries) {
  std::vector<base::Time> keys;
  keys.reserve(entries.size());
  base::Time last;
  for (const LogEntry& e : entries) {
    if (!e.At.IsZero()) last = e.At;
    keys.push_back(last);
  }
  return keys;
}

// The indexes in stable time order.
std::vector<size_t> timeOrder(const std::vector<base::Time>& keys) {
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a].Before(keys[b]); });
  return order;
}

// Sorts by time and keeps the newest `lines` (clamped), moving only those.
std::vector<LogEntry> newestInOrder(std::vector<LogEntry>&& all, const std::vector<base::Time>& keys, int64_t lines) {
  const std::vector<size_t> order = timeOrder(keys);
  const size_t n = std::min(order.size(), static_cast<size_t>(ClampLines(lines)));
  std::vector<LogEntry> out;
  out.reserve(n);
  for (size_t i = order.size() - n; i < order.size(); i++) out.push_back(std::move(all[order[i]]));
  return out;
}

// Drops the entries of one file that can no longer be among the newest n:
// those with n entries of the same file after them in time order. The
// others keep their order, so what is left sorts as the whole would.
void prune(std::vector<LogEntry>& entries, std::vector<base::Time>& keys, size_t n) {
  if (entries.size() <= n) return;
  std::vector<size_t> order = timeOrder(keys);
  std::vector<bool> keep(entries.size(), false);
  for (size_t i = order.size() - n; i < order.size(); i++) keep[order[i]] = true;
  size_t w = 0;
  for (size_t i = 0; i < entries.size(); i++)
    if (keep[i]) {
      if (w != i) {
        entries[w] = std::move(entries[i]);
        keys[w] = keys[i];
      }
      w++;
    }
  entries.resize(w);
  keys.resize(w);
}

bool zeros(std::string_view s) { return !s.empty() && s.find_first_not_of('\0') == std::string_view::npos; }

std::string longLineNote(const std::string& path) {
  return path + ": a line longer than 1 MiB was left out";
}

// Reads the last kTailWindow bytes of an open log into buf and calls
// fn(line) for every line after the partial one the jump lands in (a last
// line without a line feed included, a CR at its end dropped). A line over
// kMaxLine ends the read with ErrTooLong, or with a note is left out; with
// a note, lines of zero bytes (the holes of a sparse file) are left out and
// counted, and a window that is all one line's middle is said.
template <class Fn>
base::Error eachTailLine(const OpenedLog& f, const std::string& path, std::string& buf, const NoteFunc& note,
                         Fn&& fn) {
  const int64_t start = f.size > static_cast<int64_t>(kTailWindow) ? f.size - static_cast<int64_t>(kTailWindow) : 0;
  if (base::Error err = readRange(f.fd, path, start, f.size, buf)) return err;
  std::string_view rest = buf;
  int64_t holes = 0;
  if (start > 0) {
    const size_t nl = rest.find('\n');
    const std::string_view cut = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The whole window is one line's end: nothing after it to read.
    if (note && rest.empty() && !cut.empty()) {
      if (zeros(cut)) holes += static_cast<int64_t>(cut.size());
      else note(longLineNote(path));
    }
  }
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = chopCR(rest.substr(0, nl));
    const bool tooLong = std::min(nl, rest.size()) > kMaxLine;
    if (tooLong && !note) return ErrTooLong();
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (note && zeros(line)) {
      holes += static_cast<int64_t>(line.size());
      continue;
    }
    if (tooLong) {
      note(longLineNote(path));
      continue;
    }
    fn(line);
  }
  if (holes > 0)
    note(base::Sprintf("%s: %d zero bytes were left out (the holes of a sparse file read as zeros)", path, holes));
  return {};
}

// A time as a sort key: cheaper to copy and compare than base::Time.
struct TimeKey {
  int64_t sec = 0;
  int32_t nsec = 0;
  explicit TimeKey(const base::Time& t) : sec(t.Unix()), nsec(t.Nanosecond()) {}
  bool operator<(const TimeKey& o) const { return sec != o.sec ? sec < o.sec : nsec < o.nsec; }
};

}  // namespace

void sortEntries(std::vector<LogEntry>& entries) {
  const std::vector<size_t> order = timeOrder(sortKeys(entries));
  std::vector<LogEntry> sorted;
  sorted.reserve(entries.size());
  for (size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

void Files::FoldWith(std::shared_ptr<Folder> folder) {
  Fold = [folder](std::string_view path, std::string_view line) { return folder->Fold(path, line); };
  Flush = [folder](std::string_view path) { return folder->Flush(path); };
}

OpenedLog Files::open(const std::string& path) const { return Open ? Open(path) : openLogFile(path); }

void Files::keepAll(std::vector<LogEntry>&& entries, const Query& q, std::vector<LogEntry>& out) {
  for (LogEntry& e : entries)
    if (q.Keep(e)) out.push_back(std::move(e));
}

void Files::consume(const std::string& path, std::string_view line, const Query& q, std::vector<LogEntry>& out) const {
  if (Fold) {
    keepAll(Fold(path, line), q, out);
  } else if (Parse) {
    auto [e, ok] = Parse(path, line);
    if (ok && q.Keep(e)) out.push_back(std::move(e));
  }
}

base::Error Files::tailInto(const std::string& path, const Query& q, std::string& buf, Read& r) const {
  OpenedLog f = open(path);
  if (f.err) {
    r.passOver = f.skip;
    if (f.skip && Note && !f.note.empty()) Note(f.note);
    return f.err;
  }
  // Only the newest Lines can reach the answer: the rest is pruned as it
  // comes, so a tail holds a bounded number of entries.
  const size_t n = static_cast<size_t>(ClampLines(q.Lines));
  base::Time last;  // undated entries rank with the entry before them in this file
  auto addKeys = [&] {
    for (size_t i = r.keys.size(); i < r.entries.size(); i++) {
      if (!r.entries[i].At.IsZero()) last = r.entries[i].At;
      r.keys.push_back(last);
    }
    if (r.entries.size() >= 2 * n) prune(r.entries, r.keys, n);
  };
  if (base::Error err = eachTailLine(f, path, buf, Note, [&](std::string_view line) {
        consume(path, line, q, r.entries);
        addKeys();
      }))
    return err;
  if (Flush) keepAll(Flush(path), q, r.entries);
  addKeys();
  return {};
}

Files::Read Files::tailOne(const std::string& path, const Query& q) const {
  Read r;
  std::string buf;
  r.err = tailInto(path, q, buf, r);
  return r;
}

base::Result<std::vector<LogEntry>> Files::tailByGlance(const base::Context& ctx, const Query& q) const {
  const size_t n = static_cast<size_t>(ClampLines(q.Lines));
  // A line that may be among the newest n, in the order of the files read
  // one after the other: its sort key (sortEntries' rule, within its file),
  // the index of its path and its text.
  struct Kept {
    TimeKey key;
    size_t path;
    std::string line;
  };
  std::vector<Kept> kept;  // at most n between files
  // One file's lines the query keeps, as views into the window.
  struct Seen {
    TimeKey key;
    std::string_view line;
  };
  std::vector<Seen> seen;
  // A line's key and its place in the order of kept lines and seen ones.
  struct Ranked {
    TimeKey key;
    size_t at;
  };
  std::vector<Ranked> rank;
  // Keeps the newest n of what was kept before and the lines seen since
  // (of path p), a later line ranking newer among equal times (the stable
  // order); copies only the seen lines it keeps.
  auto settle = [&](size_t p) {
    const size_t total = kept.size() + seen.size();
    std::vector<bool> chosen(total, true);
    if (total > n) {
      rank.clear();
      for (size_t i = 0; i < kept.size(); i++) rank.push_back({kept[i].key, i});
      for (size_t i = 0; i < seen.size(); i++) rank.push_back({seen[i].key, kept.size() + i});
      std::nth_element(rank.begin(), rank.begin() + static_cast<std::ptrdiff_t>(n), rank.end(),
                       [](const Ranked& a, const Ranked& b) {
                         return b.key < a.key || (!(a.key < b.key) && a.at > b.at);
                       });
      chosen.assign(total, false);
      for (size_t i = 0; i < n; i++) chosen[rank[i].at] = true;
    }
    const size_t before = kept.size();
    size_t w = 0;
    for (size_t i = 0; i < before; i++)
      if (chosen[i]) {
        if (w != i) kept[w] = std::move(kept[i]);
        w++;
      }
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(w), kept.end());
    for (size_t i = 0; i < seen.size(); i++)
      if (chosen[before + i]) kept.push_back({seen[i].key, p, std::string(seen[i].line)});
    seen.clear();
  };
  std::string window;  // one read buffer for every file
  for (size_t p = 0; p < Paths.size(); p++) {
    if (base::Error err = ctx.Err()) return base::Fail(err);
    const std::string& path = Paths[p];
    OpenedLog f = open(path);
    if (f.err) {
      if (f.skip && Note && !f.note.empty()) Note(f.note);
      if (f.skip) continue;
      return base::Fail(f.err);
    }
    seen.clear();
    TimeKey last{base::Time()};  // undated entries rank with the entry before them in this file
    // A window of short lines is settled as it goes, so what is held stays
    // within a few n lines.
    if (base::Error err = eachTailLine(f, path, window, Note, [&](std::string_view line) {
          const LineGlance g = Glance(path, line);
          if (!g.Ok || !q.Keep(g)) return;
          if (!g.At.IsZero()) last = TimeKey(g.At);
          seen.push_back({last, line});
          if (seen.size() >= 4 * n) settle(p);
        }))
      return base::Fail(err);
    settle(p);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.key < b.key; });
  std::vector<LogEntry> out;
  out.reserve(kept.size());
  for (const Kept& k : kept)
    if (auto [e, ok] = Parse(Paths[k.path], k.line); ok) out.push_back(std::move(e));
  return out;
}

base::Result<std::vector<LogEntry>> Files::Tail(const base::Context& ctx, const Query& q) const {
  if (Glance && Parse && !Fold) return tailByGlance(ctx, q);
  Read acc;  // every file's entries, pruned to what may still be among the newest
  acc.entries.reserve(2 * static_cast<size_t>(ClampLines(q.Lines)) + 64);
  acc.keys.reserve(acc.entries.capacity());
  std::string window;  // one read buffer for every file
  for (const std::string& path : Paths) {
    if (base::Error err = ctx.Err()) return base::Fail(err);
    acc.passOver = false;
    if (base::Error err = tailInto(path, q, window, acc)) {
      if (acc.passOver) continue;
      return base::Fail(err);
    }
  }
  return newestInOrder(std::move(acc.entries), acc.keys, q.Lines);
}

Files::Read Files::readFrom(const std::string& path, int64_t offset, bool skipping, const Query& q) const {
  Read r;
  r.offset = offset;
  r.skipping = skipping;
  OpenedLog f = open(path);
  if (f.err) {
    r.err = f.err;
    return r;
  }
  std::string buf;
  if (base::Error err = readRange(f.fd, path, offset, std::min(f.size, offset + static_cast<int64_t>(kFollowChunk)), buf)) {
    r.err = err;
    return r;
  }
  std::string_view rest = buf;
  int64_t at = offset;  // the file offset of rest's first byte
  if (skipping) {
    // Still inside a line over the limit: drop up to its line feed.
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      r.offset = at + static_cast<int64_t>(rest.size());
      return r;
    }
    rest.remove_prefix(nl + 1);
    at += static_cast<int64_t>(nl + 1);
    r.skipping = false;
    r.offset = at;
  }
  const size_t last = rest.rfind('\n');
  const std::string_view complete = last == std::string_view::npos ? std::string_view() : rest.substr(0, last + 1);
  const std::string_view partial = last == std::string_view::npos ? rest : rest.substr(last + 1);
  std::string_view lines = complete;
  while (!lines.empty()) {
    const size_t nl = lines.find('\n');
    const std::string_view line = lines.substr(0, nl);
    lines.remove_prefix(nl + 1);
    if (line.size() > kMaxLine) continue;  // over-long: dropped, the follow goes on
    consume(path, chopCR(line), q, r.entries);
  }
  at += static_cast<int64_t>(complete.size());
  r.offset = at;
  if (partial.size() > kMaxLine) {
    // An unfinished line already over the limit: skip it to its line feed.
    r.offset = at + static_cast<int64_t>(partial.size());
    r.skipping = true;
  }
  return r;
}

base::Error Files::Follow(const base::Context& ctx, const Query& q, const EntryFunc& fn) const {
  struct Cursor {
    int64_t offset = 0;
    bool skipping = false;
  };
  std::vector<Cursor> cursors(Paths.size());
  for (size_t i = 0; i < Paths.size(); i++)
    if (OpenedLog f = open(Paths[i]); !f.err) cursors[i].offset = f.size;
  const base::Duration period = PollInterval.ns > 0 ? PollInterval : base::Duration(250 * base::Duration::Millisecond);
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now();
  for (;;) {
    next += std::chrono::nanoseconds(period.ns);
    const auto now = Clock::now();
    if (next < now) next = now;  // a slow tick: no burst of catch-up ticks
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count();
    if (ctx.Wait(base::Duration(wait))) return {};
    for (size_t i = 0; i < Paths.size(); i++) {
      int64_t size = 0;
      if (OpenedLog f = open(Paths[i]); !f.err) size = f.size;
      else continue;
      Cursor& c = cursors[i];
      if (size < c.offset) c = {};
      if (size == c.offset) continue;
      Read r = readFrom(Paths[i], c.offset, c.skipping, q);
      if (r.err) continue;  // the same stretch again on the next tick
      c.offset = r.offset;
      c.skipping = r.skipping;
      for (const LogEntry& e : r.entries)
        if (base::Error err = fn(e)) return err;
    }
  }
}

base::Result<std::vector<LogEntry>> Multi::Tail(const base::Context& ctx, const Query& q) const {
  std::vector<LogEntry> all;
  for (const auto& reader : Readers) {
    if (base::Error err = ctx.Err()) return base::Fail(err);
    auto got = reader->Tail(ctx, q);
    if (!got) continue;  // a failing source is passed over
    std::move(got->begin(), got->end(), std::back_inserter(all));
  }
  return newestInOrder(std::move(all), sortKeys(all), q.Lines);
}

base::Error Multi::Follow(const base::Context& ctx, const Query& q, const EntryFunc& fn) const {
  if (Readers.empty()) {
    (void)ctx.Wait();  // nothing to follow: only the context ends it
    return {};
  }
  if (Readers.size() == 1) return Readers.front()->Follow(ctx, q, fn);
  auto [derived, cancel] = base::WithCancel(ctx);
  std::mutex call_mu;  // serialises the calls of fn
  const EntryFunc locked = [&](const LogEntry& e) {
    std::lock_guard lock(call_mu);
    return fn(e);
  };
  std::mutex mu;  // guards results
  std::condition_variable cv;
  std::vector<base::Error> results;
  std::vector<std::thread> tasks;
  tasks.reserve(Readers.size());
  for (const auto& reader : Readers) {
    tasks.emplace_back([&, reader, c = derived] {
      base::Error err = reader->Follow(c, q, locked);
      std::lock_guard lock(mu);
      results.push_back(std::move(err));
      cv.notify_all();
    });
  }
  base::Error first;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !results.empty(); });
    first = results.front();
  }
  cancel();
  for (std::thread& t : tasks) t.join();
  return first;
}

}  // namespace kelvra::logtail
