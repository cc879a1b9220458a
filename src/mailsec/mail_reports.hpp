// The report views and the collection pass: mail.security.reports sums up
// what the caller's domains received within a window, mail.security.collect
// runs the pass on demand, and CollectReports files what the report pipe left
// in the spool and purges old days. The pass runs under the store's ingest
// lock, so the operation and the agent's periodic pass never overlap; the
// view reads without a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "mailsec/aggregate.hpp"
#include "mailsec/store.hpp"
#include "mailsec/tlsrpt.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::mailsec {

inline constexpr int kReportWindowDays = 30;
inline constexpr int kReportSources = 25;

struct MailReportsParams {
  std::string Domain;
  std::string Account;
  std::string Since;
  std::string Until;
  int64_t Days = 0;
};
KV_RECORD(MailReportsParams, KV_FIELD(Domain, R"~(json:"domain" cli:"domain" doc:"Only this domain")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Only this hosting account's domains")~"),
          KV_FIELD(Since, R"~(json:"since" cli:"since" doc:"Reports covering time after this moment (RFC3339)")~"),
          KV_FIELD(Until, R"~(json:"until" cli:"until" doc:"Reports covering time before this moment (RFC3339)")~"),
          KV_FIELD(Days, R"~(json:"days" cli:"days" doc:"Window in days when --since is not given (default 30)")~"));

struct MailReportRef {
  std::string Kind;  // "dmarc" or "tlsrpt"
  std::string Domain;
  std::string Org;
  std::string ReportID;
  base::Time Begin;
  base::Time End;
  int64_t Messages = 0;
  int64_t Passed = 0;
  int64_t Success = 0;
  int64_t Failure = 0;
};
KV_RECORD(MailReportRef, KV_FIELD(Kind, R"(json:"kind")"), KV_FIELD(Domain, R"(json:"domain")"),
          KV_FIELD(Org, R"(json:"org")"), KV_FIELD(ReportID, R"(json:"report_id")"), KV_FIELD(Begin, R"(json:"begin")"),
          KV_FIELD(End, R"(json:"end")"), KV_FIELD(Messages, R"(json:"messages,omitempty")"),
          KV_FIELD(Passed, R"(json:"passed,omitempty")"), KV_FIELD(Success, R"(json:"success,omitempty")"),
          KV_FIELD(Failure, R"(json:"failure,omitempty")"));

struct MailReportsView {
  std::string Domain;
  Summary DMARC;
  TLSSummary TLS;
  std::vector<MailReportRef> Reports;
  int64_t RetentionDays = kRetentionDays;
  base::Time Since;
  base::Time Until;
  bool HasReports = false;
  base::Time At;

  std::string Text() const;
};
KV_RECORD(MailReportsView, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(DMARC, R"(json:"dmarc")"),
          KV_FIELD(TLS, R"(json:"tls")"), KV_FIELD(Reports, R"(json:"reports")"),
          KV_FIELD(RetentionDays, R"(json:"retention_days")"), KV_FIELD(Since, R"(json:"since")"),
          KV_FIELD(Until, R"(json:"until")"), KV_FIELD(HasReports, R"(json:"has_reports")"),
          KV_FIELD(At, R"(json:"at")"));

struct MailReportsCollectParams {};
KV_RECORD(MailReportsCollectParams);

// The counts of one pass, and when it began.
struct MailReportsCollected {
  IngestResult Ingest;
  base::Time At;

  std::string Text() const;
};
KV_RECORD(MailReportsCollected, KV_EMBED(Ingest), KV_FIELD(At, R"(json:"at")"));

// The view of the window for domains in scope (absent: all of them; an empty
// list: none), at `now`.
base::Result<MailReportsView> reportsView(const Store& store, const std::optional<std::vector<std::string>>& domains,
                                          const MailReportsParams& p, base::Time now);

// One collection pass over the machine's store. The log, when given, gets one
// line of counts when anything was read or a warning raised.
base::Result<MailReportsCollected> CollectReports(const opreg::Ctx* log = nullptr);

base::Result<MailReportsView> mailSecurityReports(opreg::Ctx& ctx, const MailReportsParams& p);
base::Result<MailReportsCollected> mailSecurityCollect(opreg::Ctx& ctx, const MailReportsCollectParams& p);

// mail.security.reports and mail.security.collect.
void registerMailReports();

}  // namespace kelvra::mailsec
