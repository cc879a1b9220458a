/*
 * Turns the statistics operations' parameters into queries, runs collections and report runs over
 * the node's domains, and renders the results as text. Readers first resolve the caller's scope
 * through statsScope, which yields the node state and an optional domain list, and then hand a
 * query to a Collector or a site name to a Reporter. Collection and report runs instead load the
 * node and its domain list themselves, so the agent's loop can call them without an operation
 * context. Both sides build their Collector and Reporter from the same log directory and the
 * node's web server.
 */
#include "stats/ops.hpp"

#include <algorithm>
#include <set>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "state/scope.hpp"
#include "state/store.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::stats {

namespace {

// Stands in for an empty scope list in statsQuery, where an empty Domains would mean no
// restriction at all.
constexpr const char* kNoDomain = "-";  // no domain directory bears it
constexpr const char* kTruncated = "(truncated — ask again from the last bucket)";

// An empty value is not an error but yields the zero time, which leaves that end of the window
// open. Anything else must parse as full RFC3339: "2024-03-10" fails because it has no time part,
// and the failure carries `name` as its field. An offset is accepted and normalized, so
// 02:00+02:00 becomes 00:00 UTC.
base::Result<base::Time> moment(const char* name, const std::string& value) {
  if (value.empty()) return base::Time{};
  auto t = base::ParseRFC3339(value);
  if (!t)
    return base::Fail(opreg::Fail("invalid_parameter", name,
                                  base::Sprintf("%s is an RFC3339 moment, e.g. 2026-08-07T00:00:00Z", name)));
  return t->UTC();
}

std::string bucketTime(base::Time t) { return t.UTC().Format("2006-01-02 15:04"); }

// Removes every trailing newline, not just one. Table rows end in a newline while the truncation
// note does not, so both endings come out alike.
std::string trimNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string orDash(const std::string& s) { return s.empty() ? "—" : s; }

// Each warning brings its own leading newline, so `out` must not end in one, or a blank line
// appears before the first warning.
void warningLines(std::string& out, const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings) out += "\n! " + w;
}

Collector collector(const state::NodeState& node) {
  return Collector{.LogDir = paths::At(kAccessLogDir), .WebServer = node.Webserver};
}

Reporter reporter(const state::NodeState& node) {
  return Reporter{.LogDir = paths::At(kAccessLogDir), .WebServer = node.Webserver};
}

// The node and the bucket query of a reading operation's parameters.
struct readScope {
  state::NodeState node;
  Query query;
};
// The scope is settled before the times are parsed, so a caller who may not see the account or
// domain gets that refusal even when `since` is malformed too.
base::Result<readScope> bucketScope(opreg::Ctx& ctx, const std::string& account, const std::string& domain,
                                    const std::string& since, const std::string& until, const std::string& resolution,
                                    int64_t limit) {
  auto scope = state::statsScope(ctx, account, domain);
  if (!scope) return base::Fail(scope.error());
  auto q = statsQuery(since, until, resolution, limit, scope->Domains);
  if (!q) return base::Fail(q.error());
  // The moves come last because statsQuery still reads scope->Domains.
  return readScope{std::move(scope->Node), std::move(*q)};
}

}  // namespace

// ---- the two entry points of the agent's loop ----

base::Result<StatsCollectView> CollectStats(const LogFn& log) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto records = state::ListDomains();
  if (!records) return base::Fail(records.error());
  std::vector<std::string> names;
  // Lower-cased names whose mail is delivered on this node. The lookup below lower-cases its
  // argument as well, so matching ignores case; dropping either side would lose events for
  // mixed-case names.
  std::set<std::string> local;
  for (const state::Domain& d : *records) {
    names.push_back(d.Name);
    if (d.MailLocal()) local.insert(base::ascii::ToLower(d.Name));
  }
  // The node's own hostname counts as local although it need not be a domain record.
  if (!node->Hostname.empty()) local.insert(base::ascii::ToLower(node->Hostname));
  std::sort(names.begin(), names.end());
  const Collector c = collector(*node);
  StatsCollectView v{.At = base::Time::Now().UTC()};
  // The counts are kept even when the pass reports an error, and the mail pass runs whatever the
  // web pass did. When another collection holds the lock, the view therefore has zero counts and
  // one warning from each pass.
  auto [web, webErr] = c.CollectWeb(names);
  v.Web = web;
  if (webErr) v.Warnings.push_back("web: " + webErr.Message());
  auto [mail, mailErr] =
      c.CollectMail([&local](std::string_view d) { return local.count(base::ascii::ToLower(d)) > 0; });
  v.Mail = mail;
  if (mailErr) v.Warnings.push_back("mail: " + mailErr.Message());
  // An empty LogFn is allowed, and the agent's hooks pass nullptr; calling it unchecked would
  // throw std::bad_function_call.
  if (log) log(base::Sprintf("statistics: %d web lines, %d mail events", v.Web.Lines, v.Mail.Messages));
  return v;
}

