#include "logtail/waffold.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/context.hpp"
#include "logtail/entry_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::logtail {
namespace {

std::string testdata(const std::string& name) {
  return std::string(KELVRA_SOURCE_DIR) + "/src/logtail/testdata/" + name;
}

// Without the Flush the last transaction would be missing, because the folder holds it back. A
// last line without a newline still reaches Fold, which the cut-off case relies on.
std::vector<LogEntry> foldText(WAFFolder& f, const std::string& text) {
  std::vector<LogEntry> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    for (LogEntry& e : f.Fold("", line)) out.push_back(std::move(e));
  for (LogEntry& e : f.Flush("")) out.push_back(std::move(e));
  return out;
}

TEST(WAFFolder, BothEnginesRealShapes) {
  Files files;
  // The path that does not exist must neither fail the tail nor hide the entries of the other two
  // files.
  files.Paths = {testdata("modsec2_audit.log"), testdata("modsec3_audit.log"), "/nonexistent/audit.log"};
  files.FoldWith(std::make_shared<WAFFolder>());
  auto got = files.Tail(base::Context::Background(), {});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);

  const LogEntry& ms2 = (*got)[0];
  EXPECT_EQ(ms2.At.RFC3339Nano(), "2026-12-15T14:43:44.123456Z");
  EXPECT_EQ(field(ms2, "host"), "a.test");
  EXPECT_EQ(field(ms2, "method"), "GET");
  EXPECT_EQ(field(ms2, "uri"), "/?q=<script>alert(1)</script>");
  EXPECT_EQ(field(ms2, "status"), "403");
  EXPECT_EQ(field(ms2, "client"), "192.0.2.7");
  EXPECT_EQ(field(ms2, "rules"), "941100,949110");  // the "reporting" message is no rule
  EXPECT_EQ(field(ms2, "msg"), "Inbound Anomaly Score Exceeded (Total Score: 5)");
  EXPECT_EQ(field(ms2, "denied"), "1");
  EXPECT_EQ(field(ms2, "score"), "5");
  // The field and Level come from the same value of the record. Without a severity the field is
  // left out, while Level falls back to "warning".
  EXPECT_EQ(field(ms2, "severity"), "emerg");
  EXPECT_EQ(ms2.Level, "emerg");
  EXPECT_EQ(ms2.Text,
            "refused 403 GET /?q=<script>alert(1)</script> \u2014 Inbound Anomaly Score Exceeded (Total Score: 5) "
            "[941100 949110]");

  const LogEntry& detect = (*got)[1];
  EXPECT_EQ(field(detect, "host"), "b.test");
  EXPECT_EQ(field(detect, "denied"), "<none>");  // an engine mark and no interception: logged
  EXPECT_EQ(field(detect, "score"), "<none>");
  EXPECT_EQ(field(detect, "severity"), "crit");
  EXPECT_TRUE(detect.Text.starts_with("logged 200 POST /wp-login.php \u2014 ")) << detect.Text;

  const LogEntry& ms3 = (*got)[2];
  EXPECT_EQ(ms3.At.RFC3339(), "2026-12-15T16:00:01Z");
  EXPECT_EQ(field(ms3, "host"), "c.test");
  EXPECT_EQ(field(ms3, "rules"), "941100,949110");
  EXPECT_EQ(field(ms3, "denied"), "1");
  EXPECT_EQ(field(ms3, "severity"), "crit");  // "0" of ModSecurity 3 is no severity
  EXPECT_EQ(field(ms3, "status"), "403");
}

