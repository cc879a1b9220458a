/*
 * Checks the slow-log folder in two ways: through Files::Tail on a recorded MariaDB log, with and
 * without a user prefix, and line by line on short texts, where fold plays the part of the file
 * reader. Both compare the statement texts in order; times and fields are looked at on single
 * entries. Each case builds its own folder, because a folder carries its open entry from line to
 * line.
 */
#include "logtail/slowfold.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/context.hpp"
#include "logtail/entry_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::logtail {
namespace {

// The closing FlushSlow stands for the end of the file. Without it a statement lacking its ";"
// would stay inside the folder and be missing from the result.
std::vector<LogEntry> fold(SlowFolder& f, const std::string& text) {
  std::vector<LogEntry> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    for (LogEntry& e : f.Fold("", line)) out.push_back(std::move(e));
  for (LogEntry& e : f.FlushSlow("")) out.push_back(std::move(e));
  return out;
}

// What MariaDB 10.11 of Debian 12 wrote with long_query_time 0, for the
// logins shop_wp and other_wp.
TEST(SlowFolder, WhatMariaDBWrote) {
  struct Case {
    std::string prefix;
    std::vector<std::string> texts;
  } cases[] = {
      {"",
       {"/usr/sbin/mariadbd, Version: 10.11.19-MariaDB-0+deb12u1 (Debian 12). started with: Tcp port: 3306  Unix "
        "socket: /run/mysqld/mysqld.sock Time\t\t    Id Command\tArgument",
        "CREATE TABLE t (id int, name text);", "INSERT INTO t VALUES (1, \"bob\");", "SELECT * FROM t WHERE id = 1;",
        "SELECT SLEEP(1);"}},
      // The server's header lines belong to no user: dropped with a prefix.
      {"shop_", {"CREATE TABLE t (id int, name text);", "INSERT INTO t VALUES (1, \"bob\");", "SELECT * FROM t WHERE id = 1;"}},
  };
  for (const Case& c : cases) {
    Files files;
    files.Paths = {std::string(KELVRA_SOURCE_DIR) + "/src/logtail/testdata/mariadb_10_11_slow.log"};
    auto folder = std::make_shared<SlowFolder>();
    folder->UserPrefix = c.prefix;
    files.FoldWith(folder);
    auto got = files.Tail(base::Context::Background(), {});
    // The result is dereferenced below, so a failed read has to stop the test here, with its
    // message.
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> texts;
    for (const LogEntry& e : *got) texts.push_back(e.Text);
    EXPECT_EQ(texts, c.texts) << c.prefix;
    for (const LogEntry& e : *got) EXPECT_EQ(e.Level, "warning");
  }
  Files files;
  files.Paths = {std::string(KELVRA_SOURCE_DIR) + "/src/logtail/testdata/mariadb_10_11_slow.log"};
  auto folder = std::make_shared<SlowFolder>();
  // This prefix leaves a single entry, so its time and header fields can be checked one by one.
  folder->UserPrefix = "other_";
  files.FoldWith(folder);
  auto got = files.Tail(base::Context::Background(), {});
  ASSERT_TRUE(got);
  // An ASSERT, since the next line reads the first element.
  ASSERT_EQ(got->size(), 1u);
  const LogEntry& e = (*got)[0];
  EXPECT_EQ(e.At.RFC3339(), "2026-12-16T17:39:08Z");  // from SET timestamp: no "# Time:" line before it
  EXPECT_EQ(field(e, "user"), "other_wp");
  EXPECT_EQ(field(e, "query_time"), "1.000197");
  EXPECT_EQ(field(e, "lock_time"), "0.000000");
  EXPECT_EQ(field(e, "rows_sent"), "1");
  EXPECT_EQ(field(e, "rows_examined"), "0");
  // Header words outside the four that Fold looks for do not become fields.
  EXPECT_EQ(field(e, "rows_affected"), "<none>");
}

// In the prefix case "SELECT 3;" follows a finished statement with no header of its own; it has no
// user and is dropped like other_wp's. In the old-form case the timestamp 1700000000 lies in 2023,
// so a wanted time in 2026 shows that the "# Time:" line won. The zero time prints as year 1 and
// marks entries that nothing dated.
TEST(SlowFolder, EdgeCases) {
  struct Case {
    std::string name, prefix, text;
    std::vector<std::string> texts;
    std::string at;  // of the first entry
  } cases[] = {
      {"three lines, the last ending in ;", "",
       "# Time: 2026-12-16T10:00:00.5Z\n# User@Host: a_b[a_b] @ localhost []\nSELECT a\n  FROM b\nWHERE c;\n",
       {"SELECT a FROM b WHERE c;"}, "2026-12-16T10:00:00Z"},
      {"no final ; comes out at the end of the file", "",
       "# Time: 2026-12-16T10:00:00Z\n# User@Host: a_b[a_b] @ localhost []\nSELECT 1\n", {"SELECT 1"},
       "2026-12-16T10:00:00Z"},
      {"prefix keeps shop_wp, drops other_wp and no user", "shop_",
       "# User@Host: shop_wp[shop_wp] @ localhost []\nSELECT 1;\n# User@Host: other_wp[x] @ localhost []\nSELECT 2;\n"
       "SELECT 3;\n",
       {"SELECT 1;"}, "0001-01-01T00:00:00Z"},
      {"old form dates it, SET timestamp does not change that", "",
       "# Time: 261216  9:05:01\n# User@Host: a[a] @ localhost []\nSET timestamp=1700000000;\nSELECT 1;\n", {"SELECT 1;"},
       "2026-12-16T09:05:01Z"},
      {"user and times but no statement", "", "# Time: 261216 09:05:01\n# User@Host: a[a] @ localhost []\n# Query_time: 1\n",
       {}, ""},
      {"two users without a Time line between give two entries", "",
       "# User@Host: a[a] @ localhost []\nSELECT 1\n# User@Host: b[b] @ localhost []\nSELECT 2\n", {"SELECT 1", "SELECT 2"},
       "0001-01-01T00:00:00Z"},
      {"header text before the first comment line", "", "mariadbd, Version: 10.11\nTime Id Command\n# Time: 261216 09:05:01\n",
       {"mariadbd, Version: 10.11 Time Id Command"}, "0001-01-01T00:00:00Z"},
      {"a use line is no statement and dates nothing", "", "# User@Host: a[a] @ localhost []\nuse shop;\nSELECT 1;\n",
       {"SELECT 1;"}, "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SlowFolder f;
    f.UserPrefix = c.prefix;
    auto got = fold(f, c.text);
    std::vector<std::string> texts;
    for (const LogEntry& e : got) texts.push_back(e.Text);
    EXPECT_EQ(texts, c.texts) << c.name;
    // The time is compared in whole seconds, so the .5 of the first case does not show. A case
    // that yields no entry has no time to compare, and its empty `at` goes unused.
    if (!got.empty()) { EXPECT_EQ(got[0].At.RFC3339(), c.at) << c.name; }
  }
}

}  // namespace
}  // namespace kelvra::logtail
