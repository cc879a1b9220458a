#include "sys/write_batch.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "sys/staged_file.hpp"

namespace kelvra::sys {

namespace {

constexpr std::string_view kRecordHead = "# kelvra write record 1\n";
// Replacements held before they are written: the more a flush holds, the
// fewer syncfs and directory flushes a pass waits for.
constexpr size_t kQueueMost = 4096, kQueueBytes = 32 << 20;
constexpr size_t kThreads = 16;     // flushes waiting at once
// Recorded files a thread looks at, at the least, when a batch is made.
constexpr size_t kLooksEach = 512;
// A flush of fewer replacements flushes each file on its own rather than the
// whole file system at once, which would wait for every other writer's data
// on it too.
constexpr size_t kGroupLeast = 32;

using Digest = WriteBatch::Digest;
using Seen = WriteBatch::Seen;

Digest sha256(std::string_view bytes) {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  Digest out{};
  if (md && EVP_Digest(bytes.data(), bytes.size(), sum, &len, md, nullptr) == 1 && len == out.size())
    std::copy(sum, sum + len, out.begin());
  return out;
}

Seen seenOf(const struct stat& st, const Digest& digest) {
  return {digest, st.st_dev, st.st_ino, static_cast<unsigned long>(st.st_size),
          st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec,
          st.st_mode, st.st_uid, st.st_gid};
}

timespec coarseNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// What is at `path`: its lstat and, for a regular file whose change time the
// clock has passed, the bytes read after that moment.
struct look {
  bool settled = false;
  struct stat st {};
  base::Result<std::string> bytes = std::string();
};
look lookAt(const std::string& path) {
  look l;
  if (::lstat(path.c_str(), &l.st) != 0 && errno == ENOENT) {
    l.bytes = base::Fail(base::PathError("lstat", path, ENOENT));  // nothing there to read
    return l;
  }
  l.settled = S_ISREG(l.st.st_mode) && before(l.st.st_ctim, coarseNow());
  l.bytes = base::ReadFile(path);
  return l;
}

bool parseDigest(std::string_view hex, Digest& out) {
  if (hex.size() != 2 * out.size()) return false;
  for (size_t i = 0; i < out.size(); i++) {
    auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, out[i], 16);
    if (ec != std::errc() || end != hex.data() + 2 * i + 2) return false;
  }
  return true;
}

// One line of the record: "<digest> <dev> <ino> <size> <mtime s> <ns> <ctime
// s> <ns> <mode> <uid> <gid> <path>".
bool parseLine(std::string_view line, std::string& path, Seen& s) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || !parseDigest(line.substr(0, sp), s.digest)) return false;
  line.remove_prefix(sp + 1);
  bool ok = true;
  auto number = [&](auto& v) {
    if (!ok) return;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    if (ec != std::errc() || end == line.data() + line.size() || *end != ' ') return void(ok = false);
    line.remove_prefix(static_cast<size_t>(end - line.data()) + 1);
  };
  number(s.dev), number(s.ino), number(s.size), number(s.mtimeS), number(s.mtimeNS), number(s.ctimeS);
  number(s.ctimeNS), number(s.mode), number(s.uid), number(s.gid);
  if (!ok || line.empty()) return false;
  path = line;
  return true;
}

// Runs fn(i) for each i below n, on up to kThreads threads at once, each
// given `each` of them at the least.
template <class F>
void inParallel(size_t n, const F& fn, size_t each = 1) {
  std::atomic<size_t> next = 0;
  auto work = [&] {
    for (size_t i; (i = next++) < n;) fn(i);
  };
  std::vector<std::jthread> threads;
  for (size_t t = 1; t < std::min(kThreads, (n + each - 1) / each); t++) threads.emplace_back(work);
  work();
}

// Each replacement on its own, flushed and renamed as WriteFileIfChanged
// makes it.
template <class Queue>
std::vector<ChangeResult> replaceEach(const Queue& queue) {
  std::vector<ChangeResult> results(queue.size());
  inParallel(queue.size(), [&](size_t i) {
    results[i] = WriteFileIfChanged(queue[i].path, queue[i].content, queue[i].mode);
  });
  return results;
}

