// The post-change checks: probes against a loopback HTTP server of the test
// (raw answers, so redirects, content types and sizes are exactly chosen),
// log marks over files, and the three verdicts as tables of fixture probes.
#include "appengine/checks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/loopback_server.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::appengine {
namespace {

// `headers` must be empty or end each header with CRLF, because Content-Length follows it
// directly. The length is counted from the body, so the two always agree.
std::string Answer(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Takes what lies between the first two spaces of the request line: in "GET /json HTTP/1.1" they
// are at 3 and 9, which leaves the 5 bytes of "/json".
std::string PathOf(const std::string& request) {
  size_t sp = request.find(' ');
  return request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
}

TEST(AppProbe, AnswersAsTheyCome) {
  // 75,712 bytes more than kProbeBodyLimit, so the /big case has to be cut.
  const std::string big(600000, 'b');
  kelvra::testing::LoopbackServer server([&](const std::string& req) {
    const std::string path = PathOf(req);
    if (path == "/moved")
      return Answer("301 Moved Permanently", "Location: /elsewhere\r\nContent-Type: text/html\r\n", "<a>moved</a>");
    if (path == "/json") return Answer("200 OK", "Content-Type: application/json\r\n", "{\"a\": 1}");
    if (path == "/bare") return Answer("200 OK", "", "no type at all");
    if (path == "/feed") return Answer("200 OK", "Content-Type: application/rss+xml\r\n", "<rss/>");
    if (path == "/big") return Answer("200 OK", "Content-Type: text/html; charset=utf-8\r\n", big);
    // Any path not listed above lands here; the /nope case relies on it.
    return Answer("404 Not Found", "Content-Type: text/html\r\n", "<p>missing</p>");
  });
  struct Case {
    const char* path;
    int status;
    int64_t length;
    // False where the answer is not HTML-like: Length still counts the bytes (8 for /json), while
    // Body must stay empty.
    bool bodyKept;
  } cases[] = {
      {"/moved", 301, 12, true}, {"/json", 200, 8, false},      {"/bare", 200, 14, true},
      {"/feed", 200, 6, true},   {"/big", 200, 524288, true}, {"/nope", 404, 14, true},
  };
  for (const Case& tc : cases) {
    const std::string url = server.url(tc.path);
    appProbeResult r = appFetch(url);
    EXPECT_EQ(r.URL, url);
    // Holds for /big as well: stopping at the limit is not reported as an error, because the
    // headers had already come.
    EXPECT_EQ(r.Err, "") << tc.path;
    EXPECT_EQ(r.Status, tc.status) << tc.path;
    EXPECT_EQ(r.Length, tc.length) << tc.path;
    EXPECT_EQ(static_cast<int64_t>(r.Body.size()), tc.bodyKept ? tc.length : 0) << tc.path;
    EXPECT_GE(r.Millis, 0);
  }
  // The redirect was the answer: nothing asked for /elsewhere.
  for (const std::string& req : server.requests()) EXPECT_NE(PathOf(req), "/elsewhere");

  // Relies on nothing listening on port 1 of the loopback address, so the request fails before any
  // headers and takes appFetch's early return.
  appProbeResult refused = appFetch("http://127.0.0.1:1/");
  EXPECT_NE(refused.Err, "");
  EXPECT_EQ(refused.Status, 0);
  EXPECT_EQ(refused.Length, 0);
  EXPECT_EQ(refused.Body, "");
}

// The upper-case row fails unless the type is lowered first, and the parameter after the semicolon
// shows that a substring is enough. The two XML types match through "xml", not "text/html".
TEST(AppProbe, HTMLishContentTypes) {
  struct Case {
    const char* type;
    bool html;
  } cases[] = {{"", true},          {"text/html", true},         {"TEXT/HTML; charset=UTF-8", true},
               {"application/xhtml+xml", true}, {"text/xml", true}, {"application/json", false},
               {"text/plain", false}, {"image/png", false}};
  for (const Case& tc : cases) EXPECT_EQ(isHTMLish(tc.type), tc.html) << tc.type;
}

TEST(AppProbe, SettledProbeWaitsForTheSiteToAnswer) {
  // Atomic because appFetch blocks the test's own thread, so the handler has to run on another
  // one.
  std::atomic<int> calls{0};
  kelvra::testing::LoopbackServer server([&](const std::string&) {
    // Calls 1 to 4 get a 503 and the fifth a 200, which makes the probe use its last attempt and
    // every pause.
    return ++calls < 5 ? Answer("503 Service Unavailable", "", "busy") : Answer("200 OK", "", "<html></html>");
  });
  const auto start = std::chrono::steady_clock::now();
  appProbeResult r = appSettledProbe(server.url("/"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(calls.load(), 5);
  EXPECT_GE(took, std::chrono::seconds(8)) << "four pauses of 2 seconds";
  // Beyond the 8 seconds of pauses this leaves 6 for five loopback requests.
  EXPECT_LT(took, std::chrono::seconds(14));
}

// GoogleTest builds a new fixture for each test, so each one has its own TempDir and log names may
// repeat between tests.
class LogMarks : public ::testing::Test {
 protected:
  std::string Log(const std::string& name) { return dir.path() + "/" + name; }
  // Append mode creates a missing file, even for empty text. The temporary stream closes at the
  // end of the statement, so the bytes are written out before the next mark or read.
  void Append(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }
  kelvra::testing::TempDir dir;
};

TEST_F(LogMarks, TextSinceTheMark) {
  const std::string log = Log("a.log");
  Append(log, "old line\n");
  appLogMark m = appMarkLog(log);
  EXPECT_EQ(m.Offset, 9);
  EXPECT_TRUE(m.Taken);
  Append(log, "new line\n");
  // The "?" stands for an error, so a refused read cannot be taken for an empty text.
  EXPECT_EQ(appLogSince(m, 1000).value_or("?"), "new line\n");
  // The log is now 18 bytes long; the cap moves the start from 9 to 14, inside the new line.
  EXPECT_EQ(appLogSince(m, 4).value_or("?"), "ine\n") << "only the newest bytes";
  EXPECT_EQ(appLogSince(appLogMark{log, 0, false}, 1000).value_or("?"), "") << "a mark never taken reads as nothing new";
  // Rotated: shorter than the mark, read from its start.
  { std::ofstream(log, std::ios::trunc) << "x\n"; }
  // The log has 2 bytes, fewer than the marked 9, so reading restarts at 0.
  EXPECT_EQ(appLogSince(m, 1000).value_or("?"), "x\n");
  // Marking a log that does not exist still counts as a mark, and reading it later yields empty
  // text, not an error.
  appLogMark missing = appMarkLog(Log("later.log"));
  EXPECT_TRUE(missing.Taken);
  EXPECT_EQ(missing.Offset, 0);
  EXPECT_EQ(appLogSince(missing, 1000).value_or("?"), "") << "a log not written yet holds nothing new";
}

// A log she replaced by a link (to a file that would read clean, or to one
// with errors) or by a FIFO is not read, and the check does not pass on it.
TEST_F(LogMarks, ALogThatCannotBeReadFailsTheCheck) {
  // The two targets expose a followed link in different ways: through the first the check would
  // pass, through the second its detail would quote the target's line.
  const std::string clean = Log("clean.txt");
  Append(clean, "nothing here\n");
  const std::string secret = Log("secret.txt");
  Append(secret, "PHP Fatal error: the secret\n");
  struct Case {
    const char* name;
    // An ASSERT in here leaves only the lambda; the rest of the case still runs.
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"a link to a clean file", [&](const std::string& at) { ASSERT_EQ(::symlink(clean.c_str(), at.c_str()), 0); }},
      {"a link to another file", [&](const std::string& at) { ASSERT_EQ(::symlink(secret.c_str(), at.c_str()), 0); }},
      {"a FIFO", [&](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  // Each case needs a path of its own, as symlink and mkfifo fail on a name that exists.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = Log("planted" + std::to_string(n++) + ".log");
    // Marked while nothing is there, then planted: the mark is valid with Offset 0, so only the
    // refusal to open can stop the read.
    appLogMark m = appMarkLog(log);
    c.plant(log);
    // For the FIFO this also shows that the call returns: a plain blocking open for reading would
    // wait for a writer that never comes.
    auto text = appLogSince(m, 1000);
    EXPECT_FALSE(text) << "read: " << text.value_or("");
    // The log that was never written comes first and must be passed over as empty, so that the
    // detail names the planted one.
    const appVerdict v = appLogVerdict({appMarkLog(Log("never.log")), m});
    EXPECT_EQ(v.Status, "fail");
    EXPECT_EQ(v.Detail, "could not read " + log);
  }
}

TEST_F(LogMarks, LogVerdicts) {
  // Matches two entries of the fatal list, "php fatal error" and "uncaught error:", yet must count
  // as one, since lines are counted and not matches.
  const std::string fatal = "PHP Fatal error:  Uncaught Error: Call to undefined function foo() in /x.php:3";
  // 17 + 300 = 317 bytes, past the cut at 240; the warning below has 13 + 300 = 313, past its cut
  // at 200.
  const std::string longFatal = "PHP Fatal error: " + std::string(300, 'f');
  const std::string longWarning = "PHP Warning: " + std::string(300, 'w');
  // 100 bytes a line, matching neither list. Ten thousand of them exceed the 262144 bytes read per
  // log, which pushes the early fatal out of the window and leaves only the late warning.
  const std::string filler = std::string(99, 'n') + "\n";
  std::string mega;
  for (int i = 0; i < 10000; i++) mega += filler;  // 1 MB
  struct Case {
    const char* name;
    // With createLater set, `before` is not written at all.
    std::string before, after;  // the log at the mark, and what is appended
    bool createLater;           // the log does not exist at the mark
    std::string status, detail;
  } cases[] = {
      {"created after the mark", "", fatal + "\n", true, "fail", "1 new PHP fatal(s) since the update: " + fatal},
      {"nothing new", "PHP Fatal error: old\n", "", false, "pass", "no new PHP errors in the site's logs"},
      {"blank lines and notices of other kinds", "", "\n   \n[info] started\n", false, "pass",
       "no new PHP errors in the site's logs"},
      {"three warnings", "", "  PHP Warning: one  \nPHP Notice: two\nphp deprecated: three\n", false, "warn",
       "3 new PHP warning(s) since the update: PHP Warning: one"},
      {"warning and fatal on one line", "", "PHP Warning: x; Allowed memory size of 128 bytes exhausted\n", false,
       "fail", "1 new PHP fatal(s) since the update: PHP Warning: x; Allowed memory size of 128 bytes exhausted"},
      {"repeated lines count", "", "PHP Parse error: a\nPHP Parse error: a\n", false, "fail",
       "2 new PHP fatal(s) since the update: PHP Parse error: a"},
      {"only the newest 256 KiB", "", "PHP Fatal error: early\n" + mega + "PHP Warning: late\n", false, "warn",
       "1 new PHP warning(s) since the update: PHP Warning: late"},
      {"a long fatal is cut", "", longFatal + "\n", false, "fail",
       "1 new PHP fatal(s) since the update: " + longFatal.substr(0, 239) + "…"},
      {"a long warning is cut", "", longWarning + "\n", false, "warn",
       "1 new PHP warning(s) since the update: " + longWarning.substr(0, 199) + "…"},
  };
  int n = 0;
  for (const Case& tc : cases) {
    const std::string log = Log("case" + std::to_string(n++) + ".log");
    // An empty `before` still creates the file, so such a case marks an existing log of size 0
    // instead of a missing one.
    if (!tc.createLater) Append(log, tc.before);
    // The marks must be taken between the two appends. The second log never exists, and must not
    // alter any verdict.
    std::vector<appLogMark> marks = {appMarkLog(log), appMarkLog(Log("never.log"))};
    Append(log, tc.after);
    appVerdict v = appLogVerdict(marks);
    EXPECT_EQ(v.Status, tc.status) << tc.name;
    EXPECT_EQ(v.Detail, tc.detail) << tc.name;
  }
  // With nothing marked there is nothing to report, so the check passes.
  EXPECT_EQ(appLogVerdict({}).Status, "pass");
}

// A negative length means the size of the body. An explicit one, 0 included, lets a short body
// stand for a page of any size.
appProbeResult Probe(const std::string& url, int status, int64_t millis, const std::string& err = "",
                     const std::string& body = "", int64_t length = -1) {
  return appProbeResult{.URL = url,
                        .Status = status,
                        .Millis = millis,
                        .Length = length < 0 ? static_cast<int64_t>(body.size()) : length,
                        .Body = body,
                        .Err = err};
}

TEST(AppVerdicts, HTTP) {
  const std::string u = "https://shop.test/", v = "https://shop.test/cart";
  struct Case {
    const char* name;
    std::vector<appProbeResult> baseline, after;
    std::string status, detail;
    // Taken over all later answers, whatever the verdict: in the case with one failing and one
    // slow page it is 9000, though the detail names only the failing page.
    int64_t slowest;
  } cases[] = {
      {"slower past both bounds", {Probe(u, 200, 100)}, {Probe(u, 200, 3500)}, "warn",
       u + " went from 100ms to 3500ms", 3500},
      {"under 3000 ms is never slow", {Probe(u, 200, 10)}, {Probe(u, 200, 2900)}, "pass",
       "1 probe(s) answer as they did before", 2900},
      {"exactly four times is not slow", {Probe(u, 200, 1000)}, {Probe(u, 200, 4000)}, "pass",
       "1 probe(s) answer as they did before", 4000},
      {"already failing", {Probe(u, 500, 10)}, {Probe(u, 500, 20)}, "warn",
       u + " was already failing before the update (500)", 20},
      {"timed out now", {Probe(u, 200, 10)}, {Probe(u, 0, 15000, "GET \"" + u + "\": Timeout was reached")}, "fail",
       u + ": 200 → GET \"" + u + "\": Timeout was reached", 15000},
      {"502 now", {Probe(u, 200, 10)}, {Probe(u, 502, 30)}, "fail", u + ": 200 → 502", 30},
      {"404 and redirects still answer", {Probe(u, 200, 10), Probe(v, 200, 10)}, {Probe(u, 404, 10), Probe(v, 302, 10)},
       "pass", "2 probe(s) answer as they did before", 10},
      {"one failing and one slow", {Probe(u, 200, 10), Probe(v, 200, 100)}, {Probe(u, 503, 5), Probe(v, 200, 9000)},
       "fail", u + ": 200 → 503", 9000},
      {"no baseline", {}, {}, "pass", "0 probe(s) answer as they did before", 0},
  };
  for (const Case& tc : cases) {
    std::map<std::string, appProbeResult> after;
    for (const appProbeResult& a : tc.after) after[a.URL] = a;
    appHTTPVerdictResult r = appHTTPVerdict(tc.baseline, after);
    EXPECT_EQ(r.Status, tc.status) << tc.name;
    EXPECT_EQ(r.Detail, tc.detail) << tc.name;
    EXPECT_EQ(r.Slowest, tc.slowest) << tc.name;
  }
}

TEST(AppVerdicts, DOM) {
  const std::string u = "https://shop.test/";
  // 12 + 9974 + 14 bytes, so that 40 % is exactly 4000 and the rows with 3999 and 4000 fall on
  // either side of the bound.
  const std::string page = "<html><body>" + std::string(9974, 'p') + "</body></html>";  // 10,000 bytes
  ASSERT_EQ(page.size(), 10000u);
  // Lower case, as only the pages are lowered. The error page in the first row is also just 27
  // bytes long, so its detail shows that markers are tested before the size.
  const std::vector<std::string> markers = {"database error", "install.php"};
  struct Case {
    const char* name;
    // The cut page keeps 9000 of 10000 bytes, far above the size bound, so only the lost closing
    // tag can fail it.
    appProbeResult before, after;
    std::string status, detail;
  } cases[] = {
      {"an error page appears", Probe(u, 200, 1, "", page), Probe(u, 200, 1, "", "<HTML>Database Error</HTML>"),
       "fail", u + " now shows the application's \"database error\" page"},
      {"a marker that was there before", Probe(u, 200, 1, "", "<html>install.php</html>"),
       Probe(u, 200, 1, "", "<html>install.php</html>"), "pass", "the pages still render as much HTML as they did"},
      {"cut off mid-render", Probe(u, 200, 1, "", page), Probe(u, 200, 1, "", page.substr(0, 9000)), "fail",
       u + " no longer closes its </html> — the page is cut off mid-render"},
      {"never had </html>", Probe(u, 200, 1, "", "<p>" + std::string(1000, 'x')),
       Probe(u, 200, 1, "", "<p>" + std::string(900, 'x')), "pass", "the pages still render as much HTML as they did"},
      {"shrank under 40 %", Probe(u, 200, 1, "", page), Probe(u, 200, 1, "", "<html></html>", 3999), "fail",
       u + " shrank from 10000 to 3999 bytes"},
      {"40 % exactly", Probe(u, 200, 1, "", page), Probe(u, 200, 1, "", "<html></html>", 4000), "pass",
       "the pages still render as much HTML as they did"},
      {"a 512-byte baseline never shrinks", Probe(u, 200, 1, "", "<html>x</html>", 512),
       Probe(u, 200, 1, "", "<html></html>", 1), "pass", "the pages still render as much HTML as they did"},
      {"JSON is not looked at", Probe(u, 200, 1, "", "", 9000), Probe(u, 200, 1, "", "", 3), "pass",
       "the pages still render as much HTML as they did"},
  };
  for (const Case& tc : cases) {
    // Every row's probes use the URL `u`; under another key the page would be skipped and the
    // verdict would be a pass.
    appVerdict v = appDOMVerdict({tc.before}, {{u, tc.after}}, markers);
    EXPECT_EQ(v.Status, tc.status) << tc.name;
    EXPECT_EQ(v.Detail, tc.detail) << tc.name;
  }
  EXPECT_EQ(appDOMVerdict({}, {}, markers).Status, "pass");
}

TEST(AppVerdicts, HelpersForTheUpdatePipelines) {
  EXPECT_TRUE(containsAny("php fatal error: x", {"nothing", "fatal"}));
  // Callers have to lower the text themselves, as appLogVerdict does.
  EXPECT_FALSE(containsAny("PHP FATAL", {"fatal"})) << "case-sensitive";
  EXPECT_FALSE(containsAny("text", {}));
  // Raw strings show the backslashes as they are: one in the input becomes two, and the quote
  // gains one in front.
  EXPECT_EQ(phpStringLiteral(R"(it's a \ path)"), R"('it\'s a \\ path')");
  EXPECT_EQ(phpStringLiteral(""), "''");
}

}  // namespace
}  // namespace kelvra::appengine
