/*
 * Measures how an account's home uses disk space and stores the result. Walk hands what it visits
 * to a Walker, which adds to running totals and to tables keyed on leading path names; the tables
 * are then ranked, cut and passed to write. Read loads that file again and works out its status
 * from GeneratedAt, while Due and RetryAfter go by the file's modification time, so a completed
 * write restarts both. Refresh and SweepDue decide whether a Walk is needed. No result is held in
 * memory between calls.
 */
#include "telemetry/usage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "account/tree.hpp"
#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "state/store.hpp"

namespace kelvra::telemetry {

namespace {

constexpr size_t kMaxWarnings = 10;
// A measurement exactly 40 hours old still reads as ok; one second more makes it stale. Walks 24
// hours apart leave 16 hours of slack.
constexpr base::Duration kFresh = base::Duration(40 * base::Duration::Hour);

// The state of one walk.
struct Walker {
  dev_t dev = 0;
  int64_t bytes = 0, inodes = 0;
  std::map<std::string, Entry> folders, mailboxes, hotspots;
  // Inodes of multiply linked files already counted. The inode number alone is enough as a key
  // because entries on another device are turned away first.
  std::set<ino_t> linked;
  std::vector<std::string> warnings;
  int64_t leftOut = 0;  // directories that could not be entered or read

  static std::string joinFirst(const std::vector<std::string>& parts, size_t n) {
    if (parts.empty()) return ".";
    std::string key;
    for (size_t i = 0; i < std::min(n, parts.size()); i++) key += (i ? "/" : "") + parts[i];
    return key;
  }
  // Path and kind are set only when the row is created. The reference stays valid while further
  // rows are added, as std::map does not move its nodes.
  static Entry& entry(std::map<std::string, Entry>& table, const std::string& key, const char* kind) {
    auto [it, fresh] = table.try_emplace(key);
    if (fresh) {
      it->second.Path = key;
      it->second.Kind = kind;
    }
    return it->second;
  }

