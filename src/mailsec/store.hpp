// The report store: the spool that the receive command fills, one message
// file each, and the day files that an ingestion run files the reports into.
//
//   <SpoolRoot>/incoming/<domain>/<stamp>-<hex>.eml    received messages (0640)
//   <SpoolRoot>/rejected/<domain>/                     the last 20 messages that gave no report
//   <StateDir>/dmarc/<domain>/<day>.json               DMARC aggregate reports of one UTC day
//   <StateDir>/tlsrpt/<domain>/<day>.json              TLS reports of one UTC day
//
// A day file holds at most 500 reports, keyed by reporter and report id, and
// is rewritten whole through an atomic, flushed write. Ingestion and purging
// hold an exclusive lock on <StateDir>/.ingest.lock, so two runs (the
// agent's periodic one and an operator's collect) never overlap; a reader of
// a window takes no lock and sees each file whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "mailsec/aggregate.hpp"
#include "mailsec/tlsrpt.hpp"

namespace kelvra::mailsec {

inline constexpr int kMaxFilesPerRun = 500;
inline constexpr size_t kMaxReportsPerDay = 500;
inline constexpr int kDefaultWindowLimit = 500;
inline constexpr size_t kKeepRejected = 20;
inline constexpr int kRetentionDays = 180;

// The machine's spool and state folders.
inline constexpr std::string_view kSpoolRoot = "/var/spool/kelvra/mailsec";
inline constexpr std::string_view kStateDir = "/var/lib/kelvra/mailsec";

// The counts of one ingestion run.
struct IngestResult {
  int64_t Files = 0;
  int64_t Aggregate = 0;
  int64_t TLS = 0;
  int64_t Duplicate = 0;
  int64_t Skipped = 0;
  std::vector<std::string> Warnings;
};
KV_RECORD(IngestResult, KV_FIELD(Files, R"(json:"files")"), KV_FIELD(Aggregate, R"(json:"aggregate_reports")"),
          KV_FIELD(TLS, R"(json:"tls_reports")"), KV_FIELD(Duplicate, R"(json:"duplicates")"),
          KV_FIELD(Skipped, R"(json:"skipped")"), KV_FIELD(Warnings, R"(json:"warnings,omitempty")"));

// A window over the day files.
struct Query {
  std::optional<std::vector<std::string>> Domains;  // absent: every domain; present and empty: none
  base::Time Since;                                 // zero: open
  base::Time Until;                                 // zero: open
  int Limit = 0;                                    // below 1: 500
};

// The reports of a window, newest first, and whether the limit cut them.
template <typename Report>
struct Window {
  std::vector<Report> Reports;
  bool Truncated = false;
};

struct Store {
  std::string StateDir;
  std::string SpoolRoot;
  std::function<base::Time()> Clock;  // empty: the system clock

  // The machine's store: the folders above under the paths root.
  static Store Machine();

  // Files what the spool holds, at most 500 messages a run. `accept` (when
  // set) gets each spool folder's domain in lower case; a refused domain's
  // messages are deleted unread. Fails only when the incoming folder exists
  // and cannot be listed.
  base::Result<IngestResult> Ingest(const std::function<bool(std::string_view)>& accept = {}) const;

  base::Result<Window<AggregateReport>> Aggregates(const Query& q) const;
  base::Result<Window<TLSReport>> TLSReports(const Query& q) const;

  // Deletes day files whose day lies 180 days back, and domain folders left empty.
  void Purge() const;

  // Whether the domain has a DMARC or TLS day folder with anything in it.
  bool HasReports(std::string_view domain) const;

  base::Time now() const;
};

// Whether a time lies in the window: a report that overlaps it by any amount does.
bool inWindow(base::Time begin, base::Time end, const Query& q);

}  // namespace kelvra::mailsec
