#include "mailsec/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "mailsec/mime.hpp"

namespace kelvra::mailsec {

namespace {

// One day file: the reports of one domain whose window begins on one UTC day.
template <typename Report>
struct DayFile {
  std::string Domain;
  std::string Day;
  std::map<std::string, Report> Reports;
  bool Full = false;
  base::Time UpdatedAt;
};
using aggregateDayFile = DayFile<AggregateReport>;
using tlsDayFile = DayFile<TLSReport>;
KV_RECORD(aggregateDayFile, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Day, R"(json:"day")"),
          KV_FIELD(Reports, R"(json:"reports")"), KV_FIELD(Full, R"(json:"full,omitempty")"),
          KV_FIELD(UpdatedAt, R"(json:"updated_at")"));
KV_RECORD(tlsDayFile, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Day, R"(json:"day")"),
          KV_FIELD(Reports, R"(json:"reports")"), KV_FIELD(Full, R"(json:"full,omitempty")"),
          KV_FIELD(UpdatedAt, R"(json:"updated_at")"));

constexpr mode_t kFileMode = 0640;
constexpr mode_t kDirMode = 0750;

// Reads a JSON file into `into`: false without error when missing, false
// with the error when it cannot be read or decoded.
template <typename T>
base::Result<bool> readJSON(const std::string& path, T& into) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist())) return false;
    return base::Fail(data.error());
  }
  if (auto r = base::UnmarshalJSON(*data, into); !r) return base::Fail(r.error());
  return true;
}

// A whole, flushed replacement of the file under a unique temporary.
base::Result<void> writeJSONAtomic(const std::string& path, const std::string& json) {
  return base::WriteFileAtomic(path, json, kFileMode, {.sync = true, .dir_mode = kDirMode});
}

