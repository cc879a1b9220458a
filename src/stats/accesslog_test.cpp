#include "stats/accesslog.hpp"

#include <gtest/gtest.h>

namespace kelvra::stats {
namespace {

TEST(AccessLog, LogPath) {
  EXPECT_EQ(LogPath("/var/log/kelvra", "shop.example", "nginx"), "/var/log/kelvra/domains/shop.example.nginx.access.log");
  EXPECT_EQ(LogPath("/l", "a.example", "apache"), "/l/domains/a.example.apache.access.log");
  EXPECT_EQ(LogPath("/l", "a.example", "litespeed"), "/l/domains/a.example.litespeed.access.log");
  EXPECT_EQ(LogPath("/l", "a.example", ""), "/l/domains/a.example.nginx.access.log");
}

TEST(AccessLog, ParseLogLine) {
  const std::string head = R"(192.0.2.9 - - [01/Mar/2026:12:00:00 +0000] "GET / HTTP/1.1" 200 512 "-" "curl/8")";
  struct Case {
    std::string line;
    bool ok;
    int64_t unix;
    std::string local;
  };
  const std::vector<Case> cases = {
      {head + " 143 203.0.113.1", true, 1772366400, "203.0.113.1"},
      {head + " 143 2001:db8::1", true, 1772366400, "2001:db8::1"},
      {head + " 143 -", true, 1772366400, ""},
      {head + " 143", true, 1772366400, ""},  // Apache: the size only
      {head, true, 1772366400, ""},
      {R"(192.0.2.9 - - [01/Mar/2026:13:00:00 +0100] "GET /a\"b HTTP/1.1" 404 - "-" "x" 10 203.0.113.1)", true,
       1772366400, "203.0.113.1"},
      {R"(192.0.2.9 - - [01/Mar/2026:12:00:00 +0000] "GET / HTTP/1.1" 200 512)", true, 1772366400, ""},
      {"", false, 0, ""},
      {R"(192.0.2.9 - - [01/Foo/2026:12:00:00 +0000] "GET / HTTP/1.1" 200 512)", false, 0, ""},
      {R"(192.0.2.9 - - [01/Mar/2026:12:00:00] "GET / HTTP/1.1" 200 512)", false, 0, ""},
      {R"(192.0.2.9 - - [01/Mar/2026:12:00:00 +0000] GET / 200 512)", false, 0, ""},
      {R"(192.0.2.9 - - [01/Mar/2026:12:00:00 +0000] "GET / HTTP/1.1" abc 512)", false, 0, ""},
      {R"(192.0.2.9 - - [01/Mar/2026:12:00:00 +0000] "GET / HTTP/1.1" 200)", false, 0, ""},
  };
  for (const auto& c : cases) {
    LogEntry e;
    EXPECT_EQ(ParseLogLine(c.line, e), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(e.Unix, c.unix) << c.line;
    EXPECT_EQ(e.LocalAddr, c.local) << c.line;
    EXPECT_EQ(e.Client, "192.0.2.9");
  }
  // The entry's fields are views into the line, so the line outlives them.
  const std::string line = head + " 143 203.0.113.1";
  LogEntry e;
  ASSERT_TRUE(ParseLogLine(line, e));
  EXPECT_EQ(e.Request, "GET / HTTP/1.1");
  EXPECT_EQ(e.Status, 200);
  EXPECT_EQ(e.Size, 512);
  EXPECT_EQ(e.UserAgent, "curl/8");
  EXPECT_EQ(e.RequestSize, 143);
}

}  // namespace
}  // namespace kelvra::stats