  // rel is relative to the home ("." for the home itself).
  void add(const std::string& rel, bool dir, int64_t b, int64_t n) {
    bytes += b;
    inodes += n;
    // The home's own entry is part of the totals but of no table, so the uncut folder rows add up
    // to the totals less this one entry.
    if (rel == ".") return;
    std::string of = rel;
    // A directory is charged to itself, anything else to its parent: "a/b.txt" counts for "a", a
    // bare "top.txt" for ".".
    if (!dir) {
      size_t slash = of.rfind('/');
      of = slash == std::string::npos ? "." : of.substr(0, slash);
    }
    // The first four names are all the tables key on: a deep path costs no
    // more than a shallow one.
    const std::vector<std::string> parts = splitPath(of, 4);
    // For imap/shop.test/info/cur/1.eml the folder key is imap/shop.test, the hotspot key
    // imap/shop.test/info/cur and the mailbox key imap/shop.test/info. A shorter path gives
    // shorter keys, so a folder and a hotspot row may share one path.
    Entry& folder = entry(folders, joinFirst(parts, 2), "folder");
    folder.Bytes += b;
    folder.Inodes += n;
    Entry& hot = entry(hotspots, joinFirst(parts, 4), "hotspot");
    hot.Bytes += b;
    hot.Inodes += n;
    if (parts.size() >= 3 && parts[0] == "imap") {
      Entry& box = entry(mailboxes, joinFirst(parts, 3), "mailbox");
      box.Bytes += b;
      box.Inodes += n;
      box.Label = parts[2] + "@" + parts[1];
      box.Domain = parts[1];
    }
    if (parts.size() >= 2 && parts[0] == "domains") folder.Domain = parts[1];
  }
};

// Ranks by key, largest first, with the path breaking ties so that the order is repeatable. The
// second result is the sum of key over the rows cut off: sizes 9, 5 and 5 with n = 2 leave 5.
template <class Key>
std::pair<std::vector<Entry>, int64_t> topBy(const std::map<std::string, Entry>& table, size_t n, Key key) {
  std::vector<Entry> list;
  list.reserve(table.size());
  for (const auto& [k, e] : table) list.push_back(e);
  std::sort(list.begin(), list.end(), [&](const Entry& a, const Entry& b) {
    return key(a) != key(b) ? key(a) > key(b) : a.Path < b.Path;
  });
  int64_t rest = 0;
  if (list.size() > n) {
    for (size_t i = n; i < list.size(); i++) rest += key(list[i]);
    list.resize(n);
  }
  return {std::move(list), rest};
}

}  // namespace

std::string relOf(std::string_view root, std::string_view path) {
  const std::string r = base::CleanPath(root), p = base::CleanPath(path);
  if (p == r) return ".";
  if (r == "/" && p.starts_with("/")) return p.substr(1);
  // The character after the prefix has to be a slash, or /home/ab/x would pass as lying under
  // /home/a.
  if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/') return p.substr(r.size() + 1);
  return std::string(path);
}

// Empty names are dropped and do not count towards most, so "a//b" gives a and b. Names past the
// limit are left out, not joined to the last one.
std::vector<std::string> splitPath(std::string_view rel, size_t most) {
  std::vector<std::string> parts;
  if (rel.empty() || rel == ".") return parts;
  while (parts.size() < most) {
    size_t slash = rel.find('/');
    if (std::string_view part = rel.substr(0, slash); !part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return parts;
}

std::pair<std::vector<Entry>, int64_t> topByBytes(const std::map<std::string, Entry>& table, size_t n) {
  return topBy(table, n, [](const Entry& e) { return e.Bytes; });
}

std::pair<std::vector<Entry>, int64_t> topByInodes(const std::map<std::string, Entry>& table, size_t n) {
  return topBy(table, n, [](const Entry& e) { return e.Inodes; });
}

std::string Sweeper::dir() const { return Dir.empty() ? paths::At("/var/cache/kelvra/usage") : Dir; }

std::string Sweeper::home(std::string_view account) const {
  return Home ? Home(account) : paths::At("/home/" + std::string(account));
}

base::Time Sweeper::now() const { return (Now ? Now() : base::Time::Now()).UTC(); }

std::string Sweeper::path(std::string_view account) const { return dir() + "/" + std::string(account) + ".json"; }

std::string Sweeper::statusOf(base::Time generated) const {
  if (generated.IsZero()) return "pending";
  return now().Sub(generated) <= kFresh ? "ok" : "stale";
}

base::Result<std::optional<Breakdown>> Sweeper::Read(std::string_view account) const {
  // The name becomes part of a file path, so it is checked before path() is used.
  if (auto ok = state::CheckName("account", account); !ok) return base::Fail(ok.error());
  auto text = base::ReadFile(path(account));
  if (!text) {
    if (base::ErrnoOf(text.error()) == ENOENT) return std::optional<Breakdown>();
    return base::Fail(text.error());
  }
  Breakdown b;
  if (!base::UnmarshalJSON(*text, b)) return std::optional<Breakdown>();
  // Remembered before the next line overwrites it. An old partial measurement reads as stale, not
  // partial.
  const bool partial = b.Status == "partial";
  b.Status = statusOf(b.GeneratedAt);
  if (partial && b.Status == "ok") b.Status = "partial";  // fresh, but short of what it left out
  return std::optional<Breakdown>(std::move(b));
}

namespace {

// The cache file's age, when it can be inspected.
std::optional<base::Duration> ageOf(const Sweeper& s, std::string_view account) {
  struct stat st {};
  // Whatever makes stat fail, the age is unknown: Due then answers yes and RetryAfter zero.
  if (::stat(s.path(account).c_str(), &st) != 0) return std::nullopt;
  return s.now().Sub(base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
}

}  // namespace

bool Sweeper::Due(std::string_view account, base::Duration maxAge) const {
  auto age = ageOf(*this, account);
  return !age || *age >= maxAge;
}

// What is left of the hour since the last write, cut to whole seconds. A file 10 minutes old gives
// 3000 s; with under a second left the answer is 0 and Refresh walks.
base::Duration Sweeper::RetryAfter(std::string_view account) const {
  auto age = ageOf(*this, account);
  const base::Duration hour(base::Duration::Hour);
  if (!age || *age >= hour) return base::Duration(0);
  base::Duration left = hour - *age;
  return base::Duration(left.ns / base::Duration::Second * base::Duration::Second);
}

// Without force, a file less than an hour old is answered from the store together with the
// remaining wait. A walk that fails before it writes leaves the file's age alone and so starts no
// new wait.
base::Result<Sweeper::Refreshed> Sweeper::Refresh(std::string_view account, bool force) const {
  if (!force) {
    if (base::Duration retry = RetryAfter(account); retry > base::Duration(0)) {
      auto stored = Read(account);
      if (!stored) return base::Fail(stored.error());
      return Refreshed{.Stored = std::move(*stored), .RetryAfter = retry};
    }
  }
  auto b = Walk(account);
  if (!b) return base::Fail(b.error());
  return Refreshed{.Stored = std::move(*b), .RetryAfter = base::Duration(0)};
}

base::Result<Breakdown> Sweeper::Walk(std::string_view account) const {
  if (auto ok = state::CheckName("account", account); !ok) return base::Fail(ok.error());
  const std::string root = home(account);
  const auto start = std::chrono::steady_clock::now();
  Walker w;
  bool examined = false;
  base::Error err = account::walkTree(
      root, {.visit =
                 [&](const std::string& rel, const struct stat& st) {
                   if (rel == ".") {
                     examined = true;
                     w.dev = st.st_dev;
                   } else if (st.st_dev != w.dev) {
                     return false;  // another file system: neither counted nor entered
                   }
                   const bool dir = S_ISDIR(st.st_mode);
                   // This also covers a home that is itself a link: the totals end at one inode
                   // and no bytes, and the tables stay empty.
                   if (S_ISLNK(st.st_mode)) {
                     w.add(rel, false, 0, 1);
                     return false;
                   }
                   // The first name met carries the whole file; later names add neither bytes nor
                   // an inode. Directories are exempt because their link count commonly exceeds
                   // one through their subdirectories.
                   if (!dir && st.st_nlink > 1 && !w.linked.insert(st.st_ino).second) return false;
                   // st_blocks counts 512-byte units, so this is allocated space rather than file
                   // length, and a sparse file weighs only what it occupies.
                   w.add(rel, dir, static_cast<int64_t>(st.st_blocks) * 512, 1);
                   return dir;
                 },
             .fail =
                 [&](const std::string& rel, int e) {
                   if (e != ENOENT) w.leftOut++;  // one gone meanwhile is no part left out
                   // Entries that vanished are noted here too, so a breakdown with status ok can
                   // carry warnings. The cap limits the messages, not leftOut.
                   if (w.warnings.size() < kMaxWarnings)
                     w.warnings.push_back(rel + ": " + base::PathError("open", root + "/" + rel, e).Message());
                 }});
  if (err) return base::Fail(base::Errorf("home of %s: %w", account, err));
  // Without this, a walk that returned no error yet did not report the home would be stored as an
  // empty one.
  if (!examined) return base::Fail(base::Errorf("home of %s: no stat information", account));

  // A walk that could not enter part of the home says so: its figures are
  // short by what it left out.
  Breakdown b{.Account = std::string(account), .Home = root, .Status = w.leftOut > 0 ? "partial" : "ok"};
  // Folders are ranked by bytes and hotspots by inodes, so OtherBytes belongs to the first list
  // and OtherInodes to the other. The mailbox remainder is dropped.
  std::tie(b.Folders, b.OtherBytes) = topByBytes(w.folders, 12);
  b.Mailboxes = topByBytes(w.mailboxes, 12).first;
  std::tie(b.Hotspots, b.OtherInodes) = topByInodes(w.hotspots, 10);
  b.TookMS = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  b.GeneratedAt = now();
  b.Warnings = std::move(w.warnings);
  b.Bytes = w.bytes;
  b.Inodes = w.inodes;
  if (base::Error e = write(b)) return base::Fail(e);
  return b;
}

base::Error Sweeper::write(const Breakdown& b) const {
  if (auto ok = state::CheckName("account", b.Account); !ok) return ok.error();
  if (base::Error e = base::MkdirAll(dir(), 0700)) return e;
  // A temporary file of this writer's own (O_EXCL), flushed and renamed: a
  // sweep and a refresh of one account never write into one file.
  if (auto r = base::WriteFileAtomic(path(b.Account), base::ToJSON(b, {.indent = 2}) + "\n", 0600); !r)
    return r.error();
  return nullptr;
}

// With the file gone the account counts as unmeasured, which puts it at the front of the next
// sweep.
base::Error Sweeper::Forget(std::string_view account) const {
  if (auto ok = state::CheckName("account", account); !ok) return ok.error();
  const std::string p = path(account);
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", p, errno);
  return nullptr;
}

SweepResult Sweeper::SweepDue(const std::vector<std::string>& names, const Window* window, const LogFn& log) const {
  const base::Time start = now();
  SweepResult r{.Status = "ok", .Accounts = static_cast<int64_t>(names.size())};
  if (window && !window->Contains(start)) {
    r.Status = "outside_window";
    r.Skipped = r.Accounts;
    return r;
  }
  // The due accounts, the longest unmeasured first (never measured before
  // all), so an account whose walk fills the window cannot keep the
  // accounts after it unmeasured night after night.
  struct Due {
    std::string name;
    std::optional<base::Duration> age;
  };
  std::vector<Due> due;
  for (const std::string& name : names) {
    // Twenty hours, not twenty-four, lets an account measured late one night qualify early the
    // next: done at 04:50, it is 22 h 10 min old at 03:00. The this-> is needed because the local
    // struct hides the method's name.
    if (!this->Due(name, base::Duration(20 * base::Duration::Hour))) {
      r.Skipped++;
      continue;
    }
    due.push_back({name, ageOf(*this, name)});
  }
  // Being stable, the sort keeps the caller's order among equal ages and among accounts with no
  // age.
  std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
    if (!a.age || !b.age) return !a.age && b.age;
    return *a.age > *b.age;
  });
  for (const Due& d : due) {
    auto b = Walk(d.name);
    if (!b) {
      // One failing home does not end the sweep. It is not counted in Walked, and its error goes
      // into the warnings under the account's name.
      r.Status = "partial";
      r.Warnings.push_back(base::Sprintf("%s: %v", d.name, b.error()));
      continue;
    }
    r.Walked++;
    if (b->Status == "partial") {
      r.Status = "partial";
      r.Warnings.push_back(base::Sprintf("%s: the walk could not enter part of the home; its figures are short",
                                         d.name));
    }
    if (log)
      log(base::Sprintf("usage: %s measured, %d bytes over %d files in %d ms", d.name, b->Bytes, b->Inodes,
                        b->TookMS));
    if (window && !window->Contains(now())) {
      r.Status = "partial";
      r.Warnings.push_back("the maintenance window closed before every account was measured");
      break;
    }
  }
  r.TookMS = now().Sub(start).ns / base::Duration::Millisecond;
  return r;
}

}  // namespace kelvra::telemetry
