// The report view over a store the tests fill through its own ingestion
// (window, has_reports, the texts), and the collection pass.
#include "mailsec/mail_reports.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/daemon.hpp"
#include "agent/serve_hooks.hpp"
#include "base/context.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "mailsec/fixtures_testing.hpp"
#include "mailsec/register.hpp"
#include "mailsec/views_testing.hpp"

namespace kelvra::mailsec {
namespace {

namespace fs = std::filesystem;
using Domains = std::optional<std::vector<std::string>>;

// 2026-08-10T12:00:00Z; reports begin at midnight UTC of their day.
const base::Time kReportsNow = base::Time::Unix(1786363200);
// Midnight UTC of the same day, 43200 seconds before kReportsNow. Subtracting multiples of kDay
// keeps report starts on midnight.
constexpr int64_t kToday = 1786320000;
using testing::kDay;

// A TLS report of the day with one failure kind.
std::string tlsReport(const std::string& id, const std::string& day) {
  // Covers exactly one day, up to 23:59:59, and always counts 9 successful sessions and 1 failed,
  // which the expected texts below rely on.
  return base::Sprintf(
      R"({"organization-name":"Google Inc.","date-range":{"start-datetime":"%sT00:00:00Z","end-datetime":)"
      R"("%sT23:59:59Z"},"report-id":"%s","policies":[{"policy":{"policy-type":"sts"},"summary":)"
      R"({"total-successful-session-count":9,"total-failure-session-count":1},"failure-details":)"
      R"([{"result-type":"certificate-expired","failed-session-count":1}]}]})",
      day, day, id);
}

// Feeds reports in as the report pipe would, as files in the spool, so the tests also cover
// parsing and filing. It sits on a node with accounts, which the scope checks need.
class MailReports : public testing::AccountsNode {
 protected:
  // The directory name decides which domain the file was delivered for; using the same name twice
  // within a domain replaces the first file.
  void spool(const std::string& domain, const std::string& name, const std::string& content) {
    kelvra::testing::WriteFile(paths::At(std::string(kSpoolRoot) + "/incoming/" + domain + "/" + name), content);
  }
  // shop.test: aggregate reports of two and of forty days back, a TLS report of yesterday.
  void fill() {
    // Forty days back lies outside the default window of 30 days, so this report is stored but
    // must not appear in the default view.
    std::string far = testing::Feedback("Yahoo", "y-40", kToday - 40 * kDay, 1, "shop.test");
    std::string near = testing::Feedback("google.com", "g-2", kToday - 2 * kDay, 2, "shop.test");
    // Swaps one source for a name of 44 characters, more than the 40 the table shows. The "<" in
    // the search pins the end of the address, and replacing 9 characters leaves it in place, so
    // the XML stays well formed.
    near.replace(near.find("192.0.2.2<"), 9, "a-sending-host-with-a-very-long-name.example");
    spool("shop.test", "1.eml", far);
    spool("shop.test", "2.eml", near);
    spool("shop.test", "3.eml", tlsReport("t-1", "2026-08-09"));
    // Without a filter argument, so all three files are filed whatever the domain's settings say.
    auto r = Store::Machine().Ingest();
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->Aggregate + r->TLS, 3) << r->Warnings.size();
  }
  // Uses the fixed moment. A failure is recorded and an empty view returned, so the test goes on
  // without reading a missing value.
  MailReportsView view(const Domains& domains, const MailReportsParams& p) {
    auto v = reportsView(Store::Machine(), domains, p, kReportsNow);
    EXPECT_TRUE(v) << v.error().Message();
    return v ? *v : MailReportsView{};
  }
};

// Days below 1 give the default of 30. Moving Until alone leaves the start where it was, and Since
// beats Days. An offset is converted: 02:00+02:00 becomes 00:00Z. A bare date is refused, as
// RFC3339 needs a time as well.
TEST_F(MailReports, Window) {
  struct Case {
    MailReportsParams p;
    std::string since, until;  // or the failure in since
  } cases[] = {
      {{}, "2026-07-11T12:00:00Z", "2026-08-10T12:00:00Z"},
      {{.Days = 0}, "2026-07-11T12:00:00Z", "2026-08-10T12:00:00Z"},
      {{.Days = -3}, "2026-07-11T12:00:00Z", "2026-08-10T12:00:00Z"},
      {{.Days = 2}, "2026-08-08T12:00:00Z", "2026-08-10T12:00:00Z"},
      {{.Until = "2026-08-05T00:00:00Z"}, "2026-07-11T12:00:00Z", "2026-08-05T00:00:00Z"},
      {{.Since = "2026-08-01T02:00:00+02:00", .Days = 2}, "2026-08-01T00:00:00Z", "2026-08-10T12:00:00Z"},
      {{.Since = "last week"}, "invalid_parameter/since: since is an RFC3339 moment, e.g. 2026-08-01T00:00:00Z", ""},
      {{.Until = "2026-08-05"}, "invalid_parameter/until: until is an RFC3339 moment, e.g. 2026-08-01T00:00:00Z", ""},
  };
  for (const Case& c : cases) {
    auto v = reportsView(Store::Machine(), std::nullopt, c.p, kReportsNow);
    // Rows that expect a refusal carry its text in `since`.
    if (!v) {
      EXPECT_EQ(failure(v.error()), c.since);
      continue;
    }
    EXPECT_EQ(v->Since.RFC3339(), c.since) << c.p.Since << " " << c.p.Days;
    EXPECT_EQ(v->Until.RFC3339(), c.until) << c.p.Until;
    EXPECT_EQ(v->RetentionDays, 180);
  }
}

TEST_F(MailReports, ViewAndTexts) {
  fill();
  MailReportsView all = view(std::nullopt, {});
  // Two of the three stored reports: the one from forty days back is outside the window. DMARC
  // entries come before TLS ones because they are appended in that order.
  ASSERT_EQ(all.Reports.size(), 2u);
  EXPECT_EQ(all.Reports[0].Kind, "dmarc");
  // Two sources, with 1 and 2 messages.
  EXPECT_EQ(all.Reports[0].Messages, 3);
  EXPECT_EQ(all.Reports[1].Kind, "tlsrpt");
  EXPECT_EQ(all.Reports[1].Failure, 1);
  // The message counts of a TLS entry are zero and therefore left out, so a reader of the JSON
  // sees only the fields that fit the kind.
  EXPECT_EQ(base::ToJSON(all.Reports[1]),
            R"({"kind":"tlsrpt","domain":"shop.test","org":"Google Inc.","report_id":"t-1",)"
            R"("begin":"2026-08-09T00:00:00Z","end":"2026-08-09T23:59:59Z","success":9,"failure":1})");
  EXPECT_TRUE(all.HasReports);
  // The source with more messages comes first, and its name is cut to 40 columns including the
  // ellipsis.
  EXPECT_EQ(all.Text(),
            "DMARC for every domain you can see, 2026-07-11 to 2026-08-10\n\n"
            "reports    1 from google.com\n"
            "messages   3, of which 3 authenticated (100.0%)\n\n"
            "SOURCE                                   MESSAGES     PASS     DKIM      SPF\n"
            "a-sending-host-with-a-very-long-name.ex…        2        2        2        0\n"
            "192.0.2.1                                       1        1        1        0\n\n"
            "TLS reporting: 9 sessions succeeded, 1 failed\n"
            "  certificate-expired              1");

  // Only the TLS report in the window: the DMARC lines still stand.
  EXPECT_EQ(view(std::nullopt, {.Since = "2026-08-09T00:00:00Z"}).Text(),
            "DMARC for every domain you can see, 2026-08-09 to 2026-08-10\n\n"
            "reports    0 from \n"
            "messages   0, of which 0 authenticated (0%)\n\n"
            "TLS reporting: 9 sessions succeeded, 1 failed\n"
            "  certificate-expired              1");

  // An empty window: has_reports says whether the domains in view have any at all.
  const MailReportsParams empty{.Since = "2026-08-10T06:00:00Z"};
  const std::string yet = " yet — receivers send them once a day, so the first\nones arrive a day or two after the "
                          "_dmarc record is published";
  // Written in mixed case to show that the view puts the name in lower case before looking it up.
  MailReportsParams named = empty;
  named.Domain = "SHOP.test";
  MailReportsView v = view(Domains{{"shop.test"}}, named);
  EXPECT_EQ(v.Domain, "shop.test");
  // The window runs from 06:00 to 12:00 of one day, and the text prints days only, hence the same
  // date twice.
  EXPECT_EQ(v.Text(), "no reports for shop.test between 2026-08-10 and 2026-08-10");
  // One domain with reports is enough, wherever it stands in the list.
  EXPECT_TRUE(view(Domains{{"blog.test", "shop.test"}}, empty).HasReports);
  EXPECT_FALSE(view(Domains{{"blog.test"}}, empty).HasReports);
  // An empty scope list means no domains, the opposite of an absent one: the default window holds
  // reports, yet none may show.
  EXPECT_EQ(view(Domains{std::vector<std::string>{}}, {}).Text(), "no reports for every domain you can see" + yet);
  EXPECT_EQ(view(std::nullopt, empty).Text(), "no reports for every domain you can see" + yet);
  named.Domain = "blog.test";
  EXPECT_EQ(view(Domains{{"blog.test"}}, named).Text(), "no reports for blog.test" + yet);
}

// This goes through the handler, which reads the real clock. The checks therefore rest on the
// scope and not on which reports fall into the window.
TEST_F(MailReports, TheOperationKeepsAccountUsersToTheirDomains) {
  fill();
  opreg::Ctx nobody = as("user:nobody");
  // A user without domains gets an empty answer, not an error. HasReports must be false too, or it
  // would reveal that others have reports.
  auto none = mailSecurityReports(nobody, {});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->Reports.empty());
  EXPECT_FALSE(none->HasReports);
  opreg::Ctx carol = as("user:carol");
  // Naming someone else's domain is refused as not found, rather than answered with an empty view.
  auto lacking = mailSecurityReports(carol, {.Domain = "shop.test"});
  ASSERT_FALSE(lacking);
  EXPECT_EQ(failure(lacking.error()), "not_found/domain: carol has no domain shop.test");
}

