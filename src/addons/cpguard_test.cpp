#include "addons/cpguard.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kelvra::addons {
namespace {

TEST(CPGuardLFD, Lines) {
  ::setenv("TZ", "Europe/Amsterdam", 1);
  ::tzset();
  struct Case {
    std::string line, level, text, at;
  } cases[] = {
      {"2026-12-16 11:00:00 WARNING: too many failures from 192.0.2.1", "warning",
       "cpguard-lfd: too many failures from 192.0.2.1", "2026-12-16T10:00:00Z"},
      {"2026-12-16 11:00:01 Blocked 192.0.2.1 for 3600 seconds", "warning", "cpguard-lfd: Blocked 192.0.2.1 for 3600 seconds",
       "2026-12-16T10:00:01Z"},
      {"2026-12-16 11:00:02 DEBUG: jail sshd triggered", "warning", "cpguard-lfd: jail sshd triggered", "2026-12-16T10:00:02Z"},
      {"  ERROR: cannot read the watch list  ", "error", "cpguard-lfd: cannot read the watch list", "0001-01-01T00:00:00Z"},
      {"2026-12-16 11:00:03 DEBUG: reading config", "debug", "cpguard-lfd: reading config", "2026-12-16T10:00:03Z"},
      {"started", "info", "cpguard-lfd: started", "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    auto [e, ok] = parseCPGuardLFDLine("/opt/cpguard/logs/cpglfd.log", c.line);
    ASSERT_TRUE(ok) << c.line;
    EXPECT_EQ(e.Level, c.level) << c.line;
    EXPECT_EQ(e.Text, c.text);
    EXPECT_EQ(e.At.RFC3339(), c.at) << c.line;
    EXPECT_EQ(e.Fields.at("source"), "cpguard-lfd");
  }
  EXPECT_FALSE(parseCPGuardLFDLine("", "   \t").second);
}

}  // namespace
}  // namespace kelvra::addons
