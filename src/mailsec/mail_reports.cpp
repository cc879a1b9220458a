/*
 * Builds the answer to a question about received DMARC and TLS reports, and runs the pass that
 * files newly delivered ones. Both work on the same Store: CollectReports fills it through Ingest
 * and then purges it, and reportsView queries it for a window and sums up what it finds. The two
 * operation handlers are thin: one turns the caller into a set of visible domains first, the other
 * hands over its context for logging. registerMailReports makes both reachable.
 */
#include "mailsec/mail_reports.hpp"

#include <set>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "mailsec/views.hpp"
#include "opreg/registry.hpp"
#include "state/domain.hpp"
#include "state/scope.hpp"
#include "textfmt/text.hpp"

namespace kelvra::mailsec {

namespace {

constexpr const char* kReportsMomentExample = "2026-08-01T00:00:00Z";

// The day in UTC, so the text does not depend on the machine's time zone.
std::string dateOf(base::Time t) { return t.UTC().Format("2006-01-02"); }

}  // namespace

// The store is queried by `domains`, not by p.Domain, and p.Account is not looked at. A caller
// that wants one domain must therefore pass a scope already narrowed to it.
base::Result<MailReportsView> reportsView(const Store& store, const std::optional<std::vector<std::string>>& domains,
                                          const MailReportsParams& p, base::Time now) {
  MailReportsView v{.Domain = base::ascii::ToLower(p.Domain), .At = now.UTC()};
  // Zero, the default, and negative values both mean 30 days.
  const int64_t days = p.Days < 1 ? kReportWindowDays : p.Days;
  v.Until = v.At;
  // Counted back from now, not from Until: at 2026-08-10T12:00 the default start is
  // 2026-07-11T12:00, even if the caller sets an earlier end.
  v.Since = v.At.Add(base::Duration() - daysOf(days));
  // Both moments are checked before the store is read, so a malformed one costs no query. An empty
  // string passes, and its result is then ignored in favour of the default.
  auto since = momentParam("since", p.Since, kReportsMomentExample);
  if (!since) return base::Fail(since.error());
  auto until = momentParam("until", p.Until, kReportsMomentExample);
  if (!until) return base::Fail(until.error());
  // An explicit start wins over Days.
  if (!p.Since.empty()) v.Since = *since;
  if (!p.Until.empty()) v.Until = *until;

  const Query q{.Domains = domains, .Since = v.Since, .Until = v.Until};
  auto aggregates = store.Aggregates(q);
  if (!aggregates) return base::Fail(aggregates.error());
  auto tls = store.TLSReports(q);
  if (!tls) return base::Fail(tls.error());
  v.DMARC = Summarise(v.Domain, aggregates->Reports, kReportSources);
  v.TLS = SummariseTLS(v.Domain, tls->Reports);
  for (const AggregateReport& r : aggregates->Reports)
    v.Reports.push_back({.Kind = "dmarc", .Domain = r.Domain, .Org = r.Org, .ReportID = r.ReportID, .Begin = r.Begin,
                         .End = r.End, .Messages = r.Messages, .Passed = r.Passed});
  for (const TLSReport& r : tls->Reports)
    v.Reports.push_back({.Kind = "tlsrpt", .Domain = r.Domain, .Org = r.Org, .ReportID = r.ReportID, .Begin = r.Begin,
                         .End = r.End, .Success = r.Success, .Failure = r.Failure});
  // Lets Text tell an empty window from a domain that has never had a report. A named domain, or a
  // scope list, is looked up in the store regardless of the window; an empty list leaves the flag
  // false. Without a scope there is no list to go through, so the flag only reflects this window.
  if (!v.Domain.empty()) {
    v.HasReports = store.HasReports(v.Domain);
  } else if (domains) {
    for (const std::string& d : *domains) v.HasReports = v.HasReports || store.HasReports(d);
  } else {
    v.HasReports = !v.Reports.empty();
  }
  return v;
}

std::string MailReportsView::Text() const {
  const std::string name = Domain.empty() ? "every domain you can see" : Domain;
  const std::string from = dateOf(Since), to = dateOf(Until);
  // Only when both kinds are missing; with TLS reports alone the DMARC block is still printed,
  // with zeros.
  if (DMARC.Reports == 0 && TLS.Reports == 0) {
    if (HasReports) return base::Sprintf("no reports for %s between %s and %s", name, from, to);
    return base::Sprintf(
        "no reports for %s yet — receivers send them once a day, so the first\nones arrive a day or two after the "
        "_dmarc record is published",
        name);
  }
  std::string out = base::Sprintf("DMARC for %s, %s to %s\n\n", name, from, to);
  out += base::Sprintf("reports    %d from %s\n", DMARC.Reports, textfmt::Join(DMARC.Reporters, ", "));
  // Guards the division when no messages were reported. Otherwise 2 passed of 3 prints as 66.7%;
  // the doubles keep the fraction.
  const std::string share =
      DMARC.Messages == 0 ? "0%"
                          : base::Sprintf("%.1f%%", 100.0 * static_cast<double>(DMARC.Passed) /
                                                        static_cast<double>(DMARC.Messages));
  out += base::Sprintf("messages   %d, of which %d authenticated (%s)\n\n", DMARC.Messages, DMARC.Passed, share);
  if (!DMARC.Sources.empty()) {
    out += base::Sprintf("%-40s %8s %8s %8s %8s\n", "SOURCE", "MESSAGES", "PASS", "DKIM", "SPF");
    for (const Source& s : DMARC.Sources)
      out += base::Sprintf("%-40s %8d %8d %8d %8d\n", textfmt::clip(s.SourceIP, 40), s.Messages, s.Passed,
                           s.DKIMPassed, s.SPFPassed);
    out += "\n";
  }
  if (TLS.Reports > 0) {
    out += base::Sprintf("TLS reporting: %d sessions succeeded, %d failed\n", TLS.Success, TLS.Failure);
    for (const TLSFailure& f : TLS.Failures) out += base::Sprintf("  %-32s %d\n", f.ResultType, f.Sessions);
  }
  // The source table ends in a blank line, which would dangle when no TLS part follows.
  return withoutTrailingNewlines(std::move(out));
}

std::string MailReportsCollected::Text() const {
  return base::Sprintf("%d message(s) read: %d aggregate report(s), %d TLS report(s), %d duplicate(s), %d skipped",
                       Ingest.Files, Ingest.Aggregate, Ingest.TLS, Ingest.Duplicate, Ingest.Skipped);
}

base::Result<MailReportsCollected> CollectReports(const opreg::Ctx* log) {
  MailReportsCollected out{.At = base::Time::Now().UTC()};
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  // Not an error: a node without the mail role returns zero counts and the start time, and leaves
  // the spool as it is.
  if (!node->HasRole("mail")) return out;
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());
  // The transparent comparator lets the callback look up a string_view without building a string.
  // Names are stored in lower case and compared exactly.
  std::set<std::string, std::less<>> accepted;
  for (const state::Domain& d : *domains)
    if (d.ReportsWanted()) accepted.insert(base::ascii::ToLower(d.Name));
  const Store store = Store::Machine();
  auto ingested = store.Ingest([&](std::string_view domain) { return accepted.contains(domain); });
  if (!ingested) return base::Fail(ingested.error());
  // Reached only after a successful ingest; an error above returns with nothing purged.
  store.Purge();
  out.Ingest = std::move(*ingested);
  // Keeps a pass that found nothing from adding a line to the log.
  if (out.Ingest.Files > 0 || !out.Ingest.Warnings.empty())
    opreg::Logf(log, "reports: %d message(s), %d aggregate, %d tls, %d duplicate", out.Ingest.Files,
                out.Ingest.Aggregate, out.Ingest.TLS, out.Ingest.Duplicate);
  return out;
}

