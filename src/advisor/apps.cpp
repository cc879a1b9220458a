// The application rows: failed unattended updates of the last day, and the
// advisories that name a component of a managed WordPress site. Each check
// gives its node row, then one row per account owning installations.
#include <algorithm>
#include <map>
#include <set>

#include "advisor/advisory.hpp"
#include "advisor/hooks.hpp"
#include "advisor/rows.hpp"
#include "base/fmt.hpp"
#include "textfmt/text.hpp"

namespace kelvra::advisor {

namespace {

// The limit is inclusive, as only runs older than this are dropped: one started exactly 24 hours
// ago still counts. The clean sentence of checkAppUpdates names the same 24 hours and has to
// change with it.
constexpr base::Duration kAppWindow{24 * base::Duration::Hour};

// Adds the common key prefix, so callers write just the slug: "vuln-found" becomes
// "check.detail.apps-vuln-found".
opreg::Message appMsg(std::string slug, std::string text, std::map<std::string, std::string> args = {}) {
  return advMsg("check.detail.apps-" + slug, std::move(text), std::move(args));
}

// Error text in place of messages.
void plainWarning(NodeCheck& row, const std::string& text) {
  // The messages set earlier must go, or the row would keep the keys of its clean sentence beside
  // an error text. OK is left alone, so the row still passes.
  row.Warn = true;
  row.Severity = "warn";
  row.DetailMsgs.clear();
  row.Detail = text;
}

// One rolled back update is enough for "crit". Callers pass at least one trouble; an empty list
// would come out as "warn".
std::string troubleSeverity(const std::vector<AdvisorAppTrouble>& troubles) {
  for (const AdvisorAppTrouble& t : troubles)
    if (t.RolledBack) return "crit";
  return "warn";
}

bool isCritical(std::string_view severity) {
  std::string lower(severity);
  // The unsigned char parameter is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for bytes above 127.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "critical";
}

}  // namespace

// Reads three sources in a fixed order: run history, accounts, feed. A failed history returns at
// once with the other fields at their defaults, a failed account list is noted and the feed is
// still asked, and a failed feed goes into its own field. CheckedAt is set before all of them, so
// a failed attempt also counts as measured.
AdvisorApps measureApps(opreg::Ctx& ctx, base::Time now) {
  const AdvisorHooks& hooks = advisorHooks();
  AdvisorApps s;
  s.Probe.CheckedAt = now;

  auto runs = hooks.appRuns ? hooks.appRuns() : base::Result<std::vector<appRunFacts>>{};
  if (!runs) {
    s.Probe.Error = "the application update history could not be read: " + textfmt::shortErr(runs.error());
    return s;
  }
  for (const appRunFacts& r : *runs) {
    // Has to come before the age check, which dereferences StartedAt.
    if (r.DryRun || !r.StartedAt || r.StartedAt->IsZero()) continue;
    if (now.Sub(*r.StartedAt) > kAppWindow) continue;
    if (r.Verdict != "red" || r.Action != "upgrade") continue;
    s.Troubles.push_back(
        AdvisorAppTrouble{.Instance = r.Instance, .Account = r.Account, .RolledBack = r.RolledBack, .Detail = r.RollbackDetail});
  }
  // Sorting by instance keeps the names in the row steady between measurements, and the stable
  // sort leaves several runs of one instance in the order the history gave them.
  std::stable_sort(s.Troubles.begin(), s.Troubles.end(),
                   [](const AdvisorAppTrouble& a, const AdvisorAppTrouble& b) { return a.Instance < b.Instance; });

  auto accounts = hooks.installationAccounts ? hooks.installationAccounts()
                                             : base::Result<std::vector<std::string>>{};
  if (!accounts) {
    s.Probe.Error = "this node's managed installations could not be listed: " + textfmt::shortErr(accounts.error());
  } else {
    // The set drops duplicates and yields the accounts sorted, which becomes the order of the
    // account rows.
    std::set<std::string> seen;
    for (const std::string& a : *accounts)
      if (!a.empty()) seen.insert(a);
    s.Accounts.assign(seen.begin(), seen.end());
  }

  base::Result<vulnReport> report = hooks.vulnList ? hooks.vulnList(ctx) : base::Result<vulnReport>{};
  if (!report) {
    s.FeedError =
        "the vulnerability feed could not be matched against this node's websites: " + textfmt::shortErr(report.error());
    return s;
  }
  s.Unmeasured = static_cast<int64_t>(report->Unmeasured.size());
  s.FeedGeneratedAt = report->FeedGeneratedAt;
  // Each account has its totals and a set of its sites. The set is what keeps a site with several
  // findings from counting more than once: findings on s1, s1 and s2 give Total 3 but Sites 2.
  std::map<std::string, std::pair<AdvisorAppFindings, std::set<std::string>>> byAccount;
  for (const vulnFinding& f : report->Findings) {
    auto& [entry, sites] = byAccount[f.Account];
    entry.Account = f.Account;
    entry.Total++;
    if (isCritical(f.Severity)) entry.Critical++;
    sites.insert(f.Site);
  }
  for (auto& [account, value] : byAccount) {
    // Sites can be filled in only now, when the set for the account is complete.
    value.first.Sites = static_cast<int64_t>(value.second.size());
    s.Findings.push_back(value.first);
  }
  return s;
}

// Picks one of three sentences by which counts are above zero. The last one also takes the case of
// both being zero, so callers pass a list that is not empty.
opreg::Message appTroubleSentence(const std::vector<AdvisorAppTrouble>& troubles) {
  int64_t rolled = 0, failed = 0;
  for (const AdvisorAppTrouble& t : troubles) (t.RolledBack ? rolled : failed)++;
  std::string r = std::to_string(rolled), f = std::to_string(failed);
  if (rolled > 0 && failed > 0)
    return appMsg("rolled-and-failed", r + " update(s) were rolled back and " + f + " could not be carried out",
                  {{"rolled", r}, {"failed", f}});
  if (rolled > 0)
    return appMsg("rolled", r + " unattended update(s) were rolled back after the checks failed", {{"rolled", r}});
  return appMsg("failed", f + " unattended update(s) could not be carried out", {{"failed", f}});
}

// Continues the sentence of appTroubleSentence, hence the leading colon. Up to three names are
// listed in full; a-1, b-2, c-3 and d-4 become ": a-1, b-2, c-3 and 1 more".
opreg::Message appTroubleNames(const std::vector<AdvisorAppTrouble>& troubles) {
  std::vector<std::string> names;
  for (const AdvisorAppTrouble& t : troubles) names.push_back(t.Instance);
  if (names.size() > 3) {
    std::string shown = textfmt::Join(std::vector<std::string>(names.begin(), names.begin() + 3), ", ");
    std::string more = std::to_string(names.size() - 3);
    return appMsg("names-more", ": " + shown + " and " + more + " more", {{"names", shown}, {"more", more}});
  }
  std::string all = textfmt::Join(names, ", ");
  return appMsg("names", ": " + all, {{"names", all}});
}

// Returns one or two messages whose texts join into one sentence, so the second begins with a
// comma.
std::vector<opreg::Message> appVulnSentence(int64_t total, int64_t sites, int64_t critical) {
  std::string t = std::to_string(total), s = std::to_string(sites);
  std::vector<opreg::Message> out{appMsg("vuln-found",
                                         t + " component(s) on " + s + " website(s) are named by a published advisory",
                                         {{"total", t}, {"sites", s}})};
  if (critical > 0) {
    std::string c = std::to_string(critical);
    out.push_back(appMsg("vuln-critical", ", " + c + " of them critical", {{"critical", c}}));
  }
  return out;
}

// Gives the node row first, then a row for each entry of section.Accounts. An account known only
// from a trouble or finding gets no row. Without a verdict function, or when it returns nothing,
// the account row stays clean.
std::vector<NodeCheck> accountRows(const verdictFn& verdict, NodeCheck base, const AdvisorApps& section) {
  std::vector<NodeCheck> rows;
  // Taken before base is moved into the list, because its name can no longer be relied on
  // afterwards.
  const std::string prefix = base.Name + " ";
  rows.push_back(std::move(base));
  for (const std::string& account : section.Accounts) {
    NodeCheck row{.Name = prefix + account, .Level = "account", .Severity = "ok", .OK = true};
    setDetail(row, {appMsg("account-clean", "nothing is waiting on this account's installations")});
    if (verdict) {
      if (auto v = verdict(account)) {
        row.Severity = v->Severity;
        row.Warn = true;
        setDetail(row, v->Msgs);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Starts from the clean row and overrides it as the section requires. An unmeasured node returns
// its own row alone; the other paths go through accountRows. With a probe error the account rows
// are all clean, as no verdict is passed.
std::vector<NodeCheck> checkAppUpdates(const AdvisorApps& section) {
  NodeCheck row = advisoryRow("application updates");
  setDetail(row, {appMsg("updates-clean", "no unattended application update failed in the last 24 hours")});
  if (!section.Probe.Measured()) {
    setDetail(row, {appMsg("updates-unmeasured", "this machine has not measured its application lane")});
    return {row};
  }
  if (!section.Probe.Error.empty()) {
    plainWarning(row, section.Probe.Error);
    return accountRows(nullptr, std::move(row), section);
  }
  if (section.Troubles.empty()) return accountRows(nullptr, std::move(row), section);

  row.Severity = troubleSeverity(section.Troubles);
  row.Warn = true;
  setDetail(row, {appTroubleSentence(section.Troubles), appTroubleNames(section.Troubles)});
  // The same sentences and severity are worked out again per account, so one account's rollback
  // makes the node row and its own row "crit" while another account can stay at "warn".
  std::map<std::string, std::vector<AdvisorAppTrouble>> byAccount;
  for (const AdvisorAppTrouble& t : section.Troubles) byAccount[t.Account].push_back(t);
  return accountRows(
      [&](const std::string& account) -> std::optional<accountVerdict> {
        auto it = byAccount.find(account);
        if (it == byAccount.end()) return std::nullopt;
        return accountVerdict{troubleSeverity(it->second),
                              {appTroubleSentence(it->second), appTroubleNames(it->second)}};
      },
      std::move(row), section);
}

// The first state that applies decides: not measured, feed error, findings, unmeasured sites,
// clean. Sites that could not be measured are therefore mentioned only when nothing matched.
std::vector<NodeCheck> checkAppVulnerabilities(const AdvisorApps& section) {
  NodeCheck row = advisoryRow("website components");
  setDetail(row, {appMsg("vuln-clean", "no managed website runs a component a published advisory names")});
  if (!section.Probe.Measured()) {
    setDetail(row, {appMsg("vuln-unmeasured", "this machine has not matched its websites against the vulnerability feed")});
    return {row};
  }
  if (!section.FeedError.empty()) {
    plainWarning(row, section.FeedError);
    return accountRows(nullptr, std::move(row), section);
  }
  if (!section.Findings.empty()) {
    // The node row adds up the findings of all accounts, including those without an account row,
    // so its numbers can exceed the sum of the rows below it.
    int64_t total = 0, sites = 0, critical = 0;
    for (const AdvisorAppFindings& f : section.Findings) {
      total += f.Total;
      sites += f.Sites;
      critical += f.Critical;
    }
    row.Severity = critical > 0 ? "crit" : "warn";
    row.Warn = true;
    setDetail(row, appVulnSentence(total, sites, critical));
    return accountRows(
        [&](const std::string& account) -> std::optional<accountVerdict> {
          for (const AdvisorAppFindings& f : section.Findings)
            if (f.Account == account)
              return accountVerdict{f.Critical > 0 ? "crit" : "warn", appVulnSentence(f.Total, f.Sites, f.Critical)};
          return std::nullopt;
        },
        std::move(row), section);
  }
  if (section.Unmeasured > 0) {
    std::string n = std::to_string(section.Unmeasured);
    row.Warn = true;
    row.Severity = "warn";
    setDetail(row, {appMsg("vuln-unscanned",
                           "no advisory matched, and " + n + " managed website(s) could not be measured at all",
                           {{"count", n}})});
  }
  return accountRows(nullptr, std::move(row), section);
}

}  // namespace kelvra::advisor
