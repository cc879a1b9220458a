/*
 * Runs goaccess over each website's access logs and boils its JSON down to one small report per
 * site. Generate drives a run: it settles the engine, takes the report lock, sends each valid
 * domain through generateOne, then purges departed sites and sets the stamp. The lock covers all
 * of that, because runs share the directories that purge deletes. Due reads the stamp's age to
 * tell a caller whether to run again, and Read returns a stored report. Domain names are
 * lower-cased on the way to a path, so spelling variants meet in one directory.
 */
#include "stats/goaccess.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "state/store.hpp"
#include "stats/accesslog.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"

namespace kelvra::stats {

namespace {

// Applied per panel after sorting; with eight panels a report holds at most 200 rows.
constexpr size_t kPanelRows = 25;
constexpr size_t kKeyBytes = 200;

// Doubles as an existence test: any stat failure, not just a missing file, gives nullopt.
std::optional<struct timespec> mtimeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

// Strict comparison: nanoseconds count only when the seconds tie, and equal times are not later.
bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The row label of a panel item: a number's integer part, a trimmed text.
std::optional<std::string> label(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) {
    // Cuts toward zero, so 3.9 becomes "3". The 9.2e18 bound lies just under the int64_t maximum,
    // which keeps the cast below in range.
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
    return std::to_string(int64_t(d));
  }
  if (v.is_string()) return std::string(base::ascii::TrimSpace(v.get_ref<const std::string&>()));
  return std::nullopt;
}

// Reads the nested form {"hits":{"count":7}}. A missing or misshapen part counts as 0, so a row
// without visitors or bytes is still kept.
int64_t countOf(const nlohmann::json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_object()) return 0;
  auto c = it->find("count");
  if (c == it->end() || !c->is_number()) return 0;
  return c->is_number_float() ? int64_t(c->get<double>()) : c->get<int64_t>();
}

// A missing or misshapen panel gives no rows rather than an error, and an item without a usable
// label is dropped. Labels that become equal through trimming or shortening are not merged; they
// stay separate rows.
std::vector<ReportEntry> entries(const nlohmann::json& report, const char* panel) {
  std::vector<ReportEntry> rows;
  auto p = report.find(panel);
  if (p == report.end() || !p->is_object()) return rows;
  auto data = p->find("data");
  if (data == p->end() || !data->is_array()) return rows;
  for (const nlohmann::json& item : *data) {
    if (!item.is_object()) continue;
    auto d = item.find("data");
    if (d == item.end()) continue;
    std::optional<std::string> key = label(*d);
    if (!key) continue;
    // The limit is in bytes, not characters, and sorting sees the shortened key.
    if (key->size() > kKeyBytes) key->resize(kKeyBytes);
    rows.push_back({std::move(*key), countOf(item, "hits"), countOf(item, "visitors"), countOf(item, "bytes")});
  }
  // Sorting must come before the cut, or the rows kept would be the first ones listed instead of
  // those with the most hits. The key decides between equal hits, so the order does not depend on
  // the input.
  std::stable_sort(rows.begin(), rows.end(), [](const ReportEntry& a, const ReportEntry& b) {
    return a.Hits != b.Hits ? a.Hits > b.Hits : a.Key < b.Key;
  });
  if (rows.size() > kPanelRows) rows.resize(kPanelRows);
  return rows;
}

}  // namespace

std::string parseGoAccessVersion(std::string_view out) {
  // Traced for "GoAccess - 1.7.": the ten-byte prefix goes, leaving " 1.7.", trimming gives
  // "1.7.", and dropping one final dot gives "1.7". Without a line feed, find returns npos and the
  // whole text is taken.
  std::string_view line = base::ascii::TrimSpace(out.substr(0, out.find('\n')));
  if (line.starts_with("GoAccess -")) line.remove_prefix(10);
  line = base::ascii::TrimSpace(line);
  if (line.ends_with('.')) line.remove_suffix(1);
  if (line.empty()) return "goaccess";
  return "goaccess " + std::string(line);
}

// found turns true only after the --version call has succeeded, so a program that is on the path
// but cannot run counts as not installed.
GoAccess GoAccessVersion() {
  GoAccess g;
  if (!sys::LookPath("goaccess")) return g;
  sys::Captured out = sys::Output("goaccess", {"--version"});
  if (out.err) return g;
  g.found = true;
  g.version = parseGoAccessVersion(out.text);
  return g;
}

// ---- paths, lock and stamp ----

std::string Reporter::reportsDir() const { return (Root.empty() ? paths::At(kStatsRoot) : Root) + "/reports"; }
std::string Reporter::domainDir(std::string_view domain) const {
  return reportsDir() + "/" + base::ascii::ToLower(domain);
}
std::string Reporter::ReportPath(std::string_view domain) const { return domainDir(domain) + "/report.json"; }
std::string Reporter::stampPath() const { return reportsDir() + "/.stamp"; }
base::Time Reporter::now() const { return Now ? Now() : base::Time::Now(); }

