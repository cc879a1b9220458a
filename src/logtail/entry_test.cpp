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
  for (const char* bad : {"", "8", "warnings", "e rr", "warn now", "   "}) EXPECT_FALSE(ParseLevel(bad).Ok) << bad;
  // Unicode's own lower case and white space: the dotted capital I lowers to
  // "i"; a no-break space is trimmed.
  EXPECT_EQ(ParseLevel("\u0130NFO").Level, "info");
  EXPECT_EQ(ParseLevel("\u00a0 WARN \u2003").Level, "warning");
  EXPECT_FALSE(ParseLevel("\u00c9RROR").Ok);
  EXPECT_TRUE(AtLeast("crit", "error"));
  EXPECT_TRUE(AtLeast("error", "error"));
  EXPECT_FALSE(AtLeast("info", "notice"));
  EXPECT_TRUE(AtLeast("loud", "info"));  // unknown ranks as info
  EXPECT_FALSE(AtLeast("", "notice"));
  EXPECT_EQ(Priority(""), 6);
  EXPECT_EQ(Priority("loud"), 6);
}

TEST(Query, KeepTestsLevelBoundsAndText) {
  const base::Time t = base::Time::Unix(1000);
  auto at = [](int64_t s) { return base::Time::Unix(s); };
  struct Case {
    Query q;
    LogEntry e;
    bool keep;
  } cases[] = {
      {{.Level = "notice"}, {.At = t, .Level = "emerg"}, true},
      {{.Level = "notice"}, {.At = t, .Level = "notice"}, true},
      {{.Level = "notice"}, {.At = t, .Level = "info"}, false},
      {{.Level = "notice"}, {.At = t, .Level = "debug"}, false},
      {{.Level = "notice"}, {.At = t, .Level = ""}, false},
      {{.Level = "notice"}, {.At = t, .Level = "loud"}, false},
      {{.Level = "debug"}, {.At = t, .Level = "loud"}, true},
      {{.Since = at(1)}, {.Level = "info"}, false},  // undated: no bound keeps it
      {{.Until = at(2000)}, {.Level = "info"}, false},
      {{}, {.Level = "info"}, true},
      {{.Since = t}, {.At = t}, true},
      {{.Until = t}, {.At = t}, true},
      {{.Since = at(1001)}, {.At = t}, false},
      {{.Until = at(999)}, {.At = t}, false},
      {{.Grep = "TIMEOUT"}, {.Text = "upstream timeout"}, true},
      {{.Grep = "timeout"}, {.Text = "upstream", .Fields = {{"x", "timeout"}}}, false},
      {{.Grep = "\u00c9CHEC"}, {.Text = "l'\u00e9chec du script"}, true},
  };
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(cases[i].q.Keep(cases[i].e), cases[i].keep) << "case " << i;
  EXPECT_EQ(ClampLines(0), 300);
  EXPECT_EQ(ClampLines(-5), 300);
  EXPECT_EQ(ClampLines(9000), 5000);
  EXPECT_EQ(ClampLines(42), 42);
}

TEST(Entries, JSONLeavesEmptyFieldsOut) {
  EXPECT_EQ(base::ToJSON(LogEntry{.Level = "info", .Text = "x"}),
            R"({"at":"0001-01-01T00:00:00Z","level":"info","text":"x"})");
  EXPECT_EQ(base::ToJSON(LogEntry{.At = base::Time::Unix(1), .Level = "error", .Text = "y", .Fields = {{"a", "b"}}}),
            R"({"at":"1970-01-01T00:00:01Z","level":"error","text":"y","fields":{"a":"b"}})");
}

}  // namespace
}  // namespace kelvra::logtail
