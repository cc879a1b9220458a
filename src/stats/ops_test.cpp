// The statistics operations: their texts, and what each caller may see
// through the account socket's server.
#include "stats/ops.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/serve_hooks.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "opreg/validator.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "stats/mailtrack_testing.hpp"
#include "stats/register.hpp"
#include "testsupport/testsupport.hpp"
#include "usersock/call_testing.hpp"
#include "usersock/server.hpp"

namespace kelvra::stats {
namespace {

using testing::At;

// The views are built by hand, so the exact layout is checked without a node: 2048 bytes print as
// 2.0 KiB, and each warning gets its own line.
TEST(StatsTexts, CollectAndRefresh) {
  StatsCollectView c{.Web = {.Domains = 2, .Files = 1, .Lines = 10, .Skipped = 1, .Bytes = 2048},
                     .Mail = {.Domains = 1, .Lines = 5, .Messages = 3},
                     .Warnings = {"web: another statistics collection is running"}};
  EXPECT_EQ(c.Text(),
            "web:  2 domains, 1 files, 10 lines (1 skipped), 2.0 KiB read\n"
            "mail: 5 journal lines, 3 counted events, 1 domains\n"
            "! web: another statistics collection is running");
  StatsReportRefreshView r{.Run = {.Status = "ok", .Engine = "goaccess 1.7", .Domains = 2, .Written = 1, .Skipped = 1,
                                   .Warnings = {"b.test: goaccess: exit status 1: bad"}}};
  EXPECT_EQ(r.Text(), "ok: 1 of 2 websites reported, 1 skipped (goaccess 1.7)\n! b.test: goaccess: exit status 1: bad");
  // With no engine and no warnings, the parentheses and the trailing lines must vanish. Written is
  // left at zero.
  EXPECT_EQ((StatsReportRefreshView{.Run = {.Status = "unavailable", .Domains = 3}}.Text()),
            "unavailable: 0 of 3 websites reported, 0 skipped");
}

// Empty views print a sentence instead of a bare header. The filled ones pin the column widths,
// the UTC minute format and the lack of a trailing newline.
TEST(StatsTexts, Buckets) {
  EXPECT_EQ(StatsWebView{}.Text(), "no web statistics for that window");
  EXPECT_EQ(StatsMailView{}.Text(), "no mail statistics for that window");
  // Truncated is set so that the note after the last row is covered; 1536 bytes print as 1.5 KiB.
  StatsWebView w{.Buckets = {{.Domain = "shop.test", .Start = At("2024-03-10T14:00:00Z"), .Resolution = "hour",
                              .Requests = 12, .Pageviews = 7, .Visitors = 3, .BytesOut = 1536}},
                 .Truncated = true};
  EXPECT_EQ(w.Text(),
            "DOMAIN                         BUCKET                    REQ    PAGES   VISITS        OUT\n"
            "shop.test                      2024-03-10 14:00           12        7        3    1.5 KiB\n"
            "(truncated — ask again from the last bucket)");
  StatsMailView m{.Buckets = {{.Domain = "shop.test", .Start = At("2024-03-10T00:00:00Z"), .Resolution = "day",
                               .Sent = 4, .Received = 5, .Rejected = 1, .Spam = 2}}};
  EXPECT_EQ(m.Text(),
            "DOMAIN                         BUCKET                  SENT    RECV  REJECT    SPAM\n"
            "shop.test                      2024-03-10 00:00           4       5       1       2");
}

// Covers a missing report, a report with no days or lists, and a full one. The referrers stay
// empty throughout, so the last case also shows that a section without rows leaves no title
// behind.
TEST(StatsTexts, Report) {
  EXPECT_EQ((StatsReportView{.Domain = "a.test", .Status = "unsupported", .Reason = "litespeed_rolls_its_own_logs"}.Text()),
            "a.test: no visitor report (unsupported litespeed_rolls_its_own_logs)");
  // FirstDay and LastDay are still unset here, which is why the expected heading has a dash on
  // both sides of the ellipsis.
  Report rep{.Domain = "a.test", .Engine = "goaccess 1.7", .Totals = {.Requests = 9, .ValidRequests = 8,
                                                                     .FailedRequests = 1, .Visitors = 2,
                                                                     .Bandwidth = 100}};
  EXPECT_EQ((StatsReportView{.Domain = "a.test", .Status = "ok", .Report = rep}.Text()),
            "a.test — goaccess 1.7, — … —, addresses masked to /16\n"
            "9 requests, 8 valid, 1 unreadable, 2 visitors, 100 B");
  rep.FirstDay = "01/Mar/2024";
  rep.LastDay = "10/Mar/2024";
  // Twelve pages with 20 down to 9 hits; /p10 and /p11 fall beyond the ten rows that are printed.
  for (int i = 0; i < 12; i++) rep.Pages.push_back({"/p" + std::to_string(i), 20 - i});
  rep.NotFound = {{"/missing", 3}};
  EXPECT_EQ((StatsReportView{.Domain = "a.test", .Status = "ok", .Report = rep}.Text()),
            "a.test — goaccess 1.7, 01/Mar/2024 … 10/Mar/2024, addresses masked to /16\n"
            "9 requests, 8 valid, 1 unreadable, 2 visitors, 100 B\n"
            "\nTOP PAGES\n"
            "        20  /p0\n        19  /p1\n        18  /p2\n        17  /p3\n        16  /p4\n"
            "        15  /p5\n        14  /p6\n        13  /p7\n        12  /p8\n        11  /p9\n"
            "\nNOT FOUND\n"
            "         3  /missing");
}

// bob owns shop.test, carol blog.test, nobody no domain; both sites have
// collected traffic.
class StatsNode : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs before each test, but the registrations belong to the whole process. The static
    // flag makes them happen once, however many tests use the fixture.
    static bool registered = false;
    if (!registered) {
      opreg::registerValidators();
      registerStats();
      registerStatsReport();
      registered = true;
    }
    // The node must be saved before CollectStats, which loads it and takes the web server from it.
    // That has to be the same "nginx" that LogPath gets below, or the collection would look for
    // other log files.
    state::NodeState node;
    node.Hostname = "node1.host.test";
    node.Roles = {"web"};
    node.Webserver = "nginx";
    ASSERT_TRUE(node.Save());
    for (const char* name : {"bob", "carol", "nobody"}) {
      state::Account a;
      a.Username = name;
      ASSERT_TRUE(a.Save());
    }
    // The log lines carry the current time in the access log's own date format, with a fixed +0000
    // because the time is already UTC.
    const std::string today = base::Time::Now().UTC().Format("02/Jan/2006:15:04:05 +0000");
    for (auto [name, account] : {std::pair{"shop.test", "bob"}, {"blog.test", "carol"}}) {
      state::Domain d;
      d.Name = name;
      d.Account = account;
      ASSERT_TRUE(d.Save());
      // LogPath decides where each site's log lies, so the fixture writes exactly where the
      // collector reads. Each site gets a single request.
      const std::string log = LogPath(paths::At(kAccessLogDir), name, "nginx");
      std::filesystem::create_directories(std::filesystem::path(log).parent_path());
      std::ofstream(log) << "203.0.113.9 - - [" << today << "] \"GET /" << name << " HTTP/1.1\" 200 10 \"-\" \"Mozilla\" 5 -\n";
    }
    // Collecting here fills the stored buckets that the tests read later; the reading operations
    // do not parse logs themselves. One line for each of the two sites gives the expected two.
    auto v = CollectStats(nullptr);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->Web.Lines, 2) << v->Text();
    // The server identifies the caller and narrows its parameters with the account socket's own
    // functions, so calls made through it meet the same restrictions as an account user's.
    srv_ = std::move(*usersock::NewLocalServer(
        {paths::At("/run/kelvra/user.sock"), usersock::identifyAccountPeer, usersock::scopeParams}, api::Handler{}));
  }
  // Sends one operation as `actor` and returns the status and the raw body, in which the tests
  // search for text.
  std::pair<int, std::string> call(const std::string& actor, const std::string& op, const std::string& params) {
    return usersock::testing::CallOp(*srv_, actor, op, params);
  }
  // Flattens an error to "code/field: message", so one comparison covers all three. An error that
  // is not an opreg::Failure gives its plain message.
  static std::string failure(const base::Error& err) {
    auto* f = base::As<opreg::Failure>(err);
    return f ? f->Code + "/" + f->Field + ": " + f->Message : err.Message();
  }

  // Declared before the server, so it is destroyed after it: members go in reverse order, and the
  // server's socket path lies under this root.
  kelvra::testing::ScopedRoot root_;
  std::unique_ptr<usersock::LocalServer> srv_;
};

