// Visitor reports: goaccess run per website over its access logs, its JSON
// distilled into one report file per site.
//
//   reports/.lock                       the report lock (one run at a time)
//   reports/.stamp                      its modification time ends the last full run
//   reports/<domain>/report.json        the distilled report (Report)
//   reports/<domain>/db/                goaccess's own database, kept between runs
//   reports/<domain>/goaccess.tmp.json  goaccess's output while it runs
//
// Readers take no lock: reports are replaced by rename.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "stats/store.hpp"

namespace kelvra::stats {

struct GoAccess {
  std::string version;  // "goaccess 1.7"; empty when not found
  bool found = false;   // goaccess is on the search path and answers
};

// Looks goaccess up on PATH and asks it for its version.
GoAccess GoAccessVersion();

// The engine text of "goaccess --version" output: "goaccess 1.7" from a
// first line "GoAccess - 1.7.", "goaccess" when no version is left.
std::string parseGoAccessVersion(std::string_view out);

struct ReportTotals {
  int64_t Requests = 0, ValidRequests = 0, FailedRequests = 0, Visitors = 0, Bandwidth = 0, NotFound = 0,
          UniqueFiles = 0, UniqueReferrers = 0;
};
KV_RECORD(ReportTotals, KV_FIELD(Requests, R"(json:"requests")"), KV_FIELD(ValidRequests, R"(json:"valid_requests")"),
          KV_FIELD(FailedRequests, R"(json:"failed_requests")"), KV_FIELD(Visitors, R"(json:"visitors")"),
          KV_FIELD(Bandwidth, R"(json:"bandwidth")"), KV_FIELD(NotFound, R"(json:"not_found")"),
          KV_FIELD(UniqueFiles, R"(json:"unique_files")"), KV_FIELD(UniqueReferrers, R"(json:"unique_referrers")"));

struct ReportEntry {
  std::string Key;
  int64_t Hits = 0, Visitors = 0, Bytes = 0;
};
KV_RECORD(ReportEntry, KV_FIELD(Key, R"(json:"key")"), KV_FIELD(Hits, R"(json:"hits")"),
          KV_FIELD(Visitors, R"(json:"visitors")"), KV_FIELD(Bytes, R"(json:"bytes")"));

inline constexpr int kReportAnonymizeLevel = 2;
inline constexpr int kReportRetentionDays = 35;

struct Report {
  std::string Domain;
  std::string Engine;
  int64_t AnonymizeLevel = kReportAnonymizeLevel;
  int64_t RetentionDays = kReportRetentionDays;
  std::string FirstDay, LastDay;
  base::Time GeneratedAt;
  ReportTotals Totals;
  std::vector<ReportEntry> Pages, NotFound, Referrers, ReferringSites, Browsers, OperatingSystems, StatusCodes, Hosts;
};
KV_RECORD(Report, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Engine, R"(json:"engine")"),
          KV_FIELD(AnonymizeLevel, R"(json:"anonymize_level")"), KV_FIELD(RetentionDays, R"(json:"retention_days")"),
          KV_FIELD(FirstDay, R"(json:"first_day,omitempty")"), KV_FIELD(LastDay, R"(json:"last_day,omitempty")"),
          KV_FIELD(GeneratedAt, R"(json:"generated_at")"), KV_FIELD(Totals, R"(json:"totals")"),
          KV_FIELD(Pages, R"(json:"pages")"), KV_FIELD(NotFound, R"(json:"not_found")"),
          KV_FIELD(Referrers, R"(json:"referrers")"), KV_FIELD(ReferringSites, R"(json:"referring_sites")"),
          KV_FIELD(Browsers, R"(json:"browsers")"), KV_FIELD(OperatingSystems, R"(json:"operating_systems")"),
          KV_FIELD(StatusCodes, R"(json:"status_codes")"), KV_FIELD(Hosts, R"(json:"hosts")"));

// The outcome of one run over the node's websites.
struct ReportRun {
  std::string Status;  // "ok", "unsupported" or "unavailable"
  std::string Engine;
  int64_t Domains = 0, Written = 0, Skipped = 0;
  std::vector<std::string> Warnings;
};
KV_RECORD(ReportRun, KV_FIELD(Status, R"(json:"status")"), KV_FIELD(Engine, R"(json:"engine,omitempty")"),
          KV_FIELD(Domains, R"(json:"domains")"), KV_FIELD(Written, R"(json:"written")"),
          KV_FIELD(Skipped, R"(json:"skipped")"), KV_FIELD(Warnings, R"(json:"warnings,omitempty")"));

// The visitor-report generator.
struct Reporter {
  std::string Root;       // empty: /var/lib/kelvra/stats under the paths root
  std::string LogDir;     // the access logs' directory (LogPath)
  std::string WebServer;  // the node's web server
  std::function<base::Time()> Now;  // unset: the system clock
  std::string Program;    // empty: "goaccess" on the search path
  base::Duration LockWait;  // how long Generate waits for the report lock; 0: one try

  std::string reportsDir() const;
  std::string domainDir(std::string_view domain) const;
  std::string ReportPath(std::string_view domain) const;
  std::string stampPath() const;
  base::Time now() const;

  // The report lock, tried every 500 ms until LockWait has passed.
  base::Result<StoreLock> lock() const;
  // Whether the last full run is at least `interval` old (or never was).
  bool Due(base::Duration interval) const;
  void stamp() const;

  // One run over the given websites: the error only when the report lock
  // stays busy; a site goaccess cannot process is a warning.
  std::pair<ReportRun, base::Error> Generate(const std::vector<std::string>& domains) const;
  // One site: whether a report was written.
  base::Result<bool> generateOne(const std::string& domain, const std::string& engine) const;
  std::vector<std::string> logPaths(std::string_view domain) const;
  bool stale(std::string_view domain, const std::vector<std::string>& logs) const;
  // Removes every website directory under reports/ not named (lower case).
  void purge(const std::vector<std::string>& domains) const;

  base::Result<std::optional<Report>> Read(std::string_view domain) const;
  // What to tell about a website without a report: status and reason.
  std::pair<std::string, std::string> Status() const;
};

// goaccess's arguments for one site.
std::vector<std::string> reportArgs(const std::string& db, const std::string& output,
                                    const std::vector<std::string>& logs);
// The report of goaccess's JSON output.
base::Result<Report> distil(std::string_view domain, std::string_view engine, std::string_view output);
// The last line of a program's output, trailing line feeds dropped.
std::string lastLine(std::string_view text);

}  // namespace kelvra::stats
