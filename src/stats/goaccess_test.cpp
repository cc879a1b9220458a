/*
 * Checks the visitor reports from version parsing and JSON distilling up to whole runs with
 * locking and stamping. The parsing tests work on literal text, while the Reports fixture gives
 * its tests a scratch root holding both logs and reports. Two of those tests need goaccess
 * installed, since Generate looks it up before touching any site. Time is steered through the Now
 * hook and by setting file times, except in the lock test, which really waits.
 */
#include "stats/goaccess.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "stats/accesslog.hpp"
#include "sys/process.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::stats {
namespace {

TEST(GoAccess, EngineFromItsFirstLine) {
  EXPECT_EQ(parseGoAccessVersion("GoAccess - 1.7.\nFor more details visit: https://goaccess.io/\n"), "goaccess 1.7");
  EXPECT_EQ(parseGoAccessVersion("GoAccess - 1.9.3.\n"), "goaccess 1.9.3");
  // Nothing is left after the prefix here, so the name stands alone without a trailing space.
  EXPECT_EQ(parseGoAccessVersion("GoAccess -\n"), "goaccess");
}

// Feeds 31 request rows to distil to cover ranking, tie order, the row limit and label conversion
// in one document.
TEST(GoAccess, Distil) {
  std::string items;
  // Rows 0 to 19 share 7 hits and rows 20 to 29 get 120 to 129. The zero padding makes text order
  // equal to number order. Each item ends in a comma because one more item follows the list.
  for (int i = 0; i < 30; i++)
    items += R"({"data":"/p)" + std::string(i < 10 ? "0" : "") + std::to_string(i) + R"(","hits":{"count":)" +
             std::to_string(i < 20 ? 7 : 100 + i) + R"(},"visitors":{"count":2},"bytes":{"count":9}},)";
  const std::string out = R"({"general":{"start_date":"01/Mar/2024","end_date":"10/Mar/2024","total_requests":90,)"
                          R"("valid_requests":80,"failed_requests":10,"unique_visitors":5,"bandwidth":4096,)"
                          R"("unique_not_found":3,"unique_files":4,"unique_referrers":2,"other":1},)"
                          R"("requests":{"data":[)" + items + R"({"data":"  /spaced  ","hits":{"count":1}}]},)"
                          R"("status_codes":{"data":[{"data":404,"hits":{"count":3}},{"data":3.9,"hits":{"count":2}},)"
                          R"({"data":{"x":1},"hits":{"count":9}},{"data":null,"hits":{"count":9}}]},"hosts":{"data":[]}})";
  auto r = distil("Shop.Test", "goaccess 1.7", out);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Domain, "shop.test");
  EXPECT_EQ(r->FirstDay, "01/Mar/2024");
  EXPECT_EQ(r->Totals.Requests, 90);
  EXPECT_EQ(r->Totals.NotFound, 3);
  EXPECT_EQ(r->Totals.UniqueReferrers, 2);
  // Ten rows with over 100 hits and fifteen of the 7-hit rows fill the limit; the last five of
  // those and the one-hit row are cut.
  ASSERT_EQ(r->Pages.size(), 25u);
  EXPECT_EQ(r->Pages[0].Key, "/p29");  // the most hits first
  EXPECT_EQ(r->Pages[0].Hits, 129);
  EXPECT_EQ(r->Pages[10].Key, "/p00");  // then equal hits in key order
  EXPECT_EQ(r->Pages[11].Key, "/p01");
  // Of four items, the two labelled by an object and by null are dropped, though their 9 hits
  // would have put them first.
  ASSERT_EQ(r->StatusCodes.size(), 2u);
  EXPECT_EQ(r->StatusCodes[0].Key, "404");
  EXPECT_EQ(r->StatusCodes[1].Key, "3");
  // An empty data array and a panel absent from the document both end as an empty list.
  EXPECT_TRUE(r->Hosts.empty());
  EXPECT_TRUE(r->Browsers.empty());
  auto bad = distil("a.test", "goaccess 1.7", "{not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("reading the goaccess report: ")) << bad.error().Message();
}

// Places Root and LogDir side by side under one scoped root, so every test starts without reports,
// stamp or logs.
class Reports : public ::testing::Test {
 protected:
  // The default wait is zero, which makes lock() try just once.
  Reporter reporter(base::Duration wait = {}) const {
    return Reporter{.Root = root_.path() + "/stats", .LogDir = root_.path() + "/log", .WebServer = "nginx",
                    .LockWait = wait};
  }
  // Uses the same LogPath call as the reporter, so a log written here is where logPaths looks.
  std::string log(const std::string& d) const { return LogPath(root_.path() + "/log", d, "nginx"); }
  void append(const std::string& path, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::app) << text;
  }
  kelvra::testing::ScopedRoot root_;
};