// The first `cap` bytes of a file.
base::Result<std::string> readPrefix(const std::string& path, size_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  std::string data;
  char buf[64 * 1024];
  while (data.size() < cap) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Fail(base::PathError("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Deletes every entry of `folder` after the `keep` greatest names.
void trimDir(const std::string& folder, size_t keep) {
  auto entries = base::ReadDir(folder);
  if (!entries || entries->size() <= keep) return;
  for (size_t i = 0; i + keep < entries->size(); ++i) ::unlink((folder + "/" + (*entries)[i].name).c_str());
}

// The day files of one domain that this run changed, held until the domain's
// messages are all read and then written once each. `touched` names the
// messages whose reports went into each file, so that a failed write sends
// just those messages to the rejected folder. `echoes` names the messages
// that repeated a report this run added to the file (`fresh`), with how many:
// they counted as duplicates of a copy that a failed write loses, so they
// stay for the next run instead.
template <typename Report>
struct DayFiles {
  std::map<std::string, DayFile<Report>> files;  // by path
  std::map<std::string, std::set<size_t>> touched;
  std::map<std::string, int64_t> added;
  std::map<std::string, std::set<std::string>> fresh;
  std::map<std::string, std::map<size_t, int64_t>> echoes;
};

struct Batch {
  DayFiles<AggregateReport> dmarc;
  DayFiles<TLSReport> tls;
};

// Files one report into its day file in memory; answers whether it was added.
// Nothing is written here: the batch is written when the domain is done.
template <typename Report>
bool put(const std::string& state_dir, std::string_view kind, const Report& r, base::Time now,
         DayFiles<Report>& batch, size_t message) {
  std::string day = dayOf(r.Begin);
  std::string path = base::Sprintf("%s/%s/%s/%s.json", state_dir, kind, r.Domain, day);
  auto it = batch.files.find(path);
  if (it == batch.files.end()) {
    DayFile<Report> f;
    // A file that cannot be read or decoded is replaced by the new one.
    if (auto ok = readJSON(path, f); !ok || !*ok) f = DayFile<Report>{};
    it = batch.files.emplace(path, std::move(f)).first;
  }
  DayFile<Report>& f = it->second;
  f.Domain = r.Domain;
  f.Day = day;
  if (f.Reports.contains(r.Key)) {
    if (auto fr = batch.fresh.find(path); fr != batch.fresh.end() && fr->second.contains(r.Key))
      ++batch.echoes[path][message];
    return false;
  }
  batch.touched[path].insert(message);
  f.UpdatedAt = now;
  if (f.Reports.size() >= kMaxReportsPerDay) {
    f.Full = true;
    return false;
  }
  f.Reports.emplace(r.Key, r);
  batch.fresh[path].insert(r.Key);
  ++batch.added[path];
  return true;
}

// Writes the changed day files; each failed write fails the messages that
// filed into it and takes its reports off the count, and keeps the messages
// that repeated them (taking them off the duplicates) for the next run.
template <typename Report>
void flush(DayFiles<Report>& batch, int64_t& count, int64_t& duplicates, std::map<size_t, base::Error>& failed,
           std::set<size_t>& kept) {
  for (auto& [path, f] : batch.files) {
    auto t = batch.touched.find(path);
    if (t == batch.touched.end()) continue;  // read, nothing changed
    if (auto w = writeJSONAtomic(path, base::ToJSON(f)); !w) {
      count -= batch.added[path];
      for (size_t m : t->second) failed.emplace(m, w.error());
      for (auto [m, n] : batch.echoes[path]) {
        duplicates -= n;
        kept.insert(m);
      }
    }
  }
  batch = {};
}

struct Message {
  std::string name;
  std::string path;
};

// Reads one spooled message and files its reports into the batch. Success
// means at least one report was added or found already filed.
base::Error ingestFile(const Store& store, std::string_view domain, const std::string& path, base::Time received,
                       IngestResult& res, Batch& batch, size_t message) {
  auto data = readPrefix(path, kMaxMessageBytes);
  if (!data) return data.error();
  base::Error unreadable;
  std::vector<std::string> docs = Documents(*data, &unreadable);
  data->clear();
  data->shrink_to_fit();
  base::Error first_failure;
  bool filed = false;
  // Files one parsed report; a parse failure is remembered and passed over.
  auto take = [&](auto parsed, std::string_view kind, auto& day_files, int64_t& count) {
    if (!parsed) {
      if (!first_failure) first_failure = parsed.error();
      return;
    }
    filed = true;
    if (put(store.StateDir, kind, *parsed, received, day_files, message))
      ++count;
    else
      ++res.Duplicate;
  };
  for (const std::string& doc : docs) {
    std::string_view head = skipLeadingBlanks(doc);
    if (head.starts_with('<'))
      take(ParseAggregate(domain, doc, received), "dmarc", batch.dmarc, res.Aggregate);
    else if (looksLikeJSON(head))
      take(ParseTLSReport(domain, doc, received), "tlsrpt", batch.tls, res.TLS);
  }
  if (filed) return nullptr;
  if (first_failure) return first_failure;
  if (unreadable) return unreadable;
  return base::New("no report document in the message");
}

// Sets a message that gave no report aside; it is deleted when that fails.
void reject(const Store& store, std::string_view domain, const std::string& path, const std::string& name) {
  std::string folder = base::Sprintf("%s/rejected/%s", store.SpoolRoot, domain);
  if (base::MkdirAll(folder, 0700)) {
    ::unlink(path.c_str());
    return;
  }
  if (::rename(path.c_str(), (folder + "/" + name).c_str()) != 0) ::unlink(path.c_str());
  trimDir(folder, kKeepRejected);
}

// Reads the reports of a window from <StateDir>/<kind>.
template <typename Report>
base::Result<Window<Report>> each(const Store& store, std::string_view kind, const Query& q) {
  Window<Report> out;
  std::string root = base::Sprintf("%s/%s", store.StateDir, kind);
  auto domains = base::ReadDir(root);
  if (!domains) {
    if (base::Is(domains.error(), base::ErrNotExist())) return out;
    return base::Fail(domains.error());
  }
  std::set<std::string> wanted;
  if (q.Domains)
    for (const std::string& d : *q.Domains) wanted.insert(base::ascii::ToLower(d));
  for (const base::DirEntry& de : *domains) {
    if (!de.dir) continue;
    std::string domain = base::ascii::ToLower(de.name);
    if (q.Domains && !wanted.contains(domain)) continue;
    std::string folder = root + "/" + de.name;
    auto files = base::ReadDir(folder);
    if (!files) continue;
    for (const base::DirEntry& fe : *files) {
      std::string_view name = fe.name;
      if (!name.ends_with(".json")) continue;
      std::string_view stem = name.substr(0, name.size() - 5);
      if (std::optional<base::Time> midnight = base::ParseDay(stem)) {
        const base::Time day = *midnight;
        if (!q.Since.IsZero() && day.Add(base::Duration(48 * base::Duration::Hour)).Before(q.Since)) continue;
        if (!q.Until.IsZero() && day.After(q.Until.Add(base::Duration(24 * base::Duration::Hour)))) continue;
      }
      DayFile<Report> f;
      if (auto ok = readJSON(folder + "/" + fe.name, f); !ok || !*ok) continue;
      for (auto& [key, r] : f.Reports) {
        if (!inWindow(r.Begin, r.End, q)) continue;
        r.Domain = domain;
        out.Reports.push_back(std::move(r));
      }
    }
  }
  std::sort(out.Reports.begin(), out.Reports.end(), [](const Report& a, const Report& b) {
    if (!a.Begin.Equal(b.Begin)) return a.Begin.After(b.Begin);
    return a.Key < b.Key;
  });
  size_t limit = q.Limit < 1 ? kDefaultWindowLimit : static_cast<size_t>(q.Limit);
  if (out.Reports.size() > limit) {
    out.Reports.resize(limit);
    out.Truncated = true;
  }
  return out;
}

// The run lock: one ingestion or purge at a time.
base::Result<base::FileLock> runLock(const Store& store) {
  if (base::Error e = base::MkdirAll(store.StateDir, kDirMode)) return base::Fail(e);
  return base::FileLock::Acquire(store.StateDir + "/.ingest.lock");
}

}  // namespace

Store Store::Machine() { return Store{paths::At(kStateDir), paths::At(kSpoolRoot), {}}; }

base::Time Store::now() const { return (Clock ? Clock() : base::Time::Now()).UTC(); }

bool inWindow(base::Time begin, base::Time end, const Query& q) {
  if (!q.Since.IsZero() && !end.IsZero() && end.Before(q.Since)) return false;
  if (!q.Until.IsZero() && !begin.IsZero() && begin.After(q.Until)) return false;
  return true;
}

base::Result<IngestResult> Store::Ingest(const std::function<bool(std::string_view)>& accept) const {
  const std::string incoming = SpoolRoot + "/incoming";
  auto lock = runLock(*this);
  if (!lock) return base::Fail(lock.error());
  auto top = base::ReadDir(incoming);
  if (!top) {
    if (base::Is(top.error(), base::ErrNotExist())) return IngestResult{};
    return base::Fail(top.error());
  }
  const base::Time received = now();
  IngestResult res;
  for (const base::DirEntry& de : *top) {
    if (res.Files >= kMaxFilesPerRun) break;
    if (!de.dir) continue;
    const std::string domain = base::ascii::ToLower(de.name);
    const std::string folder = incoming + "/" + de.name;
    auto files = base::ReadDir(folder);
    if (!files) {
      res.Warnings.push_back(base::Sprintf("%s: %v", domain, files.error()));
      continue;
    }
    std::vector<Message> filed;
    Batch batch;
    for (const base::DirEntry& fe : *files) {
      if (res.Files >= kMaxFilesPerRun) break;
      // Folders stay; dot names are messages the receive command is still writing.
      if (fe.dir || fe.name.starts_with('.')) continue;
      ++res.Files;
      Message m{fe.name, folder + "/" + fe.name};
      if (accept && !accept(domain)) {
        ::unlink(m.path.c_str());
        ++res.Skipped;
        continue;
      }
      if (base::Error e = ingestFile(*this, domain, m.path, received, res, batch, filed.size())) {
        res.Warnings.push_back(base::Sprintf("%s/%s: %v", domain, m.name, e));
        reject(*this, domain, m.path, m.name);
        continue;
      }
      filed.push_back(std::move(m));
    }
    // A message goes only once the day files holding its reports are on disk
    // (one that only repeated what a failed write lost waits for the next run).
    std::map<size_t, base::Error> failed;
    std::set<size_t> kept;
    flush(batch.dmarc, res.Aggregate, res.Duplicate, failed, kept);
    flush(batch.tls, res.TLS, res.Duplicate, failed, kept);
    for (size_t i = 0; i < filed.size(); ++i) {
      auto f = failed.find(i);
      if (f == failed.end()) {
        if (!kept.contains(i)) ::unlink(filed[i].path.c_str());
        continue;
      }
      res.Warnings.push_back(base::Sprintf("%s/%s: %v", domain, filed[i].name, f->second));
      reject(*this, domain, filed[i].path, filed[i].name);
    }
  }
  return res;
}

base::Result<Window<AggregateReport>> Store::Aggregates(const Query& q) const {
  return each<AggregateReport>(*this, "dmarc", q);
}

base::Result<Window<TLSReport>> Store::TLSReports(const Query& q) const { return each<TLSReport>(*this, "tlsrpt", q); }

void Store::Purge() const {
  auto lock = runLock(*this);
  if (!lock) return;
  const base::Time cutoff = now().Add(base::Duration(-int64_t{kRetentionDays} * 24 * base::Duration::Hour));
  for (std::string_view kind : {"dmarc", "tlsrpt"}) {
    std::string root = base::Sprintf("%s/%s", StateDir, kind);
    auto domains = base::ReadDir(root);
    if (!domains) continue;
    for (const base::DirEntry& de : *domains) {
      std::string folder = root + "/" + de.name;
      auto files = base::ReadDir(folder);
      if (!files) continue;
      bool kept = false;
      for (const base::DirEntry& fe : *files) {
        std::string_view stem = fe.name;
        if (stem.size() > 4 && stem.ends_with(".json")) stem.remove_suffix(5);
        if (std::optional<base::Time> day = base::ParseDay(stem); !fe.dir && day && day->Before(cutoff)) {
          ::unlink((folder + "/" + fe.name).c_str());
          continue;
        }
        kept = true;
      }
      if (!kept) ::rmdir(folder.c_str());
    }
  }
}

bool Store::HasReports(std::string_view domain) const {
  std::string d = base::ascii::ToLower(domain);
  if (d.empty() || d.find('/') != std::string::npos || d == "." || d == "..") return false;
  for (std::string_view kind : {"dmarc", "tlsrpt"}) {
    auto files = base::ReadDir(base::Sprintf("%s/%s/%s", StateDir, kind, d));
    if (files && !files->empty()) return true;
  }
  return false;
}

}  // namespace kelvra::mailsec