TEST(WAFFolder, EdgeCases) {
  // The opening shared by the cases: a1 gives the unique id, time and client, req the method,
  // target and host. Cases without req still make an entry, with those request fields empty.
  const std::string a1 = "--aa-A--\n[15/Dec/2026:10:00:00 +0000] UID1 192.0.2.1 1 127.0.0.1 80\n";
  const std::string req = "--aa-B--\nGET /x HTTP/1.1\nHost: a.test\n";
  // In the merge case the first record has no status and a WARNING, the second a 403 and a
  // CRITICAL, so the one entry shows the higher status, the more severe level and both ids. In the
  // case with a foreign boundary the 500 belongs to "zz", so the status stays 0. The cut-off case
  // has no Z boundary and is given out by Flush; its "Access denied with code" text alone makes it
  // denied.
  struct Case {
    std::string name, text;
    size_t entries;
    std::string rules, denied, severity, status;
  } cases[] = {
      {"same unique id twice merges",
       a1 + req + "--aa-H--\nMessage: x [id \"941100\"] [severity \"WARNING\"]\n--aa-Z--\n" +
           "--bb-A--\n[15/Dec/2026:10:00:05 +0000] UID1 192.0.2.1 1 127.0.0.1 80\n--bb-F--\nHTTP/1.1 403 Forbidden\n"
           "--bb-H--\nMessage: y [id \"949110\"] [severity \"CRITICAL\"]\nAction: Intercepted (phase 2)\n--bb-Z--\n",
       1, "941100,949110", "1", "crit", "403"},
      {"only a reporting message", a1 + req + "--aa-H--\nMessage: r [id \"980170\"] [tag \"reporting\"]\n--aa-Z--\n", 0,
       "", "", "", ""},
      {"no A boundary", req + "--aa-H--\nMessage: x [id \"941100\"]\n--aa-Z--\n", 0, "", "", "", ""},
      {"403 without engine marks", a1 + "--aa-F--\nHTTP/1.1 403 Forbidden\n--aa-H--\nStopwatch: 1\nMessage: x [id \"1\"]\n--aa-Z--\n",
       1, "1", "1", "<none>", "403"},
      {"200 without engine marks", a1 + "--aa-F--\nHTTP/1.1 200 OK\n--aa-H--\nMessage: x [id \"2\"]\n--aa-Z--\n", 1, "2",
       "<none>", "<none>", "200"},
      {"a part of another boundary is skipped",
       a1 + "--zz-F--\nHTTP/1.1 500 Oops\n--aa-H--\nMessage: x [id \"3\"] [msg \"a \\\"quoted\\\" one\"]\n--aa-Z--\n", 1,
       "3", "<none>", "<none>", "0"},
      {"cut off at the end of the file", a1 + req + "--aa-H--\nModSecurity: Access denied with code 403 [id \"949110\"]", 1,
       "949110", "1", "<none>", "0"},
  };
  for (const Case& c : cases) {
    WAFFolder f;
    auto got = foldText(f, c.text);
    ASSERT_EQ(got.size(), c.entries) << c.name;
    // Cases that expect no entry leave nothing to index below.
    if (!c.entries) continue;
    EXPECT_EQ(field(got[0], "rules"), c.rules) << c.name;
    EXPECT_EQ(field(got[0], "denied"), c.denied) << c.name;
    EXPECT_EQ(field(got[0], "severity"), c.severity) << c.name;
    EXPECT_EQ(field(got[0], "status"), c.status) << c.name;
    // Holds for the merge case too: the entry keeps the first record's 10:00:00, not the 10:00:05
    // of the second.
    EXPECT_EQ(got[0].At.RFC3339(), "2026-12-15T10:00:00Z") << c.name;
  }
  // Picks the case with the quoted msg by its position, so a case added before it means changing
  // this index.
  WAFFolder quoted;
  auto q = foldText(quoted, cases[5].text);
  // The quoted value is kept as the engine wrote it, escapes and all.
  EXPECT_EQ(field(q[0], "msg"), "a \\\"quoted\\\" one");
}

TEST(WAFFolder, HostFilterAndDetectingText) {
  const std::string text =
      "--aa-A--\n[15/Dec/2026:10:00:00 +0000] U1 192.0.2.1 1 127.0.0.1 80\n--aa-B--\nGET / HTTP/1.1\nHost: www.a.test\n"
      "--aa-H--\nMessage: x [id \"949110\"]\nAction: Intercepted\n--aa-Z--\n"
      "--bb-A--\n[15/Dec/2026:10:00:01 +0000] U2 192.0.2.1 1 127.0.0.1 80\n--bb-B--\nGET / HTTP/1.1\nHost: a.test\n"
      "--bb-H--\nMessage: x [id \"949110\"]\nAction: Intercepted\n--bb-Z--\n";
  WAFFolder f;
  f.Host = "A.test";
  f.Detecting = true;
  auto got = foldText(f, text);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(field(got[0], "host"), "a.test");
  EXPECT_TRUE(got[0].Text.starts_with("would have refused ")) << got[0].Text;
}

