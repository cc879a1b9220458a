#include "logtail/entry.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace kelvra::logtail {
namespace {

TEST(Levels, SpellingsAndPriorities) {
  struct Case {
    std::string word, level;
    int priority;
  };
  const Case cases[] = {
      {"PANIC", "emerg", 0}, {" 1 ", "alert", 1},  {"Fatal", "crit", 2},   {"err", "error", 3},
      {"WARN", "warning", 4}, {"5", "notice", 5}, {"informational", "info", 6}, {"7", "debug", 7},
  };
  for (const Case& c : cases) {
    ParsedLevel p = ParseLevel(c.word);
    EXPECT_TRUE(p.Ok) << c.word;
    EXPECT_EQ(p.Level, c.level) << c.word;
    EXPECT_EQ(Priority(p.Level), c.priority) << c.word;
  }
  for (const char* bad : {"", "8", "warnings", "e rr"}) EXPECT_FALSE(ParseLevel(bad).Ok) << bad;
  EXPECT_EQ(Priority(""), 6);
  EXPECT_EQ(Priority("loud"), 6);
}

TEST(Entries, JSONLeavesEmptyFieldsOut) {
  EXPECT_EQ(base::ToJSON(LogEntry{.Level = "info", .Text = "x"}),
            R"({"at":"0001-01-01T00:00:00Z","level":"info","text":"x"})");
  EXPECT_EQ(base::ToJSON(LogEntry{.At = base::Time::Unix(1), .Level = "error", .Text = "y", .Fields = {{"a", "b"}}}),
            R"({"at":"1970-01-01T00:00:01Z","level":"error","text":"y","fields":{"a":"b"}})");
}

}  // namespace
}  // namespace kelvra::logtail