std::pair<ReportRun, base::Error> GenerateVisitorReports(bool force, const LogFn& log) {
  auto node = state::LoadNode();
  if (!node) return {ReportRun{}, node.error()};
  Reporter r = reporter(*node);
  // A run that is not yet due answers "ok" with zero counts and no error, before the domain list
  // is read. Callers can't tell it from a run over no websites by the status alone.
  if (!force && !r.Due(base::Duration(base::Duration::Hour))) return {ReportRun{.Status = "ok"}, {}};
  // Only a forced run changes LockWait, to three minutes; the periodic run keeps the Reporter's
  // default.
  if (force) r.LockWait = base::Duration(3 * base::Duration::Minute);
  auto records = state::ListDomains();
  if (!records) return {ReportRun{}, records.error()};
  std::vector<std::string> names;
  // Lower case here must match statsReport, which lower-cases the requested name before it reads a
  // report.
  for (const state::Domain& d : *records) names.push_back(base::ascii::ToLower(d.Name));
  std::sort(names.begin(), names.end());
  auto [run, err] = r.Generate(names);
  if (log && !err) log(base::Sprintf("visitor reports: %s, %d of %d websites", run.Status, run.Written, run.Domains));
  return {run, err};
}

base::Result<Query> statsQuery(const std::string& since, const std::string& until, const std::string& resolution,
                               int64_t limit, const std::optional<std::vector<std::string>>& scope) {
  // Only the exact value "day" selects days; an empty or unknown resolution falls back to "hour".
  Query q{.Resolution = resolution == "day" ? "day" : "hour", .Limit = limit};
  // Without a scope, Domains stays empty and the query covers every domain, as for root. A scope
  // with no domains becomes {"-"}, so an account that owns nothing gets no buckets instead of
  // everyone's.
  if (scope) q.Domains = scope->empty() ? std::vector<std::string>{kNoDomain} : *scope;
  // `since` is checked first, so when both moments are bad only `since` is reported.
  auto from = moment("since", since);
  if (!from) return base::Fail(from.error());
  auto to = moment("until", until);
  if (!to) return base::Fail(to.error());
  q.Since = *from;
  q.Until = *to;
  return q;
}

// ---- handlers ----

base::Result<StatsCollectView> statsCollect(opreg::Ctx& ctx, const StatsCollectParams&) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  // The line is passed as an argument to "%s" so that a percent sign in it is not read as a format
  // directive.
  return CollectStats([&ctx](const std::string& line) { ctx.Logf("%s", line); });
}

base::Result<StatsWebView> statsWeb(opreg::Ctx& ctx, const StatsWebParams& p) {
  auto s = bucketScope(ctx, p.Account, p.Domain, p.Since, p.Until, p.Resolution, p.Limit);
  if (!s) return base::Fail(s.error());
  // Top is set here because statsQuery is shared with the mail reader, which has no such
  // parameter.
  s->query.Top = p.Top;
  auto got = collector(s->node).WebBuckets(s->query);
  if (!got) return base::Fail(got.error());
  return StatsWebView{.Buckets = std::move(got->Buckets), .Truncated = got->Truncated, .At = base::Time::Now().UTC()};
}

base::Result<StatsMailView> statsMail(opreg::Ctx& ctx, const StatsMailParams& p) {
  auto s = bucketScope(ctx, p.Account, p.Domain, p.Since, p.Until, p.Resolution, p.Limit);
  if (!s) return base::Fail(s.error());
  auto got = collector(s->node).MailBuckets(s->query);
  if (!got) return base::Fail(got.error());
  return StatsMailView{.Buckets = std::move(got->Buckets), .Truncated = got->Truncated, .At = base::Time::Now().UTC()};
}

base::Result<StatsReportView> statsReport(opreg::Ctx& ctx, const StatsReportParams& p) {
  // A view into p.Domain, valid as long as the parameters are. A name made of blanks is refused
  // here, before the scope is looked up.
  const std::string_view named = base::ascii::TrimSpace(p.Domain);
  if (named.empty()) return base::Fail(opreg::Fail("invalid_parameter", "domain", "name the website to report on"));
  auto scope = state::statsScope(ctx, p.Account, named);
  if (!scope) return base::Fail(scope.error());
  const std::string site = base::ascii::ToLower(named);
  // An unset Domains means an unrestricted caller and skips this check; a set but empty list
  // matches nothing and ends in not_found.
  if (scope->Domains && std::none_of(scope->Domains->begin(), scope->Domains->end(),
                                     [&](const std::string& d) { return base::ascii::EqualFold(d, site); }))
    return base::Fail(opreg::Fail("not_found", "domain", base::Sprintf("no website %s here", p.Domain)));
  // An unrestricted caller's name has not been compared with any list, so its form is checked
  // before it reaches the Reporter. The answer is the same as for a name outside the scope.
  if (!state::CheckName("domain", site))
    return base::Fail(opreg::Fail("not_found", "domain", base::Sprintf("no website %s here", p.Domain)));
  StatsReportView v{.Domain = site, .At = base::Time::Now().UTC()};
  if (GoAccess g = GoAccessVersion(); g.found) v.Engine = g.version;
  const Reporter r = reporter(scope->Node);
  // There are three outcomes: an error fails the operation, a report is returned as "ok", and an
  // empty optional is a success whose status and reason come from the Reporter, such as "pending"
  // before the first run.
  auto report = r.Read(site);
  if (!report) return base::Fail(report.error());
  if (*report) {
    v.Status = "ok";
    v.Report = std::move(**report);
  } else {
    std::tie(v.Status, v.Reason) = r.Status();
  }
  return v;
}