// A file system whose temporaries are made durable together: `fd` is a
// directory on it, opened before any of them was written, so that syncfs on
// it reports every write-back error on the file system since (Linux 5.8 and
// later; any error there fails the whole group, even one of another writer).
struct fileSystem {
  unsigned long dev = 0;
  int fd = -1;
  std::string dir;
};

// The file systems holding the directories of `paths` (for a directory not
// made yet, its nearest existing parent).
std::vector<fileSystem> fileSystemsOf(const std::vector<std::string>& paths) {
  std::vector<fileSystem> out;
  std::unordered_set<std::string> looked;
  for (const std::string& path : paths) {
    std::string dir = base::DirOf(path);
    if (!looked.insert(dir).second) continue;
    int fd;
    while ((fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0 && errno == ENOENT &&
           dir != "/" && dir != ".")
      dir = base::DirOf(dir);
    struct stat st;
    if (fd < 0) continue;  // its files are flushed on their own
    if (::fstat(fd, &st) != 0 ||
        std::any_of(out.begin(), out.end(), [&](const fileSystem& f) { return f.dev == st.st_dev; })) {
      ::close(fd);
      continue;
    }
    out.push_back({st.st_dev, fd, dir});
  }
  return out;
}

// Every replacement's temporary written, then those on one file system made
// durable by one syncfs (not one flush of the journal per file), then each
// renamed over its file, then each directory flushed once. A temporary is
// never renamed before it is durable, so a crash still leaves every file old
// or new and whole. A file whose temporary lies elsewhere than its
// directory's file system (behind a link) is flushed on its own.
template <class Queue>
std::vector<ChangeResult> replaceTogether(const Queue& queue) {
  std::vector<ChangeResult> results(queue.size());
  std::vector<std::string> paths;
  for (const auto& q : queue) paths.push_back(q.path);
  std::vector<fileSystem> systems = fileSystemsOf(paths);
  std::vector<unsigned long> deferred;
  for (const fileSystem& f : systems) deferred.push_back(f.dev);

  std::vector<base::Result<StagedFile>> staged(queue.size());
  inParallel(queue.size(), [&](size_t i) {
    staged[i] = StageFile(queue[i].path, queue[i].content, queue[i].mode, nullptr, deferred);
  });
  for (size_t i = 0; i < queue.size(); i++)
    if (!staged[i]) results[i].err = staged[i].error();

  for (fileSystem& f : systems) {
    if (::syncfs(f.fd) != 0) {
      base::Error err = base::PathError("syncfs", f.dir, errno);
      for (size_t i = 0; i < queue.size(); i++) {
        if (staged[i] && !staged[i]->flushed && staged[i]->dev == f.dev) {
          DropStaged(*staged[i]);
          results[i].err = err;
        }
      }
    }
    ::close(f.fd);
  }

  std::vector<std::string> dirs;
  std::unordered_map<std::string, base::Error> dirErr;
  for (size_t i = 0; i < queue.size(); i++) {
    if (results[i].err) continue;
    results[i].err = PlaceStaged(*staged[i]);
    results[i].changed = !results[i].err;
    std::string dir = base::DirOf(staged[i]->path);
    if (results[i].changed && dirErr.emplace(dir, nullptr).second) dirs.push_back(std::move(dir));
  }
  for (const std::string& dir : dirs) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) dirErr[dir] = base::PathError("sync", dir, errno);
    if (fd >= 0) ::close(fd);
  }
  for (size_t i = 0; i < queue.size(); i++) {
    if (!results[i].changed) continue;
    if (const base::Error& err = dirErr[base::DirOf(staged[i]->path)]) results[i].err = err;
  }
  return results;
}

}  // namespace

WriteBatch::WriteBatch(std::string record) : record_(std::move(record)) {
  if (record_.empty()) return;
  auto text = base::ReadFile(record_);
  if (!text || !text->starts_with(kRecordHead)) return;
  std::string_view rest = std::string_view(*text).substr(kRecordHead.size());
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
    std::string path;
    Seen s;
    if (parseLine(rest.substr(0, nl), path, s)) entries_[std::move(path)].seen = s;
  }
  // A look costs a few microseconds of path walk and a pass names thousands
  // of files, so they are looked at together, a few threads at once.
  std::vector<std::pair<const std::string*, entry*>> recorded;
  recorded.reserve(entries_.size());
  for (auto& [path, e] : entries_) recorded.push_back({&path, &e});
  inParallel(
      recorded.size(),
      [&](size_t i) {
        auto [path, e] = recorded[i];
        struct stat st;
        e->unchanged = ::lstat(path->c_str(), &st) == 0 && seenOf(st, e->seen.digest) == e->seen;
      },
      kLooksEach);
}