// goaccess itself over synthetic logs: the report, the sites left alone,
// the directories of sites that left, and a log that changed.
TEST_F(Reports, RealGoAccess) {
  ASSERT_TRUE(GoAccessVersion().found) << "goaccess is not installed (scripts/install-deps.sh installs it)";
  std::string lines;
  // Forty lines from seven addresses over three pages; every eighth line is a 404, five in all (0,
  // 8, 16, 24 and 32).
  for (int i = 0; i < 40; i++)
    lines += "203.0.113." + std::to_string(i % 7) + " - - [10/Mar/2024:1" + std::to_string(i % 10) +
             ":00:00 +0000] \"GET /page" + std::to_string(i % 3) + " HTTP/1.1\" " + (i % 8 == 0 ? "404" : "200") +
             " 1000 \"https://ref.example/x\" \"Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0\" 80 192.0.2.1\n";
  // The rotated log holds just a copy of the first line, enough for logPaths to pass two files.
  append(log("a.test") + ".1", lines.substr(0, lines.find('\n') + 1));
  append(log("a.test"), lines);
  const Reporter r = reporter();
  // Neither site has a log. gone.test is not passed to Generate and must be purged; b.test is
  // passed and must keep its directory.
  kelvra::testing::WriteFile(r.domainDir("gone.test") + "/report.json", "{}");
  kelvra::testing::WriteFile(r.domainDir("b.test") + "/report.json", "{}");

  // The capital letter checks that the run files its report under the lower-case name.
  auto [run, err] = r.Generate({"A.test", "b.test"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(run.Status, "ok");
  EXPECT_EQ(run.Engine, GoAccessVersion().version);
  EXPECT_EQ(run.Domains, 2);
  EXPECT_EQ(run.Written, 1);
  EXPECT_EQ(run.Skipped, 1);  // b.test has no log: nothing to do, no warning
  EXPECT_TRUE(run.Warnings.empty()) << run.Warnings.front();
  EXPECT_FALSE(std::filesystem::exists(r.domainDir("gone.test")));
  EXPECT_TRUE(std::filesystem::exists(r.domainDir("b.test")));
  EXPECT_FALSE(std::filesystem::exists(r.domainDir("a.test") + "/goaccess.tmp.json"));
  EXPECT_TRUE(std::filesystem::is_directory(r.domainDir("a.test") + "/db"));
  // Generate has just set the stamp, so an hour cannot have passed.
  EXPECT_FALSE(r.Due(base::Duration(base::Duration::Hour)));

  auto report = r.Read("a.test");
  ASSERT_TRUE(report && *report);
  const Report& rep = **report;
  EXPECT_EQ(rep.Domain, "a.test");
  EXPECT_EQ(rep.AnonymizeLevel, 2);
  EXPECT_EQ(rep.RetentionDays, 35);
  // A lower bound, because the copied line in the rotated log can add to the forty.
  EXPECT_GE(rep.Totals.Requests, 40);
  EXPECT_EQ(rep.Pages.size(), 3u);
  ASSERT_FALSE(rep.Hosts.empty());
  EXPECT_EQ(rep.Hosts[0].Key, "203.0.0.0");  // addresses masked to /16
  ASSERT_FALSE(rep.NotFound.empty());
  // rfind with position 0 is a prefix test: it yields 0 only when the key begins with "/page".
  EXPECT_EQ(rep.NotFound[0].Key.rfind("/page", 0), 0u);

  // Nothing changed: not run again. A log written after the report: run again.
  auto [idle, e2] = r.Generate({"a.test"});
  // Both logs are older than the report now, so stale() answers no and the site is skipped.
  EXPECT_EQ(idle.Written, 0);
  EXPECT_EQ(idle.Skipped, 1);
  // Moving the log's time five seconds past the report's makes it stale without a wait and without
  // new content.
  const auto later = std::filesystem::last_write_time(r.ReportPath("a.test")) + std::chrono::seconds(5);
  std::filesystem::last_write_time(log("a.test"), later);
  auto [again, e3] = r.Generate({"a.test"});
  EXPECT_EQ(again.Written, 1);
}

// Program replaces only the command run per site; the version lookup still asks the real goaccess,
// hence the first assertion.
TEST_F(Reports, FailingSitesAreWarnings) {
  ASSERT_TRUE(GoAccessVersion().found) << "goaccess is not installed (scripts/install-deps.sh installs it)";
  append(log("a.test"), "not an access log line\n");
  // Writes one line to each output stream and exits with 3. The warning must carry the second
  // line, which needs standard error merged in and only the last line kept.
  kelvra::testing::WriteFile(root_.path() + "/bin/fails", "#!/bin/sh\necho starting\necho 'no such panel' >&2\nexit 3\n");
  ::chmod((root_.path() + "/bin/fails").c_str(), 0755);
  Reporter r = reporter();
  r.Program = root_.path() + "/bin/fails";
  auto [run, err] = r.Generate({"a.test"});
  ASSERT_FALSE(err);
  EXPECT_EQ(run.Skipped, 1);
  ASSERT_EQ(run.Warnings.size(), 1u);
  EXPECT_EQ(run.Warnings[0], "a.test: goaccess: exit status 3: no such panel");
  // The failed command returns before the write, so no report appears.
  EXPECT_FALSE(std::filesystem::exists(r.ReportPath("a.test")));

  // The web server is checked before anything else, so the failing program is not run this time.
  r.WebServer = "litespeed";
  auto [ls, e2] = r.Generate({"a.test"});
  EXPECT_EQ(ls.Status, "unsupported");
  EXPECT_EQ(ls.Warnings, std::vector<std::string>{"litespeed_rolls_its_own_logs"});
  EXPECT_EQ(r.Status(), (std::pair<std::string, std::string>{"unsupported", "litespeed_rolls_its_own_logs"}));
  r.WebServer = "nginx";
  EXPECT_EQ(r.Status(), (std::pair<std::string, std::string>{"pending", "no_report_yet"}));
}

// The lock excludes a second holder even within one process, which lets a single test play both
// runs.
TEST_F(Reports, LockWaitsForTheOtherRun) {
  const Reporter r = reporter();
  auto held = r.lock();
  ASSERT_TRUE(held);
  // With a zero wait this fails at once instead of sleeping.
  auto busy = r.lock();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "another visitor-report run is in progress");
  const auto start = std::chrono::steady_clock::now();
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // Moving the lock into a local releases it when the lambda ends, about 700 ms in.
    StoreLock gone = std::move(*held);
  });
  // Tries fall at about 0, 500 and 1000 ms, so the third should succeed, well within the five
  // seconds.
  auto waited = reporter(base::Duration(5 * base::Duration::Second)).lock();
  other.join();
  EXPECT_TRUE(waited);
  // start is taken before the thread begins its sleep, so a shorter time would mean the lock was
  // granted while still held.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
}

TEST_F(Reports, DueOncePerInterval) {
  Reporter r = reporter();
  // No run has left a stamp yet, and that alone makes a run due.
  EXPECT_TRUE(r.Due(base::Duration(base::Duration::Hour)));
  const base::Time t0 = *base::ParseRFC3339("2024-03-10T12:00:00Z");
  r.Now = [t0] { return t0; };
  // Sets the file's time to t0 through the Now hook, not to the moment of the test.
  r.stamp();
  // Pins the boundary of a one-hour interval: 59 minutes is too early, exactly 60 is due.
  for (auto [minutes, due] : {std::pair{59, false}, {60, true}}) {
    r.Now = [t0, m = minutes] { return t0.Add(base::Duration(m * base::Duration::Minute)); };
    EXPECT_EQ(r.Due(base::Duration(base::Duration::Hour)), due) << minutes;
  }
}

}  // namespace
}  // namespace kelvra::stats
