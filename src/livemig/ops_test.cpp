// The engine operations' parsers, what they hand the passes, and the reading
// of a step's log.
#include "livemig/ops.hpp"

#include <gtest/gtest.h>

#include "livemig/record_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::livemig {
namespace {

using Pairs = std::map<std::string, std::string>;

TEST(SplitPairs, LastColonSplitsAndBrokenPartsAreSkipped) {
  // The last colon splits, so a source may hold colons itself, as in "host:/srv/a:site/a". Blanks
  // around both sides are trimmed, and for a repeated key the later value wins: " a : b , a:c"
  // leaves a with c. When no part is usable the result is nullopt, not an empty map.
  struct Case {
    std::string text;
    std::optional<Pairs> want;
  } cases[] = {
      {"src_db:dst_db, broken, :x, y", Pairs{{"src_db", "dst_db"}}},
      {"host:/srv/a:site/a", Pairs{{"host:/srv/a", "site/a"}}},
      {" a : b , a:c", Pairs{{"a", "c"}}},
      {"x:", std::nullopt},
      {"", std::nullopt},
      {"nothing, here", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(splitPairs(c.text), c.want) << c.text;
}

TEST(TailLines, TrailingLineFeedsGoAndTheLastLinesStay) {
  // The trailing line feeds are removed before lines are counted. Otherwise a tail of 2 on
  // "a\nb\nc\n" would spend one of its lines on the empty end.
  EXPECT_EQ(tailLines("a\nb\nc\n\n\n", 200), "a\nb\nc");
  EXPECT_EQ(tailLines("a\nb\nc\n", 2), "b\nc");
  EXPECT_EQ(tailLines("a\nb\nc", 3), "a\nb\nc");
  EXPECT_EQ(tailLines("\n\n", 5), "");
  EXPECT_EQ(tailLines("one", 1), "one");
}

TEST(EngineJobs, ExcludesTimeoutsAndPairsReachThePasses) {
  // A timeout of zero or less takes the operation's default, 14400 s for files and 7200 s for
  // databases, and a positive one is used as it is.
  MigrateFilesParams files{.Source = "/srv/site", .Pass = "delta", .Exclude = "a,,b", .Timeout = 0};
  liveFilesJob job = filesJobOf(files, "/home/web1/site");
  EXPECT_EQ(job.Excludes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(job.Timeout.ns, 14400 * base::Duration::Second);
  EXPECT_EQ(job.Dest, "/home/web1/site");
  files.Exclude = "";
  files.Timeout = 60;
  job = filesJobOf(files, "/home/web1/site");
  EXPECT_TRUE(job.Excludes.empty());
  EXPECT_EQ(job.Timeout.ns, 60 * base::Duration::Second);

  EXPECT_EQ(dbJobOf({.Timeout = -5}).Timeout.ns, 7200 * base::Duration::Second);
  EXPECT_EQ(liveTimeout(0, 14400).ns, 14400 * base::Duration::Second);
  EXPECT_GT(liveTimeout(INT64_MAX, 14400).ns, 0);  // no wrap into the past

  // Blank list entries and pairs without a colon are dropped. An empty DB text becomes an empty
  // map here, although splitPairs itself gives nullopt for it.
  liveVerifySpec spec = verifySpecOf({.HTTP = "a.test, ,b.test", .Files = "/srv/a:site/a, bad", .DB = "",
                                      .Mail = "x@a.test,", .Resolver = "192.0.2.53"});
  EXPECT_EQ(spec.HTTP, (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_EQ(spec.Files, (Pairs{{"/srv/a", "site/a"}}));
  EXPECT_TRUE(spec.DBs.empty());
  EXPECT_EQ(spec.Mail, (std::vector<std::string>{"x@a.test"}));
  EXPECT_EQ(spec.Resolver, "192.0.2.53");
}

TEST(MigrateLog, PicksTheStepAndKeepsItsTail) {
  kelvra::testing::ScopedRoot root;
  auto m = CreateLiveMigration("web1");
  ASSERT_TRUE(m);
  auto none = migrateLog(nullptr, {.ID = m->ID});
  ASSERT_FALSE(none);
  EXPECT_EQ(failureCode(none.error()), "not_found");
  EXPECT_EQ(none.error().Message(), "live migration " + m->ID + " has run no steps yet");

  // Odd steps are files and even ones db, which fixes the log names written below: step 3 has
  // 0003-files.log and step 6 has 0006-db.log.
  for (int i = 1; i <= 6; i++) {
    LiveStep& s = m->StartStep(i % 2 ? "files" : "db", "step", "initial", "rsync");
    s.Finish("done", "");
  }
  // Index 2 is step 3, since steps count from 1.
  m->Steps[2].State = "failed";
  ASSERT_TRUE(m->Save());
  kelvra::testing::WriteFile(LiveMigrationDir(m->ID) + "/logs/0006-db.log", "one\ntwo\nthree\n\n\n");
  std::string many;
  for (int i = 1; i <= 250; i++) many += "line " + std::to_string(i) + "\n";
  kelvra::testing::WriteFile(LiveMigrationDir(m->ID) + "/logs/0003-files.log", many);

  // Step 0 stands for the newest step, here 6.
  auto newest = migrateLog(nullptr, {.ID = m->ID, .Step = 0, .Tail = 200});
  ASSERT_TRUE(newest) << newest.error().Message();
  EXPECT_EQ(newest->Step, 6);
  EXPECT_EQ(newest->Lines, "one\ntwo\nthree");
  EXPECT_EQ(newest->Text(), "[kelvra] " + m->ID + " step 6 — db initial (done)\none\ntwo\nthree\n");

  auto third = migrateLog(nullptr, {.ID = m->ID, .Step = 3, .Tail = 0});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->State, "failed");
  EXPECT_EQ(third->Lines.substr(0, 9), "line 51\nl");  // 200 lines when the tail is 0
  EXPECT_EQ(third->Lines.substr(third->Lines.size() - 8), "line 250");

  auto seventh = migrateLog(nullptr, {.ID = m->ID, .Step = 7});
  ASSERT_FALSE(seventh);
  EXPECT_EQ(seventh.error().Message(), "live migration " + m->ID + " has no step 7");
  // Step 1 is in the record, but no log was written for it, so the message differs from the one
  // for a step that does not exist.
  auto lost = migrateLog(nullptr, {.ID = m->ID, .Step = 1});
  ASSERT_FALSE(lost);
  EXPECT_EQ(failureCode(lost.error()), "not_found");
  EXPECT_EQ(lost.error().Message(), "step 1 of " + m->ID + " has no log on disk");
}

}  // namespace
}  // namespace kelvra::livemig