ChangeResult WriteBatch::WriteIfChanged(const std::string& path, std::string_view content, unsigned mode) {
  Digest digest{};
  if (!record_.empty()) {
    digest = sha256(content);
    auto r = entries_.find(path);
    if (r != entries_.end() && r->second.seen.digest == digest && r->second.unchanged) {
      r->second.named = true;
      return {};
    }
  }
  look l = lookAt(path);
  if (l.bytes && *l.bytes == content) {
    if (!record_.empty() && l.settled) vouch(path, seenOf(l.st, digest));
    return {};
  }
  queue_.push_back({path, std::string(content), digest, mode});
  queuedBytes_ += content.size();
  if (queue_.size() >= kQueueMost || queuedBytes_ >= kQueueBytes) {
    if (base::Error err = flush(); err && !err_) err_ = err;
  }
  return {true, nullptr};
}

base::Error WriteBatch::flush() {
  std::vector<ChangeResult> results =
      queue_.size() < kGroupLeast ? replaceEach(queue_) : replaceTogether(queue_);
  base::Error first;
  std::vector<queued> written;
  for (size_t i = 0; i < queue_.size(); i++) {
    if (results[i].err && !first) first = results[i].err;
    if (!results[i].err && !record_.empty()) written.push_back(std::move(queue_[i]));
  }
  queue_.clear();
  queuedBytes_ = 0;
  if (written.empty()) return first;
  // The files just written are vouched for once the clock has moved past
  // their change times: waited for here, once per flush that wrote.
  timespec latest{};
  std::vector<timespec> ctimes(written.size());
  inParallel(written.size(), [&](size_t i) {
    struct stat st;
    if (::lstat(written[i].path.c_str(), &st) == 0) ctimes[i] = st.st_ctim;
  });
  for (const timespec& c : ctimes)
    if (before(latest, c)) latest = c;
  for (int i = 0; i < 50 && !before(latest, coarseNow()); i++) ::usleep(1000);
  // Read back by the threads, vouched for here in the order given.
  std::vector<std::optional<struct stat>> held(written.size());
  inParallel(written.size(), [&](size_t i) {
    look l = lookAt(written[i].path);
    if (l.settled && l.bytes && *l.bytes == written[i].content) held[i] = l.st;
  });
  for (size_t i = 0; i < written.size(); i++)
    if (held[i]) vouch(written[i].path, seenOf(*held[i], written[i].digest));
  return first;
}

// A path holding a line break is never recorded (the record is one line a file).
void WriteBatch::vouch(const std::string& path, const Seen& seen) {
  if (path.find('\n') != std::string::npos) return;
  entry& e = entries_[path];
  if (!(e.seen == seen)) changed_ = true;
  e.seen = seen;
  e.named = true;
}

base::Error WriteBatch::Finish() {
  if (!queue_.empty()) {
    if (base::Error err = flush(); err && !err_) err_ = err;
  }
  if (err_) return err_;
  if (record_.empty()) return nullptr;
  const size_t before = entries_.size();
  std::erase_if(entries_, [](const auto& e) { return !e.second.named; });
  if (!changed_ && entries_.size() == before) return nullptr;
  std::vector<const std::string*> paths;
  paths.reserve(entries_.size());
  for (const auto& e : entries_) paths.push_back(&e.first);
  std::sort(paths.begin(), paths.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  std::string text(kRecordHead);
  for (const std::string* path : paths) {
    const Seen& s = entries_.at(*path).seen;
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned char c : s.digest) text += {hex[c >> 4], hex[c & 15]};
    text += base::Sprintf(" %d %d %d %d %d %d %d %d %d %d %s\n", s.dev, s.ino, s.size, s.mtimeS, s.mtimeNS,
                          s.ctimeS, s.ctimeNS, s.mode, s.uid, s.gid, *path);
  }
  if (auto w = base::WriteFileAtomic(record_, text, 0600, {.dir_mode = 0755}); !w) return w.error();
  changed_ = false;
  return nullptr;
}

}  // namespace kelvra::sys