// Runs each operation as several callers. Foreign accounts answer 403 and foreign domains 404,
// while an account without domains gets a 200 with an empty list. The two operations that change
// data are refused to account users outright.
TEST_F(StatsNode, AccountUsersSeeTheirOwnDomainsOnly) {
  struct Case {
    std::string actor, op, params;
    int status;
    // `has` must occur in the body and `lacks` must not. In the rows for account users, `lacks`
    // mostly names another account's domain, which catches a leak even when the status is right.
    std::string has, lacks;
  } cases[] = {
      {"user:bob", "stats.web", "{}", 200, R"("domain": "shop.test")", "blog.test"},
      {"user:carol", "stats.web", R"({"resolution":"day"})", 200, R"("domain": "blog.test")", "shop.test"},
      {"user:nobody", "stats.web", "{}", 200, R"("buckets": [])", "shop.test"},
      {"root", "stats.web", "{}", 200, "blog.test", "no such"},
      {"root", "stats.web", R"({"domain":"shop.test"})", 200, "shop.test", "blog.test"},
      {"user:bob", "stats.web", R"({"account":"carol"})", 403, R"(account \"carol\" is not yours)", "blog.test"},
      {"user:bob", "stats.web", R"({"domain":"blog.test"})", 404, "bob has no domain blog.test", "buckets"},
      {"user:bob", "stats.mail", "{}", 200, R"("buckets": [])", "blog.test"},
      {"user:bob", "stats.report", R"({"domain":"shop.test"})", 200, R"("status": "pending")", "blog.test"},
      {"user:bob", "stats.report", R"({"domain":"blog.test"})", 404, "bob has no domain blog.test", "pending"},
      {"user:bob", "stats.collect", "{}", 403, "is not something a hosting account may do", "web"},
      {"user:bob", "stats.report-refresh", "{}", 403, "is not something a hosting account may do", "run"},
  };
  for (const Case& c : cases) {
    auto [status, body] = call(c.actor, c.op, c.params);
    // EXPECT rather than ASSERT, so one failing row does not hide the rest; the message names the
    // caller, operation and parameters.
    EXPECT_EQ(status, c.status) << c.actor << " " << c.op << " " << c.params << ": " << body;
    EXPECT_NE(body.find(c.has), std::string::npos) << c.actor << " " << c.op << " " << c.params << ": " << body;
    EXPECT_EQ(body.find(c.lacks), std::string::npos) << c.actor << " " << c.op << " " << c.params << ": " << body;
  }
}

