// DMARC aggregate reports (the XML feedback of RFC 7489, appendix C): the
// parser that turns one document into an AggregateReport, and the summary of
// a window of reports. Pure: no files, no clock, no state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::mailsec {

// The domain's published policy as the receiver saw it.
struct AggregatePolicy {
  std::string Domain;
  std::string P;
  std::string SP;
  std::string ADKIM;
  std::string ASPF;
  int64_t Percentage = 0;
  bool operator==(const AggregatePolicy&) const = default;
};
KV_RECORD(AggregatePolicy, KV_FIELD(Domain, R"(json:"domain,omitempty")"), KV_FIELD(P, R"(json:"p,omitempty")"),
          KV_FIELD(SP, R"(json:"sp,omitempty")"), KV_FIELD(ADKIM, R"(json:"adkim,omitempty")"),
          KV_FIELD(ASPF, R"(json:"aspf,omitempty")"), KV_FIELD(Percentage, R"(json:"pct,omitempty")"));

// One record of a report.
struct AggregateRow {
  std::string SourceIP;
  int64_t Count = 0;
  std::string Disposition;
  std::string DKIM;
  std::string SPF;
  std::string HeaderFrom;
  std::string DKIMDomain;
  std::string DKIMSelector;
  std::string DKIMResult;
  std::string SPFDomain;
  std::string SPFResult;

  // Passed DMARC: one of the evaluated mechanisms passed.
  bool Aligned() const { return DKIM == "pass" || SPF == "pass"; }
};
KV_RECORD(AggregateRow, KV_FIELD(SourceIP, R"(json:"source_ip")"), KV_FIELD(Count, R"(json:"count")"),
          KV_FIELD(Disposition, R"(json:"disposition")"), KV_FIELD(DKIM, R"(json:"dkim")"),
          KV_FIELD(SPF, R"(json:"spf")"), KV_FIELD(HeaderFrom, R"(json:"header_from,omitempty")"),
          KV_FIELD(DKIMDomain, R"(json:"dkim_domain,omitempty")"),
          KV_FIELD(DKIMSelector, R"(json:"dkim_selector,omitempty")"),
          KV_FIELD(DKIMResult, R"(json:"dkim_result,omitempty")"),
          KV_FIELD(SPFDomain, R"(json:"spf_domain,omitempty")"), KV_FIELD(SPFResult, R"(json:"spf_result,omitempty")"));

// One received report.
struct AggregateReport {
  std::string Key;  // lower-cased reporter "|" report id
  std::string Domain;
  std::string Org;
  std::string Email;
  std::string ReportID;
  base::Time Begin;
  base::Time End;
  AggregatePolicy Policy;
  std::optional<std::vector<AggregateRow>> Rows;  // null when the report has no records
  int64_t Messages = 0;
  int64_t Passed = 0;
  bool Truncated = false;
  base::Time ReceivedAt;
};
KV_RECORD(AggregateReport, KV_FIELD(Key, R"(json:"key")"), KV_FIELD(Domain, R"(json:"domain")"),
          KV_FIELD(Org, R"(json:"org")"), KV_FIELD(Email, R"(json:"email,omitempty")"),
          KV_FIELD(ReportID, R"(json:"report_id")"), KV_FIELD(Begin, R"(json:"begin")"),
          KV_FIELD(End, R"(json:"end")"), KV_FIELD(Policy, R"(json:"policy")"), KV_FIELD(Rows, R"(json:"rows")"),
          KV_FIELD(Messages, R"(json:"messages")"), KV_FIELD(Passed, R"(json:"passed")"),
          KV_FIELD(Truncated, R"(json:"truncated,omitempty")"), KV_FIELD(ReceivedAt, R"(json:"received_at")"));

// One sending address across the reports of a window.
struct Source {
  std::string SourceIP;
  std::string Host;
  int64_t Messages = 0;
  int64_t Passed = 0;
  int64_t DKIMPassed = 0;
  int64_t SPFPassed = 0;
  int64_t Quarantined = 0;
  int64_t Rejected = 0;
  std::vector<std::string> Reporters;
  base::Time First;
  base::Time Last;
};
KV_RECORD(Source, KV_FIELD(SourceIP, R"(json:"source_ip")"), KV_FIELD(Host, R"(json:"host,omitempty")"),
          KV_FIELD(Messages, R"(json:"messages")"), KV_FIELD(Passed, R"(json:"passed")"),
          KV_FIELD(DKIMPassed, R"(json:"dkim_passed")"), KV_FIELD(SPFPassed, R"(json:"spf_passed")"),
          KV_FIELD(Quarantined, R"(json:"quarantined")"), KV_FIELD(Rejected, R"(json:"rejected")"),
          KV_FIELD(Reporters, R"(json:"reporters,omitempty")"), KV_FIELD(First, R"(json:"first")"),
          KV_FIELD(Last, R"(json:"last")"));

// One UTC day of a window.
struct Bucket {
  std::string Day;  // YYYY-MM-DD
  int64_t Messages = 0;
  int64_t Passed = 0;
  int64_t DKIMPassed = 0;
  int64_t SPFPassed = 0;
  int64_t Quarantined = 0;
  int64_t Rejected = 0;
};
KV_RECORD(Bucket, KV_FIELD(Day, R"(json:"day")"), KV_FIELD(Messages, R"(json:"messages")"),
          KV_FIELD(Passed, R"(json:"passed")"), KV_FIELD(DKIMPassed, R"(json:"dkim_passed")"),
          KV_FIELD(SPFPassed, R"(json:"spf_passed")"), KV_FIELD(Quarantined, R"(json:"quarantined")"),
          KV_FIELD(Rejected, R"(json:"rejected")"));

// The reports of one domain and window folded together.
struct Summary {
  std::string Domain;
  int64_t Reports = 0;
  int64_t Messages = 0;
  int64_t Passed = 0;
  std::vector<Source> Sources;
  std::vector<Bucket> Buckets;
  std::vector<AggregatePolicy> Policies;
  std::vector<std::string> Reporters;
  base::Time First;
  base::Time Last;
};
KV_RECORD(Summary, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Reports, R"(json:"reports")"),
          KV_FIELD(Messages, R"(json:"messages")"), KV_FIELD(Passed, R"(json:"passed")"),
          KV_FIELD(Sources, R"(json:"sources")"), KV_FIELD(Buckets, R"(json:"buckets")"),
          KV_FIELD(Policies, R"(json:"policies")"), KV_FIELD(Reporters, R"(json:"reporters")"),
          KV_FIELD(First, R"(json:"first")"), KV_FIELD(Last, R"(json:"last")"));

// The most records read from one report.
inline constexpr size_t kMaxAggregateRecords = 10000;

// Parses one feedback document addressed to `domain`; `now` is the received time.
base::Result<AggregateReport> ParseAggregate(std::string_view domain, std::string_view document, base::Time now);

// Folds the reports into one summary; limit > 0 keeps only the busiest sources.
Summary Summarise(std::string_view domain, const std::vector<AggregateReport>& reports, int limit);

// The canonical text of an address, or the trimmed text cut to 64 bytes.
std::string normaliseIP(std::string_view text);
// "p|sp|adkim|aspf|pct", empty when the four texts are.
std::string policyKey(const AggregatePolicy& p);

// Widens a window: first takes begin when still zero or when begin is set and
// earlier; last takes end when later.
void widenWindow(base::Time& first, base::Time& last, base::Time begin, base::Time end);

// The UTC day of a time, YYYY-MM-DD.
std::string dayOf(base::Time t);

}  // namespace kelvra::mailsec