// The deadline is checked after a try, so a zero LockWait still makes one attempt. With 700 ms the
// tries fall at about 0, 500 and 1000 ms. An error from tryLock itself ends the wait at once; only
// a busy lock is retried.
base::Result<StoreLock> Reporter::lock() const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(LockWait.ns);
  for (;;) {
    auto held = tryLock(reportsDir() + "/.lock");
    if (!held) return base::Fail(held.error());
    if (*held) return std::move(**held);
    if (std::chrono::steady_clock::now() >= deadline)
      return base::Fail(base::New("another visitor-report run is in progress"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// No stamp means due. An age exactly equal to the interval is due as well.
bool Reporter::Due(base::Duration interval) const {
  const auto m = mtimeOf(stampPath());
  if (!m) return true;
  const base::Time stamped = base::Time::Unix(m->tv_sec, m->tv_nsec);
  return now().Sub(stamped).ns >= interval.ns;
}

// Failures are silent: the stamp then keeps its old time or stays absent, and Due goes by that.
void Reporter::stamp() const {
  if (base::MkdirAll(reportsDir(), 0700)) return;
  const std::string path = stampPath();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const int64_t ns = now().UnixNano();
  // The time is set explicitly from now() instead of being left to the file system, so that Due
  // compares two readings of the same clock, also when Now is replaced.
  const struct timespec t[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ::futimens(fd, t);
  ::close(fd);
}

// ---- a run ----

std::vector<std::string> reportArgs(const std::string& db, const std::string& output,
                                    const std::vector<std::string>& logs) {
  // The log format has to match the lines the web server writes; the last %^ skips what follows
  // the user agent. --restore and --persist load and save the database under db, so counts carry
  // over between runs, while --keep-last limits them to the retention days. The anonymize level is
  // a literal here and must agree with kReportAnonymizeLevel, which the report states.
  std::vector<std::string> args = {
      "--no-global-config",
      R"(--log-format=%h %^[%d:%t %^] "%r" %s %b "%R" "%u" %^)",
      "--date-format=%d/%b/%Y",
      "--time-format=%H:%M:%S",
      "--anonymize-ip",
      "--anonymize-level=2",
      "--persist",
      "--restore",
      "--db-path=" + db,
      "--keep-last=" + std::to_string(kReportRetentionDays),
      "-o",
      output,
  };
  args.insert(args.end(), logs.begin(), logs.end());
  return args;
}

// Picks the message out of merged program output: "starting\nno such panel\n" gives "no such
// panel". Empty text gives an empty string.
std::string lastLine(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  const size_t nl = text.rfind('\n');
  if (nl != std::string_view::npos) text.remove_prefix(nl + 1);
  return std::string(text);
}

// Only unparsable text or a non-object is an error; absent sections leave zero totals and empty
// lists. GeneratedAt is left for the caller to set.
base::Result<Report> distil(std::string_view domain, std::string_view engine, std::string_view output) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(output);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Errorf("reading the goaccess report: %w", base::New(e.what())));
  }
  // Needed because a valid document such as [] would otherwise pass as a report with nothing but
  // zeros.
  if (!j.is_object())
    return base::Fail(base::Errorf("reading the goaccess report: %w", base::New("not a JSON object")));
  Report r{.Domain = base::ascii::ToLower(domain), .Engine = std::string(engine)};
  if (auto g = j.find("general"); g != j.end() && g->is_object()) {
    auto text = [&](const char* k) {
      auto it = g->find(k);
      return it != g->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Same conversion as countOf, but the totals are plain numbers, not objects with a count.
    auto num = [&](const char* k) -> int64_t {
      auto it = g->find(k);
      if (it == g->end() || !it->is_number()) return 0;
      return it->is_number_float() ? int64_t(it->get<double>()) : it->get<int64_t>();
    };
    r.FirstDay = text("start_date");
    r.LastDay = text("end_date");
    r.Totals = {.Requests = num("total_requests"), .ValidRequests = num("valid_requests"),
                .FailedRequests = num("failed_requests"), .Visitors = num("unique_visitors"),
                .Bandwidth = num("bandwidth"), .NotFound = num("unique_not_found"),
                .UniqueFiles = num("unique_files"), .UniqueReferrers = num("unique_referrers")};
  }
  r.Pages = entries(j, "requests");
  r.NotFound = entries(j, "not_found");
  r.Hosts = entries(j, "hosts");
  r.OperatingSystems = entries(j, "os");
  r.Browsers = entries(j, "browsers");
  r.Referrers = entries(j, "referrers");
  r.ReferringSites = entries(j, "referring_sites");
  r.StatusCodes = entries(j, "status_codes");
  return r;
}

// The rotated ".1" log is included so that lines moved there since the last run are still read.
std::vector<std::string> Reporter::logPaths(std::string_view domain) const {
  std::vector<std::string> out;
  const std::string log = LogPath(LogDir, domain, WebServer);
  if (mtimeOf(log)) out.push_back(log);
  if (mtimeOf(log + ".1")) out.push_back(log + ".1");
  return out;
}

// The report's own modification time marks the last successful run for the site. A log that has
// vanished since logPaths saw it is passed over.
bool Reporter::stale(std::string_view domain, const std::vector<std::string>& logs) const {
  const auto report = mtimeOf(ReportPath(domain));
  if (!report) return true;
  for (const std::string& l : logs)
    if (auto m = mtimeOf(l); m && later(*m, *report)) return true;
  return false;
}

// False means there was nothing to do: no log, or none newer than the report. An existing report
// is then left as it is.
base::Result<bool> Reporter::generateOne(const std::string& domain, const std::string& engine) const {
  const std::vector<std::string> logs = logPaths(domain);
  if (logs.empty() || !stale(domain, logs)) return false;
  const std::string dir = domainDir(domain), db = dir + "/db", tmp = dir + "/goaccess.tmp.json";
  // Creating db also creates the site's directory above it, where the temporary output goes.
  if (base::Error e = base::MkdirAll(db, 0700)) return base::Fail(e);
  sys::Command cmd{.program = Program.empty() ? "goaccess" : Program, .args = reportArgs(db, tmp, logs)};
  cmd.out = sys::Stream::Capture;
  // goaccess's complaints go to standard error; merging them into the capture lets lastLine find
  // the reason for a failure.
  cmd.err = sys::Stream::Merge;
  sys::Completed done = sys::Execute(cmd);
  const base::RemovedAtEnd removeTmp(tmp);
  if (done.err)
    return base::Fail(base::Errorf("goaccess: %v: %s", done.err, base::ascii::TrimSpace(lastLine(done.out))));
  auto output = base::ReadFile(tmp);
  if (!output) return base::Fail(output.error());
  auto report = distil(domain, engine, *output);
  if (!report) return base::Fail(report.error());
  report->GeneratedAt = now().UTC();
  // Written last: a failure further up leaves the previous report and its time untouched, so the
  // site still counts as stale and the next run tries it again.
  if (base::Error e = writeJSONAtomic(ReportPath(domain), *report)) return base::Fail(e);
  return true;
}

// The database goes with the directory, so a removed site loses its kept history. An empty list
// removes every site directory.
void Reporter::purge(const std::vector<std::string>& domains) const {
  std::vector<std::string> keep;
  for (const std::string& d : domains) keep.push_back(base::ascii::ToLower(d));
  auto entries = base::ReadDir(reportsDir());
  if (!entries) return;
  for (const base::DirEntry& e : *entries) {
    // The lock and stamp files lie in the same directory and survive because they are not
    // directories.
    if (!e.dir || std::find(keep.begin(), keep.end(), e.name) != keep.end()) continue;
    // A directory that cannot be removed does not stop the others; the error is dropped.
    std::error_code ec;
    std::filesystem::remove_all(reportsDir() + "/" + e.name, ec);
  }
}

std::pair<ReportRun, base::Error> Reporter::Generate(const std::vector<std::string>& domains) const {
  ReportRun run{.Domains = int64_t(domains.size())};
  // This return and the next come before the lock and the stamp, so Due is unaffected by a run
  // that could not start.
  if (WebServer == "litespeed") {
    run.Status = "unsupported";
    run.Warnings = {"litespeed_rolls_its_own_logs"};
    return {run, {}};
  }
  const GoAccess g = GoAccessVersion();
  if (!g.found) {
    run.Status = "unavailable";
    run.Warnings = {"goaccess is not installed"};
    return {run, {}};
  }
  // Stays "ok" even when sites fail; those show up in Skipped and Warnings. After a full pass
  // Written plus Skipped equals Domains.
  run.Status = "ok";
  run.Engine = g.version;
  auto held = lock();
  if (!held) return {run, held.error()};
  for (const std::string& name : domains) {
    const std::string domain = base::ascii::ToLower(name);
    // Must precede generateOne, which builds directories from the name.
    if (!state::CheckName("domain", domain)) {
      run.Skipped++;
      run.Warnings.push_back(name + ": not a domain name");
      continue;
    }
    auto written = generateOne(domain, run.Engine);
    if (!written) {
      run.Skipped++;
      run.Warnings.push_back(name + ": " + written.error().Message());
    } else if (*written) {
      run.Written++;
    } else {
      run.Skipped++;
    }
  }
  // Gets the full list, including skipped and failed sites, so their older reports are kept.
  purge(domains);
  stamp();
  return {run, {}};
}

// Three outcomes: an error when reading fails, an empty optional when there is no report,
// otherwise the report.
base::Result<std::optional<Report>> Reporter::Read(std::string_view domain) const {
  Report r;
  auto found = readJSON(ReportPath(domain), r);
  if (!found) return base::Fail(found.error());
  if (!*found) return std::optional<Report>{};
  return std::optional<Report>{std::move(r)};
}

// Does not look for a report itself; "pending" relies on the caller having found none. Each call
// may start goaccess to ask for its version.
std::pair<std::string, std::string> Reporter::Status() const {
  if (WebServer == "litespeed") return {"unsupported", "litespeed_rolls_its_own_logs"};
  if (GoAccessVersion().found) return {"pending", "no_report_yet"};
  return {"unavailable", "goaccess_not_installed"};
}

}  // namespace kelvra::stats