TEST_F(MailReports, Collection) {
  std::vector<std::string> logs;
  opreg::Ctx ctx;
  ctx.Log = [&](const std::string& line) { logs.push_back(line); };
  // The first two files hold the same report, id "g", so one is filed and the other counted as a
  // duplicate.
  spool("shop.test", "1.eml", testing::Feedback("google.com", "g", kToday, 1, "shop.test"));
  spool("shop.test", "2.eml", testing::Feedback("google.com", "g", kToday, 1, "shop.test"));
  spool("blog.test", "1.eml", testing::Feedback("google.com", "b", kToday, 1, "blog.test"));
  const std::string incoming = paths::At(std::string(kSpoolRoot) + "/incoming/");

  // Without the mail role nothing is read, nothing logged.
  state::NodeState node = *state::LoadNode();
  // This has to come before the real pass: the files must still be in the spool to show that a
  // node without the role leaves them alone.
  node.Roles = {"web"};
  ASSERT_TRUE(node.Save());
  auto idle = CollectReports(&ctx);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->Ingest.Files + idle->Ingest.Skipped, 0);
  EXPECT_FALSE(idle->At.IsZero());
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(fs::exists(incoming + "blog.test/1.eml"));

  node.Roles = {"mail"};
  ASSERT_TRUE(node.Save());
  // Called through the handler to show that it passes its context on, so the summary line reaches
  // ctx.Log.
  auto done = mailSecurityCollect(ctx, {});
  ASSERT_TRUE(done) << done.error().Message();
  // Files counts everything taken from the spool: 1 filed + 1 duplicate + 1 skipped.
  EXPECT_EQ(done->Ingest.Files, 3);
  EXPECT_EQ(done->Ingest.Aggregate, 1);
  EXPECT_EQ(done->Ingest.Duplicate, 1);
  EXPECT_EQ(done->Ingest.Skipped, 1);  // blog.test's reports are off: deleted unread
  EXPECT_FALSE(fs::exists(incoming + "blog.test/1.eml"));
  EXPECT_EQ(logs, std::vector<std::string>{"reports: 3 message(s), 1 aggregate, 0 tls, 1 duplicate"});
  EXPECT_EQ(done->Text(), "3 message(s) read: 1 aggregate report(s), 0 TLS report(s), 1 duplicate(s), 1 skipped");

  // The counts stand at the top level of the answer, beside the moment the pass began.
  EXPECT_EQ(base::ToJSON(MailReportsCollected{.Ingest = {.Files = 1, .Skipped = 1}, .At = kReportsNow}),
            R"({"files":1,"aggregate_reports":0,"tls_reports":0,"duplicates":0,"skipped":1,)"
            R"("at":"2026-08-10T12:00:00Z"})");

  // Nothing more to read: nothing logged.
  ASSERT_TRUE(CollectReports(&ctx));
  EXPECT_EQ(logs.size(), 1u);
}

