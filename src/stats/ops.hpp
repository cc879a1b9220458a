// The statistics operations: stats.collect runs one web and mail
// collection, stats.web and stats.mail read stored buckets, stats.report one
// website's visitor report, stats.report-refresh regenerates every report.
// The three readers carry the role "user": an account user sees its own
// domains only (statsScope). The agent's statistics loop calls CollectStats
// and GenerateVisitorReports on every pass.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "stats/goaccess.hpp"
#include "stats/mail.hpp"
#include "stats/store.hpp"
#include "stats/web.hpp"

namespace kelvra::stats {

inline constexpr const char* kAccessLogDir = "/var/log/kelvra";

struct StatsCollectParams {};
KV_RECORD(StatsCollectParams);
struct StatsReportRefreshParams {};
KV_RECORD(StatsReportRefreshParams);

struct StatsWebParams {
  std::string Account, Domain, Since, Until, Resolution = "hour";
  bool Top = false;
  int64_t Limit = 0;
};
KV_RECORD(StatsWebParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Only this hosting account's domains")~"),
          KV_FIELD(Domain, R"~(json:"domain" cli:"domain" doc:"Only this domain")~"),
          KV_FIELD(Since, R"~(json:"since" cli:"since" doc:"Only buckets after this moment (RFC3339); exclusive")~"),
          KV_FIELD(Until, R"~(json:"until" cli:"until" doc:"Only buckets up to this moment (RFC3339)")~"),
          KV_FIELD(Resolution, R"~(json:"resolution" cli:"resolution" default:"hour" enum:"hour,day" doc:"Bucket width")~"),
          KV_FIELD(Top, R"~(json:"top" cli:"top" doc:"Include the top pages, referrers and user agents (day resolution only)")~"),
          KV_FIELD(Limit, R"~(json:"limit" cli:"limit" default:"0" doc:"Maximum number of buckets (default 5000)")~"));

struct StatsMailParams {
  std::string Account, Domain, Since, Until, Resolution = "hour";
  int64_t Limit = 0;
};
KV_RECORD(StatsMailParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Only this hosting account's domains")~"),
          KV_FIELD(Domain, R"~(json:"domain" cli:"domain" doc:"Only this domain")~"),
          KV_FIELD(Since, R"~(json:"since" cli:"since" doc:"Only buckets after this moment (RFC3339); exclusive")~"),
          KV_FIELD(Until, R"~(json:"until" cli:"until" doc:"Only buckets up to this moment (RFC3339)")~"),
          KV_FIELD(Resolution, R"~(json:"resolution" cli:"resolution" default:"hour" enum:"hour,day" doc:"Bucket width")~"),
          KV_FIELD(Limit, R"~(json:"limit" cli:"limit" default:"0" doc:"Maximum number of buckets (default 5000)")~"));

struct StatsReportParams {
  std::string Domain, Account;
};
KV_RECORD(StatsReportParams,
          KV_FIELD(Domain, R"~(json:"domain" cli:"domain" required:"" doc:"The website to report on")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"The hosting account that owns it")~"));

struct StatsCollectView {
  ScanResult Web, Mail;
  std::vector<std::string> Warnings;
  base::Time At;

  std::string Text() const;
};
KV_RECORD(StatsCollectView, KV_FIELD(Web, R"(json:"web")"), KV_FIELD(Mail, R"(json:"mail")"),
          KV_FIELD(Warnings, R"(json:"warnings,omitempty")"), KV_FIELD(At, R"(json:"at")"));

struct StatsWebView {
  std::vector<WebBucket> Buckets;
  bool Truncated = false;
  bool Collecting = true;
  base::Time At;

  std::string Text() const;
};
KV_RECORD(StatsWebView, KV_FIELD(Buckets, R"(json:"buckets")"), KV_FIELD(Truncated, R"(json:"truncated")"),
          KV_FIELD(Collecting, R"(json:"collecting")"), KV_FIELD(At, R"(json:"at")"));

struct StatsMailView {
  std::vector<MailBucket> Buckets;
  bool Truncated = false;
  bool Collecting = true;
  base::Time At;

  std::string Text() const;
};
KV_RECORD(StatsMailView, KV_FIELD(Buckets, R"(json:"buckets")"), KV_FIELD(Truncated, R"(json:"truncated")"),
          KV_FIELD(Collecting, R"(json:"collecting")"), KV_FIELD(At, R"(json:"at")"));

struct StatsReportView {
  std::string Domain, Status, Reason, Engine;
  std::optional<stats::Report> Report;
  base::Time At;

  std::string Text() const;
};
KV_RECORD(StatsReportView, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Status, R"(json:"status")"),
          KV_FIELD(Reason, R"(json:"reason,omitempty")"), KV_FIELD(Engine, R"(json:"engine,omitempty")"),
          KV_FIELD(Report, R"(json:"report,omitempty")"), KV_FIELD(At, R"(json:"at")"));

struct StatsReportRefreshView {
  ReportRun Run;
  base::Time At;

  std::string Text() const;
};
KV_RECORD(StatsReportRefreshView, KV_FIELD(Run, R"(json:"run")"), KV_FIELD(At, R"(json:"at")"));

// One line of a collection's or report run's progress.
using LogFn = std::function<void(const std::string&)>;

// One web and mail collection over the node's domains; the passes' failures
// are warnings of the view, only a node or domain list that cannot be read
// fails it.
base::Result<StatsCollectView> CollectStats(const LogFn& log);
// A visitor-report run: at most once an hour unless forced.
std::pair<ReportRun, base::Error> GenerateVisitorReports(bool force, const LogFn& log);

// The bucket query of stats.web and stats.mail; a scope list that is given
// but empty matches no domain.
base::Result<Query> statsQuery(const std::string& since, const std::string& until, const std::string& resolution,
                               int64_t limit, const std::optional<std::vector<std::string>>& scope);

base::Result<StatsCollectView> statsCollect(opreg::Ctx& ctx, const StatsCollectParams& p);
base::Result<StatsWebView> statsWeb(opreg::Ctx& ctx, const StatsWebParams& p);
base::Result<StatsMailView> statsMail(opreg::Ctx& ctx, const StatsMailParams& p);
base::Result<StatsReportView> statsReport(opreg::Ctx& ctx, const StatsReportParams& p);
base::Result<StatsReportRefreshView> statsReportRefresh(opreg::Ctx& ctx, const StatsReportRefreshParams& p);

}  // namespace kelvra::stats
