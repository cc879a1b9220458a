// The passes of a plan in a temporary node root: the jobs and their order,
// the guards, a pass whose jobs all fail at once (no transfer tool is
// reached), and the text of a result.
#include "livemig/sync.hpp"

#include <gtest/gtest.h>

#include <set>

#include "livemig/record_testing.hpp"
#include "livemig/wizard_testing.hpp"

namespace kelvra::livemig {
namespace {

// Two file jobs and three mailbox jobs make five in all, with the approval fields filled in so
// that the approval check lets the plan through. It has no databases or zones, which leaves dns
// free to be the service without items in Guards.
LivePlan fivePlan() {
  return {.Files = {{.Source = "/old/a", .Dest = "/etc/a"}, {.Source = "/old/b", .Dest = "../web2/b"}},
          .Mail = {{.Dest = "x@web1.test"}, {.Dest = "y@web1.test"}, {.Dest = "z@web1.test"}},
          .ApprovedAt = "2026-12-14T03:45:01Z",
          .ApprovedBy = "tester"};
}

// The jobs come as files, then databases, then mailboxes, then zones, each group in plan order.
// Both "all" and an empty filter give the eight jobs, a service name gives just its own, and a
// name that matches no service gives an empty list.
TEST(PlanJobs, ServicesInOrderAndTheFilter) {
  LivePlan p = fivePlan();
  p.DBs = {{.Source = "old_wp", .Dest = "web1_wp"}};
  p.Zones = {{.Zone = "a.test"}, {.Zone = "b.test"}};
  struct Case {
    std::string filter;
    std::vector<std::string> names;
  } cases[] = {
      {"all", {"/old/a", "/old/b", "old_wp", "x@web1.test", "y@web1.test", "z@web1.test", "a.test", "b.test"}},
      {"", {"/old/a", "/old/b", "old_wp", "x@web1.test", "y@web1.test", "z@web1.test", "a.test", "b.test"}},
      {"dns", {"a.test", "b.test"}},
      {"db", {"old_wp"}},
      {"other", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    // A job is named by whichever of its Files, DB and Mail members is set first. The last branch
    // reads Zone unchecked, so it relies on a job without the other three having that one.
    for (const planJob& j : planJobs(p, c.filter))
      names.push_back(j.Files ? j.Files->Source : j.DB ? j.DB->Source : j.Mail ? j.Mail->Dest : j.Zone->Zone);
    EXPECT_EQ(names, c.names) << c.filter;
  }
}

// Stores a migration that is ready for cutover: approved plan, dry run, green checklist and a
// ReadyAt stamp. Starting with these set is what lets the tests tell a refused pass, which keeps
// them, from one that ran.
class SyncOps : public SealedMigration {
 protected:
  void SetUp() override {
    SealedMigration::SetUp();
    change([](LiveMigration& s) {
      s.Plan = fivePlan();
      s.DryRun = LiveDryRun{};
      s.Checklist = LiveChecklist{.OK = true};
      s.Cutover = LiveCutover{.ReadyAt = "2026-12-15T03:45:01Z"};
    });
  }
};

TEST_F(SyncOps, Guards) {
  auto pass = migrateSync(&ctx, {.ID = id, .Pass = "last"});
  ASSERT_FALSE(pass);
  EXPECT_EQ(failureCode(pass.error()), "invalid_parameter");

  // ReadyAt alone does not count as cut over, so the final pass is refused whichever service is
  // asked for.
  for (const char* service : {"all", "files", "db", "mail", "dns"}) {
    auto final = migrateSync(&ctx, {.ID = id, .Pass = "final", .Service = service});
    ASSERT_FALSE(final) << service;
    EXPECT_EQ(failureCode(final.error()), "not_cut_over") << service;
  }
  // The plan holds no zones, so the dns filter leaves no jobs. That is refused by name and does
  // not count as an empty success.
  auto none = migrateSync(&ctx, {.ID = id, .Service = "dns"});
  ASSERT_FALSE(none);
  EXPECT_EQ(failureCode(none.error()), "nothing_to_do");
  EXPECT_EQ(none.error().Message(), "the plan has no dns items");
  // A step or a dropped checklist here would mean that a guard ran after the pass had begun to
  // write.
  EXPECT_TRUE(record().Steps.empty());
  EXPECT_TRUE(record().Checklist);

  // Clearing ApprovedAt alone withdraws the approval, though ApprovedBy still says tester.
  change([](LiveMigration& s) { s.Plan->ApprovedAt.clear(); });
  auto unapproved = migrateSync(&ctx, {.ID = id});
  ASSERT_FALSE(unapproved);
  EXPECT_EQ(failureCode(unapproved.error()), "not_approved");
}

// Five jobs at once, each failing on its own: every one still runs and is
// recorded, in job order in the result.
TEST_F(SyncOps, EveryJobRunsAndIsRecorded) {
  auto r = migrateSync(&ctx, {.ID = id, .Parallel = 2});
  ASSERT_FALSE(r);
  EXPECT_EQ(failureCode(r.error()), "pass_failed");
  EXPECT_EQ(r.error().Message(), "one or more items of the initial pass failed — see `kelvctl migrate log " + id + "`");
  // The count is of jobs, 2 files + 3 mailboxes = 5, and the line comes before anything the jobs
  // log themselves.
  EXPECT_EQ(logged.front(), "initial pass: 5 item(s), 2 at a time");
  LiveMigration m = record();
  ASSERT_EQ(m.Steps.size(), 5u);
  // Jobs running side by side must not take the same sequence number; a duplicate would collapse
  // in the set and leave fewer than 5.
  std::set<int64_t> seqs;
  for (const LiveStep& s : m.Steps) {
    seqs.insert(s.Seq);
    EXPECT_EQ(s.State, "failed") << s.Name;
    EXPECT_EQ(s.Pass, "initial");
    EXPECT_FALSE(s.Reason.empty()) << s.Name;
    EXPECT_FALSE(s.FinishedAt.empty());
  }
  EXPECT_EQ(seqs.size(), 5u);
  // Looked up by name, because jobs that overlap can record their steps in either order.
  const LiveStep* tree = nullptr;
  for (const LiveStep& s : m.Steps)
    if (s.Name == "/old/a") tree = &s;
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->Service, "files");
  EXPECT_EQ(tree->Tool, "auto");
  // The pass made the checklist stale: back to sync, not ready.
  EXPECT_FALSE(m.Checklist);
  EXPECT_EQ(m.Cutover->ReadyAt, "");
  EXPECT_EQ(m.Phase(), "sync");
  EXPECT_FALSE(m.ReadyForCutover());
}

// How many run at once is capped before it becomes the semaphore's count:
// 2^32 would wrap to none (the pass would wait for ever) and 2^31 to no
// limit at all. The plan's own number is capped the same way.
TEST_F(SyncOps, TransfersAtOnceAreCapped) {
  // asked is the request's number and planned the plan's. A request of 0 falls back to the plan,
  // and 0 in both gives 3. The values 16 and 17 sit at the cap and just above it, and both print
  // 16.
  struct Case {
    int64_t asked, planned;
    std::string line;
  } cases[] = {
      {int64_t{1} << 32, 0, "initial pass: 5 item(s), 16 at a time"},
      {int64_t{1} << 31, 0, "initial pass: 5 item(s), 16 at a time"},
      {INT64_MAX, 0, "initial pass: 5 item(s), 16 at a time"},
      {17, 0, "initial pass: 5 item(s), 16 at a time"},
      {16, 0, "initial pass: 5 item(s), 16 at a time"},
      {0, int64_t{1} << 32, "initial pass: 5 item(s), 16 at a time"},
      {0, 0, "initial pass: 5 item(s), 3 at a time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    // One migration serves the whole table, so planned is written even when it is 0; otherwise the
    // 2^32 of the sixth case would carry over into the last, which expects 3.
    change([&](LiveMigration& s) { s.Plan->Parallel = c.planned; });
    // Emptied so that front() is the opening line of this pass and not of the one before.
    logged.clear();
    auto r = migrateSync(&ctx, {.ID = id, .Parallel = c.asked});
    ASSERT_FALSE(r);
    EXPECT_EQ(failureCode(r.error()), "pass_failed");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front(), c.line);
  }
}

TEST(SyncText, ItemsTotalsAndVerdict) {
  MigrateSyncResult r{.ID = "lm-1-abcdef",
                      .Account = "web1",
                      .Pass = "delta",
                      .Items = {{.Service = "files",
                                 .State = "done",
                                 .Items = {{.Name = std::string(41, 'p')}},
                                 .Counts = {{"files_transferred", 2}}},
                                {.Service = "dns", .State = "failed"}},
                      .Counts = {{"files_transferred", 2}},
                      .Wizard = {.ID = "lm-1-abcdef", .Account = "web1", .Phase = "sync"}};
  // The name column is 40 wide: 41 letters become 39 and an ellipsis. An entry without items of
  // its own shows its service there, hence dns twice. The state is padded to 8, so a row without
  // counts ends in blanks.
  const std::string head = "[kelvra] delta pass on web1 (2 item(s))\n"
                           "  files  " + std::string(39, 'p') + "… done     files_transferred 2\n"
                           "  dns    dns                                      failed   \n"
                           "  totals: files_transferred 2\n";
  EXPECT_EQ(r.Text(), head + "  the pass has failures — see `kelvctl migrate log lm-1-abcdef`\n" + r.Wizard.Text());
  r.OK = true;
  EXPECT_EQ(r.Text(), head + "  the pass is green\n" + r.Wizard.Text());
  // OK is still true here, so this also shows that the resumable line takes the place of the green
  // one.
  r.Resumable = true;
  EXPECT_EQ(r.Text(), head + "  one or more transfers stopped part-way — run the same pass again to resume\n" +
                          r.Wizard.Text());
}

}  // namespace
}  // namespace kelvra::livemig