// Calls the handlers directly, without the server, so the failures can be compared as errors
// instead of as response bodies.
TEST_F(StatsNode, HandlerFailuresAndWarnings) {
  opreg::Ctx admin;
  admin.Actor = "cli";
  struct Case {
    StatsWebParams p;
    std::string want;
  } cases[] = {
      {{.Since = "yesterday"}, "invalid_parameter/since: since is an RFC3339 moment, e.g. 2026-08-07T00:00:00Z"},
      {{.Until = "2024-03-10"}, "invalid_parameter/until: until is an RFC3339 moment, e.g. 2026-08-07T00:00:00Z"},
  };
  for (const Case& c : cases) {
    auto got = statsWeb(admin, c.p);
    ASSERT_FALSE(got);
    EXPECT_EQ(failure(got.error()), c.want);
  }
  // Blanks count as no name, so the request fails before any scope lookup.
  auto blank = statsReport(admin, {.Domain = "   "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(failure(blank.error()), "invalid_parameter/domain: name the website to report on");
  // For an unrestricted caller an unknown domain is a success with no buckets, unlike the 404 that
  // an account user gets for a domain it does not own.
  auto none = statsWeb(admin, {.Domain = "elsewhere.test"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Buckets.empty());

  // A collection that meets another one's pass still answers, with a warning.
  auto held = Collector{}.lock();
  // While this lock is held, both passes of the collection must give up. The handler still
  // succeeds, with zero lines and one warning for each pass.
  ASSERT_TRUE(held);
  auto v = statsCollect(admin, {});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Web.Lines, 0);
  EXPECT_EQ(v->Warnings, (std::vector<std::string>{"web: another statistics collection is running",
                                                   "mail: another statistics collection is running"}));
}

// The agent's statistics loop runs this subsystem's two steps: a collection
// that meets another pass warns and the loop goes on to the visitor reports.
TEST_F(StatsNode, AgentLoopSteps) {
  // The first swap parks the process's hooks here and leaves empty ones in place for registration.
  // The second takes the newly registered hooks out and puts the old ones back, so nothing stays
  // behind for other tests.
  agent::ServeHooks hooks;
  std::swap(hooks, agent::serveHooks());
  registerServeHooks();
  std::swap(hooks, agent::serveHooks());
  ASSERT_TRUE(hooks.CollectStats && hooks.VisitorReports);
  std::string printed;
  {
    // The lock lives only in this block, so it is held for the whole pass and released before the
    // checks below.
    auto held = Collector{}.lock();
    ASSERT_TRUE(held);
    agent::StatsPass(hooks, [&printed](std::string_view line) { printed += line; });
  }
  // Each warning becomes one printed line; the reports step adds none.
  EXPECT_EQ(printed,
            "kelvctl: statistics: web: another statistics collection is running\n"
            "kelvctl: statistics: mail: another statistics collection is running\n");
  // The report can only exist if goaccess ran, so a missing program fails the test here with a
  // clear message.
  ASSERT_TRUE(GoAccessVersion().found) << "goaccess is not installed (scripts/install-deps.sh installs it)";
  // Shows that the loop went on to the reports although the collection was blocked. The reports
  // come from the access logs, not from the buckets.
  EXPECT_TRUE(std::filesystem::exists(Reporter{}.ReportPath("shop.test")));
  // Within the hour the loop does not run goaccess again.
  EXPECT_FALSE(Reporter{}.Due(base::Duration(base::Duration::Hour)));
}

}  // namespace
}  // namespace kelvra::stats
