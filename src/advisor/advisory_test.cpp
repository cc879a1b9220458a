// The advisory rows read from the cache (applications, login exposure,
// opcache) and the open ports row over given listeners, each as a table
// against a fixed clock with the whole detail compared.
#include <gtest/gtest.h>

#include "advisor/advisory.hpp"
#include "advisor/hooks.hpp"
#include "advisor/rows.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"

namespace kelvra::advisor {
namespace advisory_rows_test {

// Every age in this suite counts back from this instant, so texts such as "measured 3m ago" never
// depend on when the tests run.
base::Time clock0() { return base::ParseRFC3339("2026-05-01T12:00:00Z").value(); }
// Goes back in time by adding a negative duration: minutesAgo(5) is 11:55:00 on the fixed day.
base::Time minutesAgo(int64_t m) { return clock0().Add(base::Duration(-m * base::Duration::Minute)); }

// The messages as "key{arg=value,...}|...", Detail checked to be their
// texts run together.
std::string keys(const NodeCheck& row) {
  // Two strings grow side by side: out gets the compact form the tests compare, text gets the
  // plain sentences that must add up to the row's Detail.
  std::string out, text;
  for (const opreg::Message& m : row.DetailMsgs) {
    if (!out.empty()) out += "|";
    std::string key = m.Key;
    // Strips the namespace so expectations stay short: "check.detail.apps-vuln-found" becomes
    // "apps-vuln-found". A key with neither prefix is kept whole.
    for (std::string_view prefix : {"adv.detail.", "check.detail."})
      if (key.starts_with(prefix)) key = key.substr(prefix.size());
    out += key;
    if (!m.Args.empty()) {
      out += "{";
      bool first = true;
      // The comma operator puts both the append and the clearing of first into the one loop
      // statement, so the separator appears from the second argument on.
      for (const auto& [k, v] : m.Args) out += (first ? "" : ",") + k + "=" + v, first = false;
      out += "}";
    }
    text += m.Text;
  }
  // Rows that carry a raw error text have no messages, so there is nothing to compare their Detail
  // with. Because this check sits inside the helper, several tests call keys() for it alone and
  // drop the returned string.
  if (!row.DetailMsgs.empty()) { EXPECT_EQ(row.Detail, text); }
  return out;
}

// A probe taken the given number of minutes before the fixed clock. An empty error stands for a
// probe that succeeded; a default AdvisorProbe, by contrast, is what the "never measured" cases
// use.
AdvisorProbe measured(int64_t minutes, std::string error = "") {
  return AdvisorProbe{.CheckedAt = minutesAgo(minutes), .Error = std::move(error)};
}

// ---- applications ----

AdvisorAppTrouble trouble(std::string id, std::string account, bool rolled = false) {
  // Rollback is the only thing that tells "crit" from "warn" for a trouble, hence the one optional
  // flag. Detail stays at its default, since the rows are not built from it.
  return {.Instance = std::move(id), .Account = std::move(account), .RolledBack = rolled};
}

using wantRows = std::vector<std::tuple<std::string, std::string, std::string>>;  // name, severity, detail

// The rows' names, severities and details, the node row first and account
// rows after it; every row passes, warning exactly when it is not "ok".
void expectRows(const std::vector<NodeCheck>& rows, const wantRows& want) {
  // The fatal assertion matters here: it leaves this helper before the loop can index want past
  // its end. It does not stop the calling test, so the cases after it still run.
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < rows.size(); i++) {
    auto [name, severity, detail] = want[i];
    EXPECT_EQ(rows[i].Name, name);
    EXPECT_EQ(rows[i].Severity, severity);
    EXPECT_EQ(rows[i].Detail, detail);
    EXPECT_TRUE(rows[i].OK);
    // Application rows set Warn together with a severity other than "ok", while OK stays true even
    // for "crit". The exposure and open ports rows further down keep Warn false whatever their
    // severity.
    EXPECT_EQ(rows[i].Warn, severity != "ok");
    // Position decides the level: index 0 is the node row with an empty Level, and whatever
    // follows must be an account row.
    EXPECT_EQ(rows[i].Level, i == 0 ? "" : "account");
    // Called only for its check that Detail equals the joined message texts.
    keys(rows[i]);
  }
}

// The cases follow the branches of checkAppUpdates: unmeasured, clean, probe error, only failed,
// only rolled back, and both. In the mixed case "zed" has a trouble but no entry in Accounts, so
// d-4 counts towards the node row's 4 and gets no row of its own, while "carl" has no trouble and
// still gets a clean one.
TEST(AppRows, UpdateCheck) {
  struct {
    const char* what;
    AdvisorApps in;
    wantRows rows;
  } cases[] = {
      {"never measured", {}, {{"application updates", "ok", "this machine has not measured its application lane"}}},
      {"clean with an account",
       {.Probe = measured(5), .Accounts = {"bob"}},
       {{"application updates", "ok", "no unattended application update failed in the last 24 hours"},
        {"application updates bob", "ok", "nothing is waiting on this account's installations"}}},
      {"history unreadable",
       {.Probe = measured(5, "the application update history could not be read: boom"), .Accounts = {"bob"}},
       {{"application updates", "warn", "the application update history could not be read: boom"},
        {"application updates bob", "ok", "nothing is waiting on this account's installations"}}},
      {"three failed, none rolled back",
       {.Probe = measured(5), .Troubles = {trouble("a-1", "x"), trouble("b-2", "x"), trouble("c-3", "x")}},
       {{"application updates", "warn", "3 unattended update(s) could not be carried out: a-1, b-2, c-3"}}},
      {"all rolled back",
       {.Probe = measured(5), .Troubles = {trouble("a-1", "x", true), trouble("b-2", "x", true)}},
       {{"application updates", "crit", "2 unattended update(s) were rolled back after the checks failed: a-1, b-2"}}},
      {"four, one rolled back; accounts apart",
       {.Probe = measured(5),
        .Troubles = {trouble("a-1", "ann", true), trouble("b-2", "bob"), trouble("c-3", "bob"), trouble("d-4", "zed")},
        .Accounts = {"ann", "bob", "carl"}},
       {{"application updates", "crit",
         "1 update(s) were rolled back and 3 could not be carried out: a-1, b-2, c-3 and 1 more"},
        {"application updates ann", "crit", "1 unattended update(s) were rolled back after the checks failed: a-1"},
        {"application updates bob", "warn", "2 unattended update(s) could not be carried out: b-2, c-3"},
        {"application updates carl", "ok", "nothing is waiting on this account's installations"}}},
  };
  for (const auto& c : cases) {
    // Puts the case name into each failure message, since the assertions in expectRows would
    // otherwise point at the same lines for the whole table.
    SCOPED_TRACE(c.what);
    expectRows(checkAppUpdates(c.in), c.rows);
  }
  // The messages and their args.
  AdvisorApps four{.Probe = measured(5),
                   .Troubles = {trouble("a-1", "x", true), trouble("b-2", "x"), trouble("c-3", "x"), trouble("d-4", "x")}};
  // One rolled back and three failed give four names, one beyond the limit of three, so the names
  // message takes its "more" form. The arguments come out in key order, failed before rolled, not
  // in the order the code lists them.
  EXPECT_EQ(keys(checkAppUpdates(four)[0]),
            "apps-rolled-and-failed{failed=3,rolled=1}|apps-names-more{more=1,names=a-1, b-2, c-3}");
  // A probe error is shown as raw text, so no translatable message may remain next to it.
  AdvisorApps error{.Probe = measured(5, "boom")};
  EXPECT_TRUE(checkAppUpdates(error)[0].DetailMsgs.empty());
}

// The cases show which state wins: a feed error comes before findings, and findings come before
// unmeasured sites. That is why the "gone" case, with Unmeasured at 4, says nothing of those four
// sites. Its two findings still count on the node row although "gone" has no account row.
TEST(AppRows, VulnerabilityCheck) {
  struct {
    const char* what;
    AdvisorApps in;
    wantRows rows;
  } cases[] = {
      {"never measured", {}, {{"website components", "ok", "this machine has not matched its websites against the vulnerability feed"}}},
      {"feed error",
       {.Probe = measured(5), .FeedError = "the vulnerability feed could not be matched against this node's websites: x",
        .Accounts = {"bob"}},
       {{"website components", "warn", "the vulnerability feed could not be matched against this node's websites: x"},
        {"website components bob", "ok", "nothing is waiting on this account's installations"}}},
      {"one account, five findings, one critical",
       {.Probe = measured(5), .Findings = {{.Account = "bob", .Sites = 2, .Total = 5, .Critical = 1}}, .Accounts = {"bob"}},
       {{"website components", "crit",
         "5 component(s) on 2 website(s) are named by a published advisory, 1 of them critical"},
        {"website components bob", "crit",
         "5 component(s) on 2 website(s) are named by a published advisory, 1 of them critical"}}},
      {"findings of an account without installations count on the node row",
       {.Probe = measured(5), .Findings = {{.Account = "gone", .Sites = 1, .Total = 2}}, .Accounts = {"bob"},
        .Unmeasured = 4},
       {{"website components", "warn", "2 component(s) on 1 website(s) are named by a published advisory"},
        {"website components bob", "ok", "nothing is waiting on this account's installations"}}},
      {"nothing matched, three unmeasured",
       {.Probe = measured(5), .Unmeasured = 3},
       {{"website components", "warn", "no advisory matched, and 3 managed website(s) could not be measured at all"}}},
      {"clean", {.Probe = measured(5)}, {{"website components", "ok", "no managed website runs a component a published advisory names"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectRows(checkAppVulnerabilities(c.in), c.rows);
  }
  // Reads the same row as the unmeasured case above by key, fixing the argument name "count" that
  // goes with the sentence.
  EXPECT_EQ(keys(checkAppVulnerabilities({.Probe = measured(5), .Unmeasured = 3})[0]), "apps-vuln-unscanned{count=3}");
  // The critical part is a message of its own, so it can be absent without changing the first one.
  EXPECT_EQ(keys(checkAppVulnerabilities(
                {.Probe = measured(5), .Findings = {{.Account = "b", .Sites = 2, .Total = 5, .Critical = 1}}})[0]),
            "apps-vuln-found{sites=2,total=5}|apps-vuln-critical{critical=1}");
}

// measureApps over hooks standing in for the application engine and the
// feed.
struct appHooks {
  // Copies the process-wide hooks when the guard is built and writes them back when it goes out of
  // scope. This also covers a fatal assertion that leaves the test halfway, which would otherwise
  // leave the stubs in place for later tests.
  AdvisorHooks saved = advisorHooks();
  ~appHooks() { advisorHooks() = saved; }
};
// The stubs read these globals at the moment they are called, so a test can reassign one between
// two measurements without installing the hooks again.
std::vector<appRunFacts> gRuns;
// An Error that tests false means the matching stub succeeds and returns its list.
base::Error gRunsErr, gAccountsErr;
std::vector<std::string> gAccounts;
base::Result<vulnReport> gReport = vulnReport{};

// Runs measureApps three times over the same stubs: first with all sources readable, then with
// feed and accounts failing, then with the run history failing as well.
TEST(AppRows, MeasureWindowVerdictAndSources) {
  // Has to be built before the first hook is replaced, because it saves whatever is installed at
  // that point.
  appHooks restore;
  AdvisorHooks& h = advisorHooks();
  h.appRuns = []() -> base::Result<std::vector<appRunFacts>> {
    if (gRunsErr) return base::Fail(gRunsErr);
    return gRuns;
  };
  h.installationAccounts = []() -> base::Result<std::vector<std::string>> {
    if (gAccountsErr) return base::Fail(gAccountsErr);
    return gAccounts;
  };
  h.vulnList = [](opreg::Ctx&) { return gReport; };
  const base::Time now = clock0();
  // The defaults describe a run that counts as a trouble: a red, real upgrade by bob that was
  // rolled back. Each run below changes one property, so a missing or extra id points at the
  // filter responsible.
  auto run = [&](std::string id, int64_t hoursAgo, std::string verdict = "red", std::string action = "upgrade",
                 bool dry = false) {
    return appRunFacts{.Instance = std::move(id), .Account = "bob", .Action = std::move(action),
                       .Verdict = std::move(verdict), .RollbackDetail = "restored",
                       .StartedAt = now.Add(base::Duration(-hoursAgo * base::Duration::Hour)), .RolledBack = true,
                       .DryRun = dry};
  };
  // Only z-9, edge and the two a-1 runs may survive. "old" is 25 hours back and outside the
  // window, while "edge" at exactly 24 hours is still inside; the others drop out for being a dry
  // run, for a green verdict and for an action other than upgrade.
  gRuns = {run("z-9", 23), run("old", 25), run("edge", 24), run("dry", 1, "red", "upgrade", true),
           run("green", 1, "green"), run("install", 1, "red", "install"), run("a-1", 2), run("a-1", 3)};
  // Built without the helper because it must have no start time at all. Such a run cannot be
  // placed in the window and is skipped.
  gRuns.push_back(appRunFacts{.Instance = "nostart", .Action = "upgrade", .Verdict = "red"});
  // Contains a blank and a duplicate in unsorted order, so the result {"bob", "carl"} proves
  // filtering, merging and sorting in one go.
  gAccounts = {"carl", "", "bob", "carl"};
  // Bob has three findings on two sites, s1 twice, which must give Total 3 and Sites 2. The
  // severity in capitals checks that case is ignored when critical ones are counted.
  gReport = vulnReport{.Findings = {{"s1", "bob", "CRITICAL"}, {"s1", "bob", "low"}, {"s2", "bob", "high"},
                                    {"s9", "ann", "critical"}},
                       .Unmeasured = {"s3", "s4"},
                       .FeedGeneratedAt = now};
  opreg::Ctx ctx;
  AdvisorApps s = measureApps(ctx, now);
  EXPECT_EQ(s.Probe.CheckedAt->UnixNano(), now.UnixNano());
  EXPECT_EQ(s.Probe.Error, "");
  std::vector<std::string> ids;
  for (const auto& t : s.Troubles) ids.push_back(t.Instance);
  // Sorted by instance rather than by time, and both runs of a-1 are kept: troubles are counted
  // per run, not per instance.
  EXPECT_EQ(ids, (std::vector<std::string>{"a-1", "a-1", "edge", "z-9"}));
  EXPECT_TRUE(s.Troubles[0].RolledBack);
  EXPECT_EQ(s.Troubles[0].Detail, "restored");
  EXPECT_EQ(s.Accounts, (std::vector<std::string>{"bob", "carl"}));
  EXPECT_EQ(s.Unmeasured, 2);
  ASSERT_EQ(s.Findings.size(), 2u);
  // Ann is absent from the accounts list but still has an entry, because findings are grouped by
  // the account named in the report. She comes first since the groups are in name order.
  EXPECT_EQ(s.Findings[0].Account, "ann");
  EXPECT_EQ(s.Findings[1].Account, "bob");
  EXPECT_EQ(s.Findings[1].Total, 3);
  EXPECT_EQ(s.Findings[1].Sites, 2);
  EXPECT_EQ(s.Findings[1].Critical, 1);

  // The feed missing, then the installations unreadable, then the history.
  gReport = base::Fail(opreg::Fail("feed_missing", "", "this node has no vulnerability feed yet\nsecond line"));
  // Feed and accounts fail in the same run to show that neither hides the other: one goes into
  // FeedError, the other into Probe.Error.
  gAccountsErr = base::New("registry broken");
  s = measureApps(ctx, now);
  EXPECT_EQ(s.FeedError, "the vulnerability feed could not be matched against this node's websites: this node has no "
                         "vulnerability feed yet");
  EXPECT_EQ(s.Probe.Error, "this node's managed installations could not be listed: registry broken");
  EXPECT_TRUE(s.Accounts.empty());
  // The history is read before the accounts, so the four troubles survive the failure to list
  // installations.
  EXPECT_EQ(s.Troubles.size(), 4u);
  // An unreadable history ends the measurement at once. FeedError is empty afterwards although the
  // stub for the feed would still fail, because it is not reached, and Troubles is empty because
  // each call starts from a new section.
  gRunsErr = base::New("runs unreadable");
  s = measureApps(ctx, now);
  EXPECT_EQ(s.Probe.Error, "the application update history could not be read: runs unreadable");
  EXPECT_TRUE(s.Troubles.empty());
  EXPECT_EQ(s.FeedError, "");
  // The guard restores hooks only, so the error globals have to be cleared by hand.
  gRunsErr = {};
  gAccountsErr = {};
}

// ---- login exposure ----

TEST(ExposureRows, SSH) {
  // Fixes the accepted count at 4 and the one source at 80 failures, leaving the failure count,
  // the open flag and the admitted failures as the inputs that change the verdict.
  auto ssh = [](int64_t failed, bool open, int64_t allowed = 0) {
    return AdvisorSSH{.Probe = measured(3), .FailedPerHour = failed, .Accepted = 4, .AllowlistOpen = open,
                      .AllowlistedFailures = allowed, .Sources = {{.Address = "192.0.2.7", .Failed = 80}}};
  };
  // The open cases sit on both sides of the change in wording: 9 failures give the short sentence
  // without a worst source, 10 name it, and 150 are "crit". With the allowlist armed, failures
  // from admitted addresses are subtracted first: 50 less 45 leaves 5 and is "ok", 50 less 10
  // leaves 40 and is "crit". A failed probe stays "ok", since it says nothing about exposure.
  struct {
    const char* what;
    AdvisorSSH in;
    std::string severity, detail;
  } cases[] = {
      {"never measured", {}, "ok", "not measured yet (kelvctl advisor refresh)"},
      {"failed probe", {.Probe = measured(3, "sshd is not installed on this machine")}, "ok",
       "could not be measured: sshd is not installed on this machine \u2014 measured 3m ago"},
      {"open, 9", ssh(9, true), "warn", "9 failed logins per hour; port 22 is open to the internet \u2014 measured 3m ago"},
      {"open, 10", ssh(10, true), "warn",
       "10 failed logins per hour and no SSH allowlist \u2014 worst source 192.0.2.7 with 80 \u2014 measured 3m ago"},
      {"open, 150", ssh(150, true), "crit",
       "150 failed logins per hour and no SSH allowlist: port 22 is open to the internet \u2014 worst source 192.0.2.7 "
       "with 80 \u2014 measured 3m ago"},
      {"armed, 45 of 50 admitted", ssh(50, false, 45), "ok",
       "50 failed logins per hour behind an armed allowlist (4 accepted) \u2014 measured 3m ago"},
      {"armed, 10 of 50 admitted", ssh(50, false, 10), "crit",
       "the SSH allowlist is armed and 40 failed logins per hour still reach sshd \u2014 worst source 192.0.2.7 with 80 "
       "\u2014 measured 3m ago"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NodeCheck row = checkSSHExposure(c.in, clock0());
    EXPECT_EQ(row.Name, "ssh exposure");
    EXPECT_EQ(row.Severity, c.severity);
    EXPECT_EQ(row.Detail, c.detail);
    EXPECT_TRUE(row.OK);
    // Warn stays false even for the "crit" cases; here the severity alone carries the verdict.
    EXPECT_FALSE(row.Warn);
  }
  // The count in the message is the 40 failures left after subtraction, not the 50 that were
  // measured.
  EXPECT_EQ(keys(checkSSHExposure(ssh(50, false, 10), clock0())),
            "ssh.leak{count=40}|worstSource{address=192.0.2.7,count=80}|measuredAgo{ago=3m}");
  // Below the limit the message reports the full 50, since nothing is being blamed on a gap in the
  // allowlist.
  EXPECT_EQ(keys(checkSSHExposure(ssh(50, false, 45), clock0())), "ssh.guarded{accepted=4,count=50}|measuredAgo{ago=3m}");
}

// The mail role decides first: 500 failures an hour on a node without it are still "ok". The
// helper's probe is 20 minutes old, so the expected texts end with the note about a measurement
// older than it should be, which the 2 and 3 minute probes in these tests do not get.
TEST(ExposureRows, Mail) {
  state::NodeState mailNode;
  mailNode.Roles = {"web", "mail"};
  auto mail = [](int64_t failed, int64_t unattributable) {
    return AdvisorMail{.Probe = measured(20), .FailedPerHour = failed, .Accepted = 7, .Unattributable = unattributable,
                       .Sources = {{.Address = "198.51.100.4", .Failed = 30}}};
  };
  // The calm case is "warn" only because of its 12 logins without a client address; 5 failures are
  // not what raises it, and no worst source is named. At 50 the source appears and the
  // unattributable count follows it, and 100 is "crit".
  struct {
    const char* what;
    bool role;
    AdvisorMail in;
    std::string severity, detail;
  } cases[] = {
      {"no mail role", false, mail(500, 0), "ok", "this node does not serve mail"},
      {"never measured", true, {}, "ok", "not measured yet (kelvctl advisor refresh)"},
      {"failed", true, {.Probe = measured(2, "journal unreadable")}, "ok",
       "could not be measured: journal unreadable \u2014 measured 2m ago"},
      {"calm with 12 unattributable", true, mail(5, 12), "warn",
       "5 failed mailbox logins per hour (7 accepted); 12 of them arrive without a client address, so nothing can ban "
       "them \u2014 measured 20m ago, which is longer ago than it should be (kelvctl advisor refresh)"},
      {"50 with 3 unattributable", true, mail(50, 3), "warn",
       "50 failed mailbox logins per hour \u2014 worst source 198.51.100.4 with 30; 3 of them arrive without a client "
       "address, so nothing can ban them \u2014 measured 20m ago, which is longer ago than it should be (kelvctl "
       "advisor refresh)"},
      {"100", true, mail(100, 0), "crit",
       "100 failed mailbox logins per hour: this machine's mail is being worked on \u2014 worst source 198.51.100.4 "
       "with 30 \u2014 measured 20m ago, which is longer ago than it should be (kelvctl advisor refresh)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A default node has no roles, which is all the first case needs.
    state::NodeState node = c.role ? mailNode : state::NodeState{};
    NodeCheck row = checkMailExposure(node, c.in, clock0());
    EXPECT_EQ(row.Name, "mail exposure");
    EXPECT_EQ(row.Severity, c.severity);
    EXPECT_EQ(row.Detail, c.detail);
    keys(row);
  }
}

// ---- opcache ----

AdvisorOpcachePool pool(std::string name, bool on, int64_t requests, double rate, bool full = false,
                        std::string error = "") {
  // Puts all requests into Hits and leaves Misses at 0, so the argument is also the total that
  // decides whether a pool is busy enough. HitRate is set on its own and is not derived from these
  // two, which lets a case combine a low rate with any traffic.
  return {.Pool = std::move(name), .PHP = "8.3", .Enabled = on, .Hits = requests, .Misses = 0, .HitRate = rate,
          .Full = full, .Error = std::move(error)};
}

// The cases are ordered by what wins: unmeasured, failed, no pools, a pool switched off, a low hit
// rate, then fine or idle. A rate of exactly 95 passes and leaves a full cache unmentioned, and
// 499 requests are too few to judge even at a rate of 10. The last case has a probe error as well,
// which is ignored because pools were measured.
TEST(OpcacheRow, Judgement) {
  struct {
    const char* what;
    AdvisorOpcache in;
    std::string severity, detail;
  } cases[] = {
      {"never measured", {}, "ok", "not measured yet (kelvctl advisor refresh)"},
      {"failed without pools", {.Probe = measured(10, "no sockets")}, "ok",
       "could not be measured: no sockets \u2014 measured 10m ago"},
      {"no pools", {.Probe = measured(10)}, "ok", "no PHP interpreter is running on this node \u2014 measured 10m ago"},
      {"one of three off",
       {.Probe = measured(10), .Pools = {pool("a", true, 900, 99), pool("b", false, 0, 0), pool("c", true, 0, 0, false, "x")}},
       "warn", "opcache is off in 1 of 3 interpreter(s): b \u2014 measured 10m ago"},
      {"low rate, full elsewhere",
       {.Probe = measured(10), .Pools = {pool("a", true, 900, 99.2, true), pool("b", true, 700, 93.46)}},
       "warn", "hit rate 93.5% on b (PHP 8.3), 2 interpreter(s) measured; the cache is full on a \u2014 measured 10m ago"},
      {"exactly 95, full not mentioned", {.Probe = measured(10), .Pools = {pool("a", true, 500, 95.0, true)}}, "ok",
       "hit rate 95.0% or better across 1 interpreter(s) \u2014 measured 10m ago"},
      {"idle, two skipped, section error ignored",
       {.Probe = measured(10, "half failed"), .Pools = {pool("a", true, 499, 10), pool("b", true, 499, 10), pool("c", true, 499, 10)},
        .Skipped = 2},
       "ok",
       "3 interpreter(s), none of them busy enough to judge (under 500 requests since the last restart) \u2014 measured "
       "10m ago (2 interpreter(s) not probed this run)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NodeCheck row = checkOpcache(c.in, clock0());
    EXPECT_EQ(row.Name, "opcache");
    EXPECT_EQ(row.Severity, c.severity);
    EXPECT_EQ(row.Detail, c.detail);
    keys(row);
  }
  // Refers to the table by position: 3 is the case with one pool off and 4 the one with a low
  // rate. Inserting or moving cases means adjusting these indices.
  NodeCheck off = checkOpcache(cases[3].in, clock0());
  EXPECT_EQ(off.Advice, "Switch opcache on for these pools (zend_extension=opcache). Without it PHP recompiles every "
                        "file of every request.");
  // The total of 3 includes pool c, which reported an error, but only b counts as off.
  EXPECT_EQ(keys(off), "opcache.off{off=1,pools=b,total=3}|measuredAgo{ago=10m}");
  // The rate argument is already rounded for display, 93.46 to 93.5, and belongs to b, the pool
  // with the lower rate. The full cache of a is a separate message.
  EXPECT_EQ(keys(checkOpcache(cases[4].in, clock0())),
            "opcache.low{count=2,php=8.3,pool=b,rate=93.5}|opcache.full{pools=a}|measuredAgo{ago=10m}");
  // The advice for a low rate is filled in by enrich and not by the check itself; comparing the
  // first 20 characters leaves the rest of the wording free.
  EXPECT_EQ(enrich("n", checkOpcache(cases[4].in, clock0())).Advice.substr(0, 20), "Raise opcache.memory");
}

// ---- open ports ----

TEST(OpenPorts, ListenersAndBinds) {
  // Lines in the column layout of ss, with one reason to be dropped in each unwanted one: loopback
  // with and without an interface suffix, link-local, IPv6 and IPv4-mapped loopback, a port that
  // is no number, and a line with too few columns. The last line has no newline, so the final
  // entry must parse without one.
  const std::string tcp =
      "LISTEN 0      511          0.0.0.0:80        0.0.0.0:*\n"
      "LISTEN 0      4096     127.0.0.53%lo:53        0.0.0.0:*\n"
      "LISTEN 0      128             [::]:22           [::]:*\n"
      "LISTEN 0      128        127.0.0.1:6379      0.0.0.0:*\n"
      "LISTEN 0      128   [fe80::1%eth0]:8080         [::]:*\n"
      "LISTEN 0      128                *:*              *:*\n"
      "short line\n"
      "LISTEN 0      128       10.0.0.5:3306        0.0.0.0:*\n"
      "LISTEN 0      128          [::1]:9000          [::]:*\n"
      "LISTEN 0      128   [::ffff:127.0.0.1]:9001     [::]:*";
  std::vector<openPort> got = parseListeners(tcp, "tcp");
  std::vector<std::string> seen;
  for (const openPort& p : got) seen.push_back(p.Proto + " " + p.Addr + " " + std::to_string(p.Port));
  EXPECT_EQ(seen, (std::vector<std::string>{"tcp 0.0.0.0 80", "tcp [::] 22", "tcp 10.0.0.5 3306"}));
  // An empty address and "*" count as wildcards, brackets and interface suffixes are accepted, and
  // text that is no address is treated as not public.
  for (auto [addr, pub] : {std::pair{"", true}, {"*", true}, {"[::]", true}, {"0.0.0.0", true}, {"192.168.1.4", true},
                           {"2001:db8::1", true}, {"127.0.0.1", false}, {"::1", false}, {"169.254.3.3", false},
                           {"[fe80::2]", false}, {"nonsense", false}, {"127.0.0.53%lo", false}})
    EXPECT_EQ(publicBind(addr), pub) << addr;
}

// Covers how policy ports are parsed and matched, then how a list of ports is shortened for
// display.
TEST(OpenPorts, PolicyAndPortList) {
  // Mixes the accepted forms: a single port, a comma list with a space, and a range. An empty
  // protocol also matches tcp. The unreadable parts "x" and "7-y" are skipped without losing the
  // 53 before them, and "7-y" does not open port 7 either.
  portPolicy p = policyOf({{"", "22"}, {"tcp", "21, 990"}, {"tcp", "49152-50000"}, {"udp", "53, x, 7-y"}});
  EXPECT_TRUE(p.Covers({"tcp", 21, ""}));
  EXPECT_TRUE(p.Covers({"tcp", 990, ""}));
  EXPECT_TRUE(p.Covers({"tcp", 22, ""}));
  // The upper end of the range 49152-50000 is included, and the next check shows that a tcp range
  // does not open the same port for udp.
  EXPECT_TRUE(p.Covers({"tcp", 50000, ""}));
  EXPECT_FALSE(p.Covers({"udp", 50000, ""}));
  EXPECT_TRUE(p.Covers({"udp", 53, ""}));
  EXPECT_FALSE(p.Covers({"tcp", 53, ""}));
  EXPECT_FALSE(p.Covers({"udp", 7, ""}));

  std::vector<openPort> ten;
  // Ten different ports plus a second 8080 on another address. The duplicate is merged, eight are
  // shown and two are left over.
  for (int port : {8080, 10000, 8081, 8082, 8083, 8084, 8085, 8086, 8087, 8088}) ten.push_back({"tcp", port, "*"});
  ten.push_back({"tcp", 8080, "[::]"});
  auto [list, more] = portListParts(ten);
  // The order is that of text, not of numbers, which puts 10000/tcp before 8080/tcp.
  EXPECT_EQ(list, "10000/tcp, 8080/tcp, 8081/tcp, 8082/tcp, 8083/tcp, 8084/tcp, 8085/tcp, 8086/tcp");
  EXPECT_EQ(more, 2);
  // With nothing left over the result is empty, so a caller can append it without checking the
  // count first.
  EXPECT_TRUE(portsMore(0).empty());
  EXPECT_EQ(portsMore(2).at(0).Text, " and 2 more");
}

// Walks through the verdicts for combinations of listeners beyond the policy, data services among
// them, and whether a ruleset is loaded. Without a ruleset an exposed data service is "crit"; with
// one it is still "warn", because only the ruleset stands between it and the network.
TEST(OpenPorts, Judgement) {
  const portPolicy policy = policyOf({{"tcp", "22,80,443"}, {"tcp", "3306"}});
  // Port 80 is bound on two addresses and counts twice, which is why the covered cases speak of 3
  // listeners for two ports.
  std::vector<openPort> covered{{"tcp", 80, "0.0.0.0"}, {"tcp", 80, "[::]"}, {"tcp", 22, "0.0.0.0"}};
  // Works on a copy of covered, so each case starts from the same three listeners and adds its
  // own.
  auto plus = [&](std::vector<openPort> more) {
    std::vector<openPort> all = covered;
    all.insert(all.end(), more.begin(), more.end());
    return base::Result<std::vector<openPort>>(all);
  };
  // Ports 8000 to 8009 are two more than the eight a list shows, which forces the "and 2 more"
  // ending.
  std::vector<openPort> tenOpen;
  for (int i = 0; i < 10; i++) tenOpen.push_back({"tcp", 8000 + i, "0.0.0.0"});
  // Listeners are held as a Result so the first case can pass a failed read, which is reported as
  // "ok" with the error in the text. In the redis case both wildcard binds give a single "6379/tcp
  // Redis", and the 8080 beside it goes unmentioned because the data service takes precedence.
  struct {
    const char* what;
    base::Result<std::vector<openPort>> listeners;
    bool filtering;
    std::string severity, detail;
  } cases[] = {
      {"ss fails", base::Fail(base::New("ss: executable file not found in $PATH")), true, "ok",
       "the listening sockets could not be read: ss: executable file not found in $PATH"},
      {"covered, ruleset", plus({}), true, "ok", "3 public listener(s), all of them opened by the policy, ruleset loaded"},
      {"none at all, ruleset", std::vector<openPort>{}, true, "ok",
       "0 public listener(s), all of them opened by the policy, ruleset loaded"},
      {"covered, no ruleset", plus({}), false, "warn",
       "3 public listener(s), all of them opened by the policy \u2014 but no Kelvra ruleset is loaded (kelvctl firewall apply)"},
      {"a peer-only database port counts as covered", plus({{"tcp", 3306, "0.0.0.0"}}), false, "warn",
       "4 public listener(s), all of them opened by the policy \u2014 but no Kelvra ruleset is loaded (kelvctl firewall apply)"},
      {"ten dropped", plus(tenOpen), true, "ok",
       "10 listener(s) beyond the policy, all dropped by the ruleset: 8000/tcp, 8001/tcp, 8002/tcp, 8003/tcp, 8004/tcp, "
       "8005/tcp, 8006/tcp, 8007/tcp and 2 more"},
      {"redis on both wildcards, dropped", plus({{"tcp", 6379, "0.0.0.0"}, {"tcp", 6379, "[::]"}, {"tcp", 8080, "*"}}),
       true, "warn", "the ruleset drops them, but a data service is bound to every address: 6379/tcp Redis"},
      {"two services, dropped", plus({{"tcp", 6379, "0.0.0.0"}, {"udp", 11211, "0.0.0.0"}}), true, "warn",
       "the ruleset drops them, but data services are bound to every address: 6379/tcp Redis, 11211/udp memcached"},
      {"unfiltered", plus({{"udp", 5353, "0.0.0.0"}, {"udp", 5353, "[::]"}}), false, "warn",
       "no Kelvra ruleset is loaded and 2 port(s) beyond the policy listen on every address: 5353/udp"},
      {"unfiltered redis", plus({{"tcp", 6379, "0.0.0.0"}}), false, "crit",
       "no Kelvra ruleset is loaded and a data service is reachable from anywhere: 6379/tcp Redis"},
      {"unfiltered, many", plus({{"tcp", 6379, "0.0.0.0"}, {"tcp", 27017, "0.0.0.0"}, {"tcp", 9999, "0.0.0.0"}}), false,
       "crit",
       "no Kelvra ruleset is loaded and data services are reachable from anywhere: 6379/tcp Redis, 27017/tcp MongoDB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NodeCheck row = openPortsRow(c.listeners, policy, c.filtering);
    EXPECT_EQ(row.Name, "open ports");
    EXPECT_EQ(row.Severity, c.severity);
    EXPECT_EQ(row.Detail, c.detail);
    EXPECT_TRUE(row.OK);
    EXPECT_FALSE(row.Warn);
    // Used only for its check of Detail against the messages; the two comparisons below look at
    // the keys themselves.
    keys(row);
  }
  // The count argument covers all ten dropped listeners, while the ports argument holds just the
  // eight that are printed.
  EXPECT_EQ(keys(openPortsRow(plus(tenOpen), policy, true)),
            "ports.dropped{count=10,ports=8000/tcp, 8001/tcp, 8002/tcp, 8003/tcp, 8004/tcp, 8005/tcp, 8006/tcp, "
            "8007/tcp}|ports.more{count=2}");
  EXPECT_EQ(keys(openPortsRow(plus({{"tcp", 6379, "0.0.0.0"}}), policy, false)),
            "ports.unfilteredDataOne{services=6379/tcp Redis}");
}

// Two conditions have to hold together: the node's firewall provider must allow it, and the hook
// must report the table as ours. Each is made to fail once while the other holds.
TEST(OpenPorts, RulesetNeedsNftablesAndTheAllowSet) {
  // Saved and restored by hand. The checks in this test are non-fatal, so the restoring line at
  // the end is reached even after one of them fails.
  AdvisorHooks saved = advisorHooks();
  state::NodeState node;
  advisorHooks().nftTableIsOurs = [] { return true; };
  // Provider is still at its default here, so an unset provider does not prevent the answer from
  // being true.
  EXPECT_TRUE(firewallIsFiltering(node));
  // With a different provider the hook's answer no longer matters, although it still returns true.
  node.Firewall.Provider = "cpguard";
  EXPECT_FALSE(firewallIsFiltering(node));
  node.Firewall.Provider = "nftables";
  advisorHooks().nftTableIsOurs = [] { return false; };
  EXPECT_FALSE(firewallIsFiltering(node));
  advisorHooks() = saved;
}

}  // namespace advisory_rows_test
}  // namespace kelvra::advisor
