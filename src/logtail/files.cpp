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

#include "base/oserror.hpp"

namespace kelvra::logtail {

const base::Error& ErrTooLong() {
  static const base::Error e = base::New("bufio.Scanner: token too long");
  return e;
}

namespace {

// An open log file. O_NONBLOCK keeps a FIFO put in a log's place from
// blocking the open; only regular files are read.
struct OpenFile {
  int fd = -1;
  int64_t size = 0;
  base::Error err;
  bool skip = false;  // missing, not readable or not a regular file: passed over
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

void openLog(const std::string& path, OpenFile& f) {
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) {
    const int e = errno;
    f.skip = e == ENOENT || e == EACCES || e == EPERM || e == ENOTDIR;
    f.err = base::PathError("open", path, e);
    return;
  }
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) {
    f.err = base::PathError("stat", path, errno);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    f.skip = true;
    f.err = base::PathError("open", path, EINVAL);
    return;
  }
  f.size = st.st_size;
}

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

// The effective sort key: an entry's own time, or the one before it.
struct Keyed {
  base::Time at;
  size_t index;
};

std::vector<size_t> timeOrder(const std::vector<LogEntry>& entries) {
  std::vector<Keyed> keys;
  keys.reserve(entries.size());
  base::Time last;
  for (size_t i = 0; i < entries.size(); i++) {
    if (!entries[i].At.IsZero()) last = entries[i].At;
    keys.push_back({last, i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) { return a.at.Before(b.at); });
  std::vector<size_t> order;
  order.reserve(keys.size());
  for (const Keyed& k : keys) order.push_back(k.index);
  return order;
}

// Sorts by time and keeps the newest `lines` (clamped), moving only those.
std::vector<LogEntry> newestInOrder(std::vector<LogEntry>&& all, int64_t lines) {
  const std::vector<size_t> order = timeOrder(all);
  const size_t n = std::min(order.size(), static_cast<size_t>(ClampLines(lines)));
  std::vector<LogEntry> out;
  out.reserve(n);
  for (size_t i = order.size() - n; i < order.size(); i++) out.push_back(std::move(all[order[i]]));
  return out;
}

}  // namespace

void sortEntries(std::vector<LogEntry>& entries) {
  const std::vector<size_t> order = timeOrder(entries);
  std::vector<LogEntry> sorted;
  sorted.reserve(entries.size());
  for (size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

void Files::FoldWith(Folder& folder) {
  Fold = [&folder](std::string_view, std::string_view line) { return folder.Fold(line); };
  Flush = [&folder](std::string_view) { return folder.Flush(); };
}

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

Files::Read Files::tailOne(const std::string& path, const Query& q) const {
  Read r;
  OpenFile f;
  openLog(path, f);
  if (f.err) {
    r.err = f.err;
    r.passOver = f.skip;
    return r;
  }
  const int64_t start = f.size > static_cast<int64_t>(kTailWindow) ? f.size - static_cast<int64_t>(kTailWindow) : 0;
  std::string buf;
  if (base::Error err = readRange(f.fd, path, start, f.size, buf)) {
    r.err = err;
    return r;
  }
  std::string_view rest = buf;
  if (start > 0) {
    const size_t nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = chopCR(rest.substr(0, nl));
    if (std::min(nl, rest.size()) > kMaxLine) {
      r.err = ErrTooLong();
      return r;
    }
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    consume(path, line, q, r.entries);
  }
  if (Flush) keepAll(Flush(path), q, r.entries);
  return r;
}

base::Result<std::vector<LogEntry>> Files::Tail(const base::Context& ctx, const Query& q) const {
  std::vector<LogEntry> all;
  for (const std::string& path : Paths) {
    if (base::Error err = ctx.Err()) return base::Fail(err);
    Read r = tailOne(path, q);
    if (r.err) {
        if (r.passOver) continue;
      return base::Fail(r.err);
    }
    std::move(r.entries.begin(), r.entries.end(), std::back_inserter(all));
  }
  return newestInOrder(std::move(all), q.Lines);
}

Files::Read Files::readFrom(const std::string& path, int64_t offset, bool skipping, const Query& q) const {
  Read r;
  r.offset = offset;
  r.skipping = skipping;
  OpenFile f;
  openLog(path, f);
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
  for (size_t i = 0; i < Paths.size(); i++) {
    struct stat st{};
    if (::stat(Paths[i].c_str(), &st) == 0) cursors[i].offset = st.st_size;
  }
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
      struct stat st{};
      if (::stat(Paths[i].c_str(), &st) != 0) continue;
      Cursor& c = cursors[i];
      if (st.st_size < c.offset) c = {};
      if (st.st_size == c.offset) continue;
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
  return newestInOrder(std::move(all), q.Lines);
}

base::Error Multi::Follow(const base::Context& ctx, const Query& q, const EntryFunc& fn) const {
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