base::Result<MailReportsView> mailSecurityReports(opreg::Ctx& ctx, const MailReportsParams& p) {
  // Turns the caller, account and domain into the domains the caller may see; a domain outside
  // that set ends here with an error, before the store is touched.
  auto scope = state::statsScope(ctx, p.Account, p.Domain);
  if (!scope) return base::Fail(scope.error());
  return reportsView(Store::Machine(), scope->Domains, p, base::Time::Now());
}

base::Result<MailReportsCollected> mailSecurityCollect(opreg::Ctx& ctx, const MailReportsCollectParams&) {
  return CollectReports(&ctx);
}

void registerMailReports() {
  opreg::Register<MailReportsParams, MailReportsView>(
      {.Name = "mail.security.reports", .Summary = "Read the DMARC and TLS reports a domain received",
       .Method = "GET", .Path = "/v1/mail/reports", .CLI = "mail security reports", .Roles = {"user"}},
      mailSecurityReports);
  // Marked as mutating, since a pass moves spooled files into the store; the store's ingest lock
  // keeps two passes apart.
  opreg::Register<MailReportsCollectParams, MailReportsCollected>(
      {.Name = "mail.security.collect", .Summary = "Parse the reports that have been delivered since the last pass",
       .Method = "POST", .Path = "/v1/mail/reports/collect", .CLI = "mail security collect", .Mutates = true,
       .Unlocked = true, .AIHidden = true},
      mailSecurityCollect);
}

}  // namespace kelvra::mailsec