TEST(WAFFolder, HostSetDropsARecordWithoutHostHeader) {
  // The request has no Host line, so the record's host is empty and cannot equal the filter. With
  // an empty filter the same text would give an entry.
  WAFFolder f;
  f.Host = "a.test";
  auto got = foldText(f, "--aa-A--\n[15/Dec/2026:10:00:00 +0000] U1 192.0.2.1 1 127.0.0.1 80\n--aa-B--\nGET / HTTP/1.1\n"
                         "--aa-H--\nMessage: x [id \"949110\"]\nAction: Intercepted\n--aa-Z--\n");
  EXPECT_TRUE(got.empty());
}

TEST(AuditTime, Forms) {
  // The written offset is kept, so the time prints with -02:30 and is not turned into UTC.
  EXPECT_EQ(parseAuditTime("01/Feb/2027:00:00:09 -0230").RFC3339(), "2027-02-01T00:00:09-02:30");
  EXPECT_EQ(parseAuditTime("01/Feb/2027:00:00:09.5 +0000").UTC().RFC3339Nano(), "2027-02-01T00:00:09.5Z");
  // Three texts that must give the zero time: an unknown month name, a one-digit day, which shifts
  // every separator, and a missing zone, which makes the text too short.
  EXPECT_TRUE(parseAuditTime("01/Foo/2027:00:00:09 +0000").IsZero());
  EXPECT_TRUE(parseAuditTime("1/Feb/2027:00:00:09 +0000").IsZero());
  EXPECT_TRUE(parseAuditTime("01/Feb/2027:00:00:09").IsZero());
}

}  // namespace
}  // namespace kelvra::logtail

namespace kelvra::logtail {
namespace {

// Audit logs the engines wrote for one script tag in a query: Debian's Apache
// with ModSecurity 2.9.7 and nginx 1.22.1 with libmodsecurity 3.0.9, both with
// CRS 3.3.4 and the rendered main.conf.
TEST(WAFFolder, WhatTheEnginesWrote) {
  struct Case {
    std::string file, at, host, rules;
  } cases[] = {
      {"apache_modsec2_9_7.log", "2026-12-15T16:37:08Z", "a.test", "941100,941110,941160,949110,980130"},
      {"nginx_modsec3_0_9.log", "2026-12-15T16:37:35Z", "b.test", "941100,941110,941160,949110"},
  };
  for (const Case& c : cases) {
    // A new folder for each file, so a record held or half read from one cannot end up in the
    // next.
    Files files;
    files.Paths = {testdata(c.file)};
    files.FoldWith(std::make_shared<WAFFolder>());
    auto got = files.Tail(base::Context::Background(), {});
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u) << c.file;
    const LogEntry& e = (*got)[0];
    // Cut to whole seconds because the header time can have a fraction, which the table does not
    // list.
    EXPECT_EQ(e.At.Truncate(base::Duration(base::Duration::Second)).RFC3339(), c.at) << c.file;
    EXPECT_EQ(field(e, "host"), c.host);
    EXPECT_EQ(field(e, "method"), "GET");
    EXPECT_EQ(field(e, "uri"), "/?q=%3Cscript%3Ealert(1)%3C/script%3E");
    EXPECT_EQ(field(e, "status"), "403");
    EXPECT_EQ(field(e, "client"), "127.0.0.1");
    // Rules are left out by their "reporting" tag and not by number, which is why 980130 can
    // appear in the Apache list.
    EXPECT_EQ(field(e, "rules"), c.rules) << c.file;
    EXPECT_EQ(field(e, "denied"), "1");
    // A later message without "Total Score: " leaves the score as it was, so this need not come
    // from the last rule.
    EXPECT_EQ(field(e, "score"), "15");
    EXPECT_EQ(field(e, "severity"), "crit");
  }
}

}  // namespace
}  // namespace kelvra::logtail
