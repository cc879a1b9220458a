/*
 * Runs the line parsers over recorded daemon lines from testdata and over single hand-written
 * lines with odd shapes. Both kinds go through check, which compares one parsed entry with a Want
 * and then holds the matching glance function to the same time, level and text, so a case listed
 * once covers both functions. Parsers are passed as plain function pointers, and glanceOf picks
 * the partner from the pointer. The last test takes the file-name series and the task level on
 * their own.
 */
#include "logtail/parse.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "logtail/entry_testing.hpp"

namespace kelvra::logtail {
namespace {

// A file that does not open gives no lines rather than an error, so the caller has to compare the
// count with what it expects. A last line without a newline still counts.
std::vector<std::string> fixture(const std::string& name) {
  std::ifstream in(std::string(KELVRA_SOURCE_DIR) + "/src/logtail/testdata/" + name);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// An `at` of "-" means no time; otherwise it is the UTC time with the fraction's trailing zeros
// dropped, so .300 is wanted as "46.3Z". Fields left out are not checked: an empty list tests
// time, level and text alone.
struct Want {
  std::string at, level;
  std::vector<std::pair<std::string, std::string>> fields;  // "<none>": absent
};

using Parser = std::pair<LogEntry, bool> (*)(std::string_view, std::string_view);
using Glancer = LineGlance (*)(std::string_view, std::string_view);

// Whatever is neither ParseAccess nor ParseWebError gets GlancePHP, so a further parser needs its
// own branch here.
Glancer glanceOf(Parser p) { return p == ParseAccess ? GlanceAccess : p == ParseWebError ? GlanceWebError : GlancePHP; }

// The parser's entry, and its glance at the same line, which a tail keeps
// or drops the line by: both must say the same.
void check(Parser parse, const std::string& path, const std::string& line, const Want& w) {
  const auto got = parse(path, line);
  // A failed ASSERT returns from this helper alone: the other checks of the line are skipped, but
  // the calling loop goes on to the next line.
  ASSERT_TRUE(got.second) << line;
  const LogEntry& e = got.first;
  EXPECT_EQ(e.Text, line);
  EXPECT_EQ(e.At.IsZero() ? "-" : e.At.RFC3339Nano(), w.at) << line;
  EXPECT_EQ(e.Level, w.level) << line;
  for (const auto& [k, v] : w.fields) EXPECT_EQ(field(e, k), v) << k << " of " << line;
  const LineGlance g = glanceOf(parse)(path, line);
  EXPECT_TRUE(g.Ok) << line;
  EXPECT_EQ(g.Text, e.Text);
  EXPECT_EQ(g.At.IsZero() ? "-" : g.At.RFC3339Nano(), w.at) << line;
  EXPECT_EQ(g.Level, e.Level) << line;
}

TEST(Parsers, RealLinesOfTheDaemons) {
  struct File {
    const char* name;
    Parser parse;
    std::vector<Want> want;  // one per line
  } files[] = {
      {"nginx_access.log", ParseAccess,
       {{"2026-12-16T11:06:45Z", "info",
         {{"client", "127.0.0.1"}, {"request", "GET / HTTP/1.1"}, {"method", "GET"}, {"path", "/"}, {"status", "200"}}},
        {"2026-12-16T11:06:45Z", "warning", {{"path", "/missing.html"}, {"status", "404"}}},
        {"2026-12-16T11:06:45Z", "warning", {{"path", "/a?b=c"}, {"method", "GET"}}}}},
      {"nginx_error.log", ParseWebError,
       {{"2026-12-16T11:06:41Z", "notice", {{"module", "<none>"}}},
        {"2026-12-16T11:06:41Z", "notice", {}},
        {"2026-12-16T11:06:45Z", "info", {}}}},
      {"apache_error.log", ParseWebError,
       {{"2026-12-16T11:06:43.852641Z", "notice", {{"module", "security2"}}},
        {"2026-12-16T11:06:45.227888Z", "notice", {{"module", "mpm_event"}}},
        {"2026-12-16T11:06:45.229123Z", "notice", {{"module", "core"}}},
        {"2026-12-16T11:06:46.300957Z", "error", {{"module", "authz_core"}}},
        {"2026-12-16T11:06:50.613602Z", "notice", {{"module", "mpm_event"}}}}},
      {"php-82.error.log", ParsePHP,
       {{"2026-12-16T11:06:46Z", "warning", {{"php", "82"}, {"kind", "PHP Warning"}}},
        {"2026-12-16T11:06:46Z", "notice", {{"kind", "PHP Notice"}}},
        {"2026-12-16T11:06:46Z", "notice", {{"kind", "PHP Deprecated"}}},
        {"2026-12-16T11:06:46Z", "notice", {{"kind", "<none>"}}},
        {"2026-12-16T11:06:46Z", "crit", {{"kind", "PHP Fatal error"}}},
        {"-", "debug", {{"php", "82"}, {"kind", "<none>"}}},  // the stack trace's lines
        {"-", "debug", {}},
        {"-", "debug", {}},
        {"-", "debug", {}},
        {"2026-12-16T11:06:47Z", "crit", {{"kind", "PHP Parse error"}}}}},
      {"php8.2-fpm.log", ParsePHP,
       {{"2026-12-16T07:38:31Z", "notice", {{"php", "<none>"}, {"kind", "NOTICE"}}},
        {"2026-12-16T07:38:31Z", "notice", {}}}},
  };
  for (const File& f : files) {
    auto lines = fixture(f.name);
    // The counts must agree before want[i] is read, as a longer file would index past the end;
    // this also catches a fixture that did not open. Here a failure ends the whole test, leaving
    // the later files unchecked.
    ASSERT_EQ(lines.size(), f.want.size()) << f.name;
    // The name matters to ParsePHP: php-82.error.log gives the series "82", while php8.2-fpm.log
    // does not begin with "php-" and gives none.
    const std::string path = std::string("/var/log/") + f.name;
    for (size_t i = 0; i < lines.size(); i++) check(f.parse, path, lines[i], f.want[i]);
  }
}

TEST(Parsers, EdgeCases) {
  // Noon at +0130 becomes 10:30 UTC. Statuses 99 and 600 are out of range, so the field is absent
  // and the level stays info. The 31st of February leaves the time unset, yet the line is
  // accepted. A region name as zone also leaves no time, while a missing zone reads as UTC.
  struct Case {
    Parser parse;
    std::string path, line;
    Want want;
  } cases[] = {
      // Access: a bracket that never closes, or closes first; a one-word request; status bounds; no client.
      {ParseAccess, "", R"(1.2.3.4 - - [16/Dec/2026:11:06:24 +0000 "GET / HTTP/1.1" 200 1)", {"-", "info", {{"client", "1.2.3.4"}, {"status", "200"}}}},
      {ParseAccess, "", R"(1.2.3.4 ] [16/Dec/2026:11:06:24 +0000] "GET / HTTP/1.1" 503 1)", {"-", "error", {{"method", "GET"}}}},
      {ParseAccess, "", R"(1.2.3.4 - - [16/Dec/2026:12:00:00 +0130] "PROBE" 302 0)",
       {"2026-12-16T10:30:00Z", "info", {{"request", "PROBE"}, {"method", "<none>"}, {"path", "<none>"}, {"status", "302"}}}},
      {ParseAccess, "", R"(1.2.3.4 - - [x] "GET / HTTP/1.1" 600 0)", {"-", "info", {{"status", "<none>"}}}},
      {ParseAccess, "", R"(1.2.3.4 - - [x] "GET / HTTP/1.1" 99 0)", {"-", "info", {{"status", "<none>"}}}},
      {ParseAccess, "", R"( 1.2.3.4 "GET / HTTP/1.1" 404 0)", {"-", "warning", {{"client", "<none>"}}}},
      {ParseAccess, "", R"(1.2.3.4 - - [31/Feb/2026:11:06:24 +0000] "GET /)", {"-", "info", {{"request", "<none>"}}}},
      // Error lines: too short for nginx's time; Apache's fraction forms and proxy_fcgi; LiteSpeed.
      {ParseWebError, "", "2026/12/16 11:06", {"-", "error", {}}},
      {ParseWebError, "", "[Wed Dec 16 11:06:46.300 2026] [proxy_fcgi:error] [pid 1] AH01071: Got error 'x'",
       {"2026-12-16T11:06:46.3Z", "error", {{"module", "proxy_fcgi"}}}},
      {ParseWebError, "", "[Wed Dec 16 11:06:46 2026] [ssl:warn] [pid 1] AH01909: x",
       {"2026-12-16T11:06:46Z", "warning", {{"module", "ssl"}}}},
      {ParseWebError, "", "2026-12-16 11:06:46.123 [INFO] [1234] [T0] Server started",
       {"-", "info", {{"module", "<none>"}}}},
      {ParseWebError, "", "no groups at all", {"-", "error", {}}},
      // PHP: a region name in place of the zone; a line not opening with a group.
      {ParsePHP, "/home/a/logs/php-83.error.log", "[16-Dec-2026 11:06:25 Europe/Amsterdam] PHP Warning:  x",
       {"-", "warning", {{"php", "83"}, {"kind", "PHP Warning"}}}},
      {ParsePHP, "php-74", "[16-Dec-2026 11:06:25] :leading colon", {"2026-12-16T11:06:25Z", "notice", {{"php", "74"}, {"kind", "<none>"}}}},
      {ParsePHP, "", "PHP Warning: not opened by a time", {"-", "debug", {{"kind", "<none>"}}}},
      {ParsePHP, "", "[16-Dec-2026 11:06:25 UTC] PHP Recoverable fatal error: x", {"2026-12-16T11:06:25Z", "error", {}}},
      {ParsePHP, "", "[16-Dec-2026 11:06:25 UTC] PHP message: x", {"2026-12-16T11:06:25Z", "info", {}}},
  };
  for (const Case& c : cases) check(c.parse, c.path, c.line, c.want);
  // Blank input is refused by parser and glance alike, and a no-break space counts as blank.
  for (Parser p : {ParseAccess, ParseWebError, ParsePHP})
    for (const char* blank : {"", "   ", "\t \u00a0"}) {
      EXPECT_FALSE(p("", blank).second) << '"' << blank << '"';
      EXPECT_FALSE(glanceOf(p)("", blank).Ok) << '"' << blank << '"';
    }
}

// The series comes from the last path element, so a directory named php-x gives nothing. Levels
// are not trimmed: " warning" and "warn " fall to info, as "error" does.
TEST(Parsers, SeriesAndTaskLevels) {
  EXPECT_EQ(phpSeriesOf("/home/a/logs/php-83.error.log"), "83");
  EXPECT_EQ(phpSeriesOf("php-8"), "8");
  EXPECT_EQ(phpSeriesOf("/var/log/php8.2-fpm.log"), "");
  EXPECT_EQ(phpSeriesOf("/php-x/error.log"), "");
  for (const char* w : {"WARN", "warning", "Warning"}) EXPECT_EQ(ParseTaskLevel(w), "warning") << w;
  for (const char* w : {" warning", "", "error", "warn "}) EXPECT_EQ(ParseTaskLevel(w), "info") << w;
}

}  // namespace
}  // namespace kelvra::logtail