base::Result<StatsReportRefreshView> statsReportRefresh(opreg::Ctx& ctx, const StatsReportRefreshParams&) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto [run, err] = GenerateVisitorReports(true, [&ctx](const std::string& line) { ctx.Logf("%s", line); });
  if (err) return base::Fail(err);
  return StatsReportRefreshView{.Run = std::move(run), .At = base::Time::Now().UTC()};
}

// ---- texts ----

std::string StatsCollectView::Text() const {
  std::string out = base::Sprintf("web:  %d domains, %d files, %d lines (%d skipped), %s read\n", Web.Domains,
                                  Web.Files, Web.Lines, Web.Skipped, textfmt::humanBytes(Web.Bytes));
  // The last line stays without a newline because warningLines adds its own.
  out += base::Sprintf("mail: %d journal lines, %d counted events, %d domains", Mail.Lines, Mail.Messages, Mail.Domains);
  warningLines(out, Warnings);
  return out;
}

std::string StatsWebView::Text() const {
  if (Buckets.empty()) return "no web statistics for that window";
  // The header widths must equal those of the row format below. They are minimum widths, so a
  // domain longer than 30 characters is not cut but pushes its row to the right.
  std::string out = base::Sprintf("%-30s %-20s %8s %8s %8s %10s\n", "DOMAIN", "BUCKET", "REQ", "PAGES", "VISITS", "OUT");
  for (const WebBucket& b : Buckets)
    out += base::Sprintf("%-30s %-20s %8d %8d %8d %10s\n", b.Domain, bucketTime(b.Start), b.Requests, b.Pageviews,
                         b.Visitors, textfmt::humanBytes(b.BytesOut));
  if (Truncated) out += kTruncated;
  return trimNewlines(std::move(out));
}

std::string StatsMailView::Text() const {
  if (Buckets.empty()) return "no mail statistics for that window";
  std::string out = base::Sprintf("%-30s %-20s %7s %7s %7s %7s\n", "DOMAIN", "BUCKET", "SENT", "RECV", "REJECT", "SPAM");
  for (const MailBucket& b : Buckets)
    out += base::Sprintf("%-30s %-20s %7d %7d %7d %7d\n", b.Domain, bucketTime(b.Start), b.Sent, b.Received,
                         b.Rejected, b.Spam);
  if (Truncated) out += kTruncated;
  return trimNewlines(std::move(out));
}

std::string StatsReportView::Text() const {
  // Trimming drops the space left by an empty Reason: "pending" and "" give "(pending)".
  if (!Report) return base::Sprintf("%s: no visitor report (%s)", Domain, base::ascii::TrimSpace(Status + " " + Reason));
  const auto& r = *Report;
  std::string out = base::Sprintf("%s — %s, %s … %s, addresses masked to /%d\n", r.Domain, orDash(r.Engine),
                                  orDash(r.FirstDay), orDash(r.LastDay), 16);
  out += base::Sprintf("%d requests, %d valid, %d unreadable, %d visitors, %s\n", r.Totals.Requests,
                       r.Totals.ValidRequests, r.Totals.FailedRequests, r.Totals.Visitors,
                       textfmt::humanBytes(r.Totals.Bandwidth));
  // Prints a section in the order given and stops after ten rows, so twelve pages show only the
  // first ten. An empty list prints nothing, not even its title.
  auto list = [&out](const char* title, const std::vector<ReportEntry>& rows) {
    if (rows.empty()) return;
    out += "\n";
    out += title;
    out += "\n";
    for (size_t i = 0; i < rows.size() && i < 10; i++) out += base::Sprintf("  %8d  %s\n", rows[i].Hits, rows[i].Key);
  };
  list("TOP PAGES", r.Pages);
  list("REFERRERS", r.ReferringSites);
  list("NOT FOUND", r.NotFound);
  return trimNewlines(std::move(out));
}

std::string StatsReportRefreshView::Text() const {
  // The engine and the warnings are appended only when present, so a run without goaccess ends
  // after the skipped count.
  std::string out =
      base::Sprintf("%s: %d of %d websites reported, %d skipped", Run.Status, Run.Written, Run.Domains, Run.Skipped);
  if (!Run.Engine.empty()) out += base::Sprintf(" (%s)", Run.Engine);
  warningLines(out, Run.Warnings);
  return out;
}

}  // namespace kelvra::stats
