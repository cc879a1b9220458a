/*
 * Reads and replaces the store's JSON files, keeps collection passes apart, and holds the visitor
 * sets and top-list selection whose results go into those files. A pass takes the Collector's
 * lock, calls Pass::recover, stages its files with Pass::write and ends with Pass::commit, which
 * renames the staging directory and lets finish move each file to its place. Every write, staged
 * or direct, goes through writeJSONText, so a reader meets an old file or a new one without taking
 * the lock. A visitorSet gathers hashes in a short list and settles them into its table before
 * anything is read from it.
 */
#include "stats/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/codec.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "state/store.hpp"

namespace kelvra::stats {

std::string Collector::root() const { return Root.empty() ? paths::At(kStatsRoot) : Root; }

base::Time Collector::now() const { return Now ? Now() : base::Time::Now(); }

// The descriptor held so far is closed first, which releases its lock. The source is left at -1 so
// that its destructor closes nothing, and the self-check keeps a set from closing the lock it is
// about to keep.
StoreLock& StoreLock::operator=(StoreLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor drops the flock
}

// The lock file stays on disk after release; only the flock on the open descriptor counts.
// O_CLOEXEC keeps an exec'd child from inheriting the descriptor and holding the lock on, and
// O_NOFOLLOW makes a symlink at the path an error.
base::Result<std::optional<StoreLock>> tryLock(const std::string& path) {
  if (base::Error e = base::MkdirAll(base::DirOf(path), 0700)) return base::Fail(e);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<StoreLock>{};
    return base::Fail(base::PathError("flock", path, err));
  }
  return std::optional<StoreLock>{StoreLock(fd)};
}

base::Result<StoreLock> Collector::lock() const {
  auto held = tryLock(root() + "/.lock");
  if (!held) return base::Fail(held.error());
  if (!*held) return base::Fail(base::New("another statistics collection is running"));
  return std::move(**held);
}

// Given names are not looked up on disk, so one without a directory is still returned, and
// dayFiles then finds no days for it. Names with a leading dot are left out of the listing only.
base::Result<std::vector<std::string>> Collector::domainDirs(std::string_view kind,
                                                             const std::vector<std::string>& domains) const {
  std::vector<std::string> out;
  if (!domains.empty()) {
    // A name that is no safe file name names no directory.
    for (const std::string& d : domains)
      if (state::CheckName("domain", d)) out.push_back(d);
  } else {
    auto entries = base::ReadDir(root() + "/" + std::string(kind));
    if (!entries) {
      if (base::Is(entries.error(), base::ErrNotExist())) return out;
      return base::Fail(entries.error());
    }
    for (const base::DirEntry& e : *entries)
      if (e.dir && e.name[0] != '.') out.push_back(e.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::vector<std::string>> Collector::dayFiles(std::string_view kind, std::string_view domain,
                                                           base::Time since, base::Time until) const {
  std::vector<std::string> days;
  auto entries = base::ReadDir(root() + "/" + std::string(kind) + "/" + std::string(domain));
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotExist())) return days;
    return base::Fail(entries.error());
  }
  // Lowered to midnight because the file of that day also holds the hours after `since`:
  // 2024-02-04T13:00Z still takes in 2024-02-04. `until` needs no rounding, as a day's midnight is
  // never after an instant within that day.
  const base::Time first = since.IsZero() ? base::Time{} : dayStart(since);
  for (const base::DirEntry& e : *entries) {
    std::string_view name = e.name;
    if (e.dir || !name.ends_with(".json")) continue;
    name.remove_suffix(5);
    const std::optional<base::Time> day = base::ParseDay(name);
    if (!day) continue;
    if (!since.IsZero() && day->Before(first)) continue;
    if (!until.IsZero() && day->After(until)) continue;
    days.emplace_back(name);
  }
  std::sort(days.begin(), days.end());
  return days;
}

void Collector::purgeDays(const std::string& dir, int keep) const {
  // With now on 2024-03-10 and keep 35 the cutoff is 2024-02-04T00:00Z: the file of 02-04 stays
  // and that of 02-03 goes.
  const base::Time cutoff = dayStart(now()).Add(base::Duration(-int64_t(keep) * 24 * base::Duration::Hour));
  auto domains = base::ReadDir(dir);
  if (!domains) return;
  for (const base::DirEntry& d : *domains) {
    if (!d.dir) continue;
    const std::string ddir = dir + "/" + d.name;
    auto entries = base::ReadDir(ddir);
    if (!entries) continue;
    bool kept = false;
    for (const base::DirEntry& e : *entries) {
      std::string_view name = e.name;
      if (name.ends_with(".json")) name.remove_suffix(5);
      const std::optional<base::Time> day = base::ParseDay(name);
      // An undated name is neither deleted nor counted as kept; its presence alone makes the rmdir
      // below fail.
      if (!day) continue;
      if (day->Before(cutoff))
        ::unlink((ddir + "/" + e.name).c_str());
      else
        kept = true;
    }
    if (!kept) ::rmdir(ddir.c_str());  // only when nothing else is left in it
  }
}

