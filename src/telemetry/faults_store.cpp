/*
 * Keeps fault events in one JSON-lines file per UTC day and each snapshot in a JSON file named by
 * its id, all below faultDir(). The writers append or overwrite in place, so List passes over
 * lines that do not decode instead of failing. List and prune judge a journal file by the day in
 * its name, through dayOf, while snapshots age by their modification time. The path helpers read
 * faultDirSetting() on each call, so a changed setting takes effect at once.
 */
#include "telemetry/faults_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"

namespace kelvra::telemetry {
namespace {

constexpr int64_t kDay = 24 * base::Duration::Hour;
constexpr size_t kMaxSnapshots = 500;

// The day of a journal file name; none for any other name.
std::optional<base::Time> dayOf(std::string_view name) {
  if (!name.starts_with("events-") || !name.ends_with(".jsonl")) return std::nullopt;
  // The prefix has 7 characters and the suffix 6, so events-2026-12-16.jsonl (23) leaves the 10 of
  // 2026-12-16. Prefix and suffix cannot overlap, so the name has at least 13 characters here and
  // the length cannot wrap below zero.
  return base::ParseDay(name.substr(7, name.size() - 7 - 6));
}

// The errno of a failed write, 0 when all of it went.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

bool idChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

std::string& faultDirSetting() {
  static std::string dir;
  return dir;
}

std::string faultDir() { return faultDirSetting().empty() ? paths::At("/var/lib/kelvra/faults") : faultDirSetting(); }
std::string snapshotDir() { return faultDir() + "/snapshots"; }
std::string snapshotPath(std::string_view id) { return snapshotDir() + "/" + std::string(id) + ".json"; }
std::string eventFile(base::Time at) { return faultDir() + "/events-" + at.UTC().Format("2006-01-02") + ".jsonl"; }

base::Error appendEvents(const std::vector<FaultEvent>& events, base::Time pass) {
  if (base::Error err = base::MkdirAll(faultDir(), 0700)) return err;
  // The pass's time picks the file for the whole batch, not the events' own times, so one batch
  // never spreads over two day files.
  const std::string path = eventFile(pass);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathError("open", path, errno);
  for (const FaultEvent& e : events)
    if (const int err = writeAll(fd, base::ToJSON(e) + "\n")) {
      ::close(fd);
      return base::PathError("write", path, err);
    }
  if (::close(fd) != 0) return base::PathError("close", path, errno);
  return {};
}

base::Result<std::vector<FaultEvent>> List(base::Time since, std::string_view account, std::string_view resource,
                                           int64_t limit, bool oldest) {
  if (limit < 1 || limit > 5000) limit = 500;
  auto names = base::ReadDir(faultDir());
  if (!names) {
    if (base::Is(names.error(), base::ErrNotExist())) return std::vector<FaultEvent>{};
    return base::Fail(names.error());
  }
  std::vector<std::string> files;
  for (const base::DirEntry& e : *names) {
    auto day = dayOf(e.name);
    if (!day) continue;
    // A day file can hold events up to the end of its day, so it is skipped only when that end
    // lies before since: with since at noon on the 16th, the file of the 15th ended at 00:00 and
    // is skipped, that of the 16th is read.
    if (!since.IsZero() && day->Add(base::Duration(kDay)).Before(since)) continue;
    files.push_back(faultDir() + "/" + e.name);
  }
  std::sort(files.rbegin(), files.rend());
  std::vector<FaultEvent> out;
  for (const std::string& f : files) {
    auto text = base::ReadFile(f);
    // A file that cannot be read, such as one pruned after the directory was listed, is left out
    // and does not fail the listing.
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      // The last line may lack its newline; rest then becomes empty and the loop ends.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (base::ascii::TrimSpace(line).empty()) continue;
      FaultEvent e;
      if (!base::UnmarshalJSON(line, e)) continue;
      if (!since.IsZero() && e.At.Before(since)) continue;
      if (!account.empty() && e.Account != account) continue;
      if (!resource.empty() && e.Resource != resource) continue;
      out.push_back(std::move(e));
    }
  }
  std::stable_sort(out.begin(), out.end(), [oldest](const FaultEvent& a, const FaultEvent& b) {
    return oldest ? a.At.Before(b.At) : b.At.Before(a.At);
  });
  // Cut after the sort, so the limit keeps the newest events, or the oldest when oldest is set.
  if (static_cast<int64_t>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
  return out;
}

base::Error writeSnapshot(const FaultSnapshot& s) {
  if (base::Error err = base::MkdirAll(snapshotDir(), 0700)) return err;
  const std::string path = snapshotPath(s.ID);
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; O_TRUNC
  // clears an earlier snapshot of the same id.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::PathError("open", path, errno);
  int err = writeAll(fd, base::ToJSON(s));
  // The descriptor is closed even after a failed write, and the error of close counts only when
  // the write gave none.
  if (::close(fd) != 0 && !err) err = errno;
  return err ? base::PathError("write", path, err) : base::Error();
}

bool validID(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.find("..") != std::string_view::npos) return false;
  return std::all_of(id.begin(), id.end(), idChar);
}

base::Result<FaultSnapshot> ReadSnapshot(std::string_view id) {
  // The id becomes part of a path, so it is checked before a file is opened.
  if (!validID(id)) return base::Fail(base::Errorf("%q is not a snapshot id", id));
  auto text = base::ReadFile(snapshotPath(id));
  if (!text) return base::Fail(text.error());
  FaultSnapshot s;
  if (auto r = base::UnmarshalJSON(*text, s); !r) return base::Fail(r.error());
  return s;
}

void prune(base::Time now) {
  const base::Time cutoff = now.Add(base::Duration(-14 * kDay));
  if (auto names = base::ReadDir(faultDir()))
    for (const base::DirEntry& e : *names)
      if (auto day = dayOf(e.name); day && day->Add(base::Duration(kDay)).Before(cutoff))
        ::unlink((faultDir() + "/" + e.name).c_str());
  struct aged {
    std::string path;
    base::Time mtime;
  };
  std::vector<aged> kept;
  if (auto names = base::ReadDir(snapshotDir()))
    for (const base::DirEntry& e : *names) {
      const std::string path = snapshotDir() + "/" + e.name;
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) continue;
      const base::Time mtime = base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      if (mtime.Before(cutoff)) ::unlink(path.c_str());
      else kept.push_back({path, mtime});
    }
  // Returning here also keeps the unsigned subtraction below from wrapping when fewer than 500 are
  // left.
  if (kept.size() <= kMaxSnapshots) return;
  std::sort(kept.begin(), kept.end(), [](const aged& a, const aged& b) { return a.mtime.Before(b.mtime); });
  for (size_t i = 0; i < kept.size() - kMaxSnapshots; i++) ::unlink(kept[i].path.c_str());
}

}  // namespace kelvra::telemetry