// The agent collects by itself: its statistics loop, filled from this
// subsystem's registration and run with a short period, files what the report
// pipe spooled, pass after pass.
TEST_F(MailReports, TheAgentsStatisticsLoopCollects) {
  // The hooks are global to the process, so they are copied here and put back at the end for the
  // tests that follow.
  agent::ServeHooks saved = agent::serveHooks();
  registerServeHooks();
  ASSERT_TRUE(agent::serveHooks().CollectReports);
  ASSERT_TRUE(agent::HasStatsSteps(agent::serveHooks()));

  // The real clock, since the pass chooses its own moment and the reports have to be recent for
  // it.
  const base::Time now = base::Time::Now();
  // Integer division cuts the time of day off: 1786363200 / 86400 * 86400 = 1786320000, midnight
  // UTC.
  const int64_t today = now.Unix() / kDay * kDay;
  const std::string incoming = paths::At(std::string(kSpoolRoot) + "/incoming/");
  spool("shop.test", "1.eml", testing::Feedback("google.com", "loop-1", today, 1, "shop.test"));
  // The loop's thread appends to `lines` while this one is still running, so the writes are
  // guarded.
  std::mutex mu;
  std::string lines;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop = agent::StartLoop(ctx, {base::Duration(0), base::Duration(20 * base::Duration::Millisecond)}, [&] {
    agent::StatsPass(agent::serveHooks(), [&](std::string_view l) {
      std::lock_guard lock(mu);
      lines += l;
    });
  });
  // Bounded waits for what a pass leaves behind.
  auto reports = [&] {
    // A failed read counts as zero reports, so the wait below tries again instead of ending the
    // test.
    auto v = reportsView(Store::Machine(), std::nullopt, {.Domain = "shop.test"}, now);
    return v ? v->Reports.size() : size_t(0);
  };
  // Waits at most about 5 seconds (500 times 10 ms) for both signs, the stored report and the
  // vanished spool file, as they need not appear at the same instant. The final check wants the
  // exact number, so a report filed twice fails.
  auto filed = [&](size_t want, const std::string& file) {
    for (int i = 0; i < 500 && (reports() < want || fs::exists(file)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return reports() == want && !fs::exists(file);
  };
  EXPECT_TRUE(filed(1, incoming + "shop.test/1.eml")) << reports();
  // A report that arrives later is filed by a later pass.
  spool("shop.test", "2.eml", testing::Feedback("yahoo.com", "loop-2", today, 1, "shop.test"));
  EXPECT_TRUE(filed(2, incoming + "shop.test/2.eml")) << reports();
  // Cancel first, or join would wait for a loop that never ends. The hooks may be put back only
  // after the join, because each pass reads them; by then `lines` can also be read without the
  // mutex.
  cancel();
  loop.join();
  agent::serveHooks() = saved;
  EXPECT_EQ(lines, "");
}

}  // namespace
}  // namespace kelvra::mailsec