WebTotals Collector::loadWebTotals() const {
  WebTotals t;
  (void)readJSON(root() + "/web/totals.json", t);
  return t;
}

MailTotals Collector::loadMailTotals() const {
  MailTotals t;
  (void)readJSON(root() + "/mail/totals.json", t);
  return t;
}

std::pair<WebTotals, MailTotals> ReadTotals(const std::string& root) {
  Collector c{.Root = root};
  return {c.loadWebTotals(), c.loadMailTotals()};
}

base::Time dayStart(base::Time t) { return t.UTC().Truncate(base::Duration(24 * base::Duration::Hour)); }

// Counts years from March, so that a leap day is the last day of its year, in eras of 400 years or
// 146097 days. For 1970-01-01 that gives y 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
// 146097 + 135080 is 719468, so the result is 0.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first: year -1 falls in
  // era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// m indexes the table unchecked and must be 1 to 12. 2000 and 2024 are leap years, 1900 is not.
int daysIn(int64_t y, int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0))) return 29;
  return kDays[m - 1];
}

std::string dayText(base::Time t) { return t.UTC().Format("2006-01-02"); }

// Four digits at most keep the sum far from overflow. Leading zeros are fine ("07" is 7), and the
// value is not held to 23.
std::optional<int64_t> hourOf(std::string_view key) {
  if (key.empty() || key.size() > 4) return std::nullopt;
  int64_t h = 0;
  for (char ch : key) {
    if (ch < '0' || ch > '9') return std::nullopt;
    h = h * 10 + (ch - '0');
  }
  return h;
}

// The window excludes Since and includes Until, so asking again with the last start received as
// Since repeats no bucket.
bool inWindow(base::Time t, const Query& q) {
  if (!q.Since.IsZero() && !t.After(q.Since)) return false;
  if (!q.Until.IsZero() && t.After(q.Until)) return false;
  return true;
}

