// SMTP TLS reports (the JSON of RFC 8460): the parser that turns one document
// into a TLSReport, and the summary of a window. Pure: no files, no clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::mailsec {

struct TLSFailure {
  std::string ResultType;
  int64_t Sessions = 0;
  std::string MXHost;
};
KV_RECORD(TLSFailure, KV_FIELD(ResultType, R"(json:"result_type")"), KV_FIELD(Sessions, R"(json:"sessions")"),
          KV_FIELD(MXHost, R"(json:"mx_host,omitempty")"));

// One received report.
struct TLSReport {
  std::string Key;  // lower-cased reporter "|" report id
  std::string Domain;
  std::string Org;
  std::string ReportID;
  base::Time Begin;
  base::Time End;
  std::string PolicyType;
  int64_t Success = 0;
  int64_t Failure = 0;
  std::vector<TLSFailure> Failures;
  base::Time ReceivedAt;
};
KV_RECORD(TLSReport, KV_FIELD(Key, R"(json:"key")"), KV_FIELD(Domain, R"(json:"domain")"),
          KV_FIELD(Org, R"(json:"org")"), KV_FIELD(ReportID, R"(json:"report_id")"),
          KV_FIELD(Begin, R"(json:"begin")"), KV_FIELD(End, R"(json:"end")"),
          KV_FIELD(PolicyType, R"(json:"policy_type,omitempty")"), KV_FIELD(Success, R"(json:"success")"),
          KV_FIELD(Failure, R"(json:"failure")"), KV_FIELD(Failures, R"(json:"failures,omitempty")"),
          KV_FIELD(ReceivedAt, R"(json:"received_at")"));

// The reports of one domain and window folded together.
struct TLSSummary {
  std::string Domain;
  int64_t Reports = 0;
  int64_t Success = 0;
  int64_t Failure = 0;
  std::vector<TLSFailure> Failures;
  std::vector<std::string> Reporters;
  base::Time First;
  base::Time Last;
};
KV_RECORD(TLSSummary, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Reports, R"(json:"reports")"),
          KV_FIELD(Success, R"(json:"success")"), KV_FIELD(Failure, R"(json:"failure")"),
          KV_FIELD(Failures, R"(json:"failures")"), KV_FIELD(Reporters, R"(json:"reporters")"),
          KV_FIELD(First, R"(json:"first")"), KV_FIELD(Last, R"(json:"last")"));

// Parses one TLS report addressed to `domain`; `now` is the received time and
// the fallback for dates that do not read.
base::Result<TLSReport> ParseTLSReport(std::string_view domain, std::string_view document, base::Time now);

TLSSummary SummariseTLS(std::string_view domain, const std::vector<TLSReport>& reports);

// An RFC 3339 date-time in UTC, or the fallback in UTC.
base::Time parseRFC3339(std::string_view text, base::Time fallback);

}  // namespace kelvra::mailsec