// The text is complete in a sibling file before the rename, which replaces the target in one step.
// The temporary name is fixed per path, so writers of one path must not overlap; a leftover is
// truncated by the next write.
base::Error writeJSONText(const std::string& path, std::string_view json) {
  if (base::Error e = base::MkdirAll(base::DirOf(path), 0700)) return e;
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::PathError("open", tmp, errno);
  size_t done = 0;
  // write may take only part of the text, so the loop goes on from what was done.
  while (done < json.size()) {
    const ssize_t n = ::write(fd, json.data() + done, json.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::PathError("write", tmp, err);
    }
    done += size_t(n);
  }
  // close can still report a failed write, so the rename waits for its success.
  if (::close(fd) != 0) return base::PathError("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::PathError("rename", tmp, errno);
  return {};
}

// ---- visitor sets ----

uint32_t fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  // Bytes are taken unsigned: a sign-extended byte above 0x7f would change the upper bits and no
  // longer match stored hashes.
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

void visitorSet::add(std::string_view visitor) {
  if (full_ || visitor.empty()) return;
  addHash(fnv1a(visitor));
}

// The size starts at 64 and doubles, staying a power of two as the masks here and in slotOf
// require. slots_ gets its new size before slotOf is asked, and the old entries are distinct, so
// each one only needs a free slot.
void visitorSet::grow() const {
  std::vector<uint32_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
  const size_t mask = slots_.size() - 1;
  for (uint32_t v : old) {
    if (v == 0) continue;
    size_t i = slotOf(v);
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = v;
  }
}

void visitorSet::settle() const {
  for (uint32_t h : later_) insert(h);
  later_.clear();
}

// Hash 0xffffffff plus one would wrap to 0, the mark of a free slot, so a flag stands for it; it
// still counts toward the cap.
void visitorSet::insert(uint32_t h) const {
  if (full_) return;
  if (h == 0xffffffffu) {
    if (!top_) {
      top_ = true;
      count_++;
    }
  } else {
    // At most half the slots are in use, so probing always meets a free one and ends. With 32
    // entries in 64 slots, the next insert grows the table to 128 first.
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const uint32_t v = h + 1;
    const size_t mask = slots_.size() - 1;
    size_t i = slotOf(v);
    while (slots_[i] != 0) {
      if (slots_[i] == v) return;
      i = (i + 1) & mask;
    }
    slots_[i] = v;
    count_++;
  }
  if (count_ >= kCap) full_ = true;
}

std::vector<uint32_t> visitorSet::hashes() const {
  settle();
  std::vector<uint32_t> out;
  out.reserve(count_);
  for (uint32_t v : slots_)
    if (v != 0) out.push_back(v - 1);
  if (top_) out.push_back(0xffffffffu);
  return out;
}

namespace {

// Ascending, by four counting passes of a byte each, the lowest first: a
// pass writes a set's day and hour files by the hundred, tens of thousands
// of hashes each, which this orders several times faster than comparisons.
void sortHashes(std::vector<uint32_t>& hs) {
  if (hs.size() < 256) {
    std::sort(hs.begin(), hs.end());
    return;
  }
  std::vector<uint32_t> into(hs.size());
  for (unsigned shift = 0; shift < 32; shift += 8) {
    std::array<size_t, 256> at{};
    for (uint32_t h : hs) at[(h >> shift) & 0xff]++;
    size_t sum = 0;
    // Turns counts into start positions: counts 2, 0, 3 become 0, 2, 2.
    for (size_t& a : at) sum += std::exchange(a, sum);
    // Equal bytes keep their order from the pass before, without which the lower bytes' sorting
    // would be lost.
    for (uint32_t h : hs) into[at[(h >> shift) & 0xff]++] = h;
    hs.swap(into);
  }
}

}  // namespace

// Sorting makes the text depend on the set's content alone, not on arrival order. The shifts fix
// the byte order on any host: 0xe40c292c is stored as 2c 29 0c e4.
std::string visitorSet::encode() const {
  settle();
  if (count_ == 0) return "";
  std::vector<uint32_t> hs = hashes();
  sortHashes(hs);
  std::string raw(hs.size() * 4, '\0');
  for (size_t i = 0; i < hs.size(); i++)
    for (int b = 0; b < 4; b++) raw[i * 4 + b] = char((hs[i] >> (8 * b)) & 0xff);
  return base::Base64(raw);
}

visitorSet visitorSet::decode(std::string_view text, bool full) {
  visitorSet s;
  auto raw = base::Base64Decode(text);
  if (raw) {
    for (size_t i = 0; i + 4 <= raw->size(); i += 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(raw->data() + i);
      const uint32_t h = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
      if (s.count_ >= kCap) break;  // a stored set never holds more than the cap
      s.insert(h);
      s.full_ = false;
    }
  }
  // The stored flag holds even if the text did not decode, so such a set is empty yet accepts no
  // more visitors.
  s.full_ = full || s.count_ >= kCap;
  return s;
}

// ---- top lists ----

void selectTop(std::vector<countRow>& rows, size_t n) {
  // The early return also keeps begin() + n inside the rows for nth_element.
  if (rows.size() <= n) return;
  std::nth_element(rows.begin(), rows.begin() + std::ptrdiff_t(n), rows.end(), topBefore);
  rows.resize(n);
}

// ---- all-or-nothing passes ----

namespace {

// lstat looks at the entry itself, so a dangling symlink counts as existing.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

void removeTree(const std::string& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}

}  // namespace

Pass::Pass(std::string root, std::string_view kind)
    : root_(std::move(root)),
      staging_(root_ + "/." + std::string(kind) + "-pass"),
      committed_(staging_ + ".done") {}

// The committed pass comes first, since a leftover `.done` directory with files in it would make
// the next commit's rename fail.
base::Error Pass::recover() const {
  if (exists(committed_)) {
    if (base::Error e = finish()) return base::Errorf("finishing the last committed pass: %w", e);
  }
  if (exists(staging_)) removeTree(staging_);
  return {};
}

base::Error Pass::write(const std::string& rel, std::string_view json) {
  // The first write of a pass clears whatever an earlier one left staged. A path is listed only
  // once its file is written.
  if (files_.empty()) {
    removeTree(staging_);
    if (base::Error e = base::MkdirAll(staging_, 0700)) return e;
  }
  if (base::Error e = writeJSONText(staging_ + "/" + rel, json)) return e;
  files_.push_back(rel);
  return {};
}

base::Error Pass::commit() {
  if (files_.empty()) return {};
  // Checked before the commit, because a target found unfit afterwards would stop the move
  // halfway. Anything but a regular file, a symlink included, fails the pass.
  for (const std::string& rel : files_) {
    struct stat st;
    const std::string target = root_ + "/" + rel;
    if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      discard();
      return base::PathError("replace", target, EISDIR);
    }
  }
  // The staged list rides with the pass so that a recovery knows its files.
  if (base::Error e = writeJSONText(staging_ + "/.files", base::ToJSON(files_))) {
    discard();
    return e;
  }
  // This rename is the commit point: before it a failure drops the whole pass, after it recover
  // can complete the move.
  if (::rename(staging_.c_str(), committed_.c_str()) != 0) {
    const int err = errno;
    discard();
    return base::PathError("rename", staging_, err);
  }
  files_.clear();
  return finish();
}

// Can be run again after an interruption: files already moved are skipped, and the directory with
// its list goes only after the last move.
base::Error Pass::finish() const {
  std::vector<std::string> files;
  auto found = readJSON(committed_ + "/.files", files);
  if (!found) return found.error();
  for (const std::string& rel : files) {
    const std::string from = committed_ + "/" + rel, to = root_ + "/" + rel;
    if (!exists(from)) continue;  // moved before an interruption
    if (base::Error e = base::MkdirAll(base::DirOf(to), 0700)) return e;
    if (::rename(from.c_str(), to.c_str()) != 0) return base::PathError("rename", from, errno);
  }
  removeTree(committed_);
  return {};
}

void Pass::discard() const { removeTree(staging_); }

}  // namespace kelvra::stats
