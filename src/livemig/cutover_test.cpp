// The cutover record in a temporary node root: showing, confirming and
// taking back, and the final pass it lets through.
#include "livemig/cutover.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "livemig/record_testing.hpp"
#include "livemig/sync.hpp"
#include "livemig/wizard_testing.hpp"

namespace kelvra::livemig {
namespace {

class CutoverOps : public SealedMigration {
 protected:
  void SetUp() override {
    SealedMigration::SetUp();
    change([](LiveMigration& s) {
      s.Plan = LivePlan{.Mail = {{.Dest = "x@web1.test"}}, .HTTP = {"a.test"}, .ApprovedAt = "2026-12-14T03:45:01Z"};
      s.DryRun = LiveDryRun{};
      s.Checklist = LiveChecklist{.Checks = {{.Resource = "http", .Name = "a.test", .Status = "WARN"}}, .OK = true};
    });
  }
  std::string stored() { return *base::ReadFile(LiveMigrationDir(id) + "/run.json"); }
};

TEST_F(CutoverOps, ShowConfirmAndUndo) {
  const std::string before = stored();
  auto shown = migrateCutover(&ctx, {.ID = id});
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(shown->Phase, "ready");
  EXPECT_EQ(stored(), before);  // nothing saved, updated_at unchanged

  auto final = migrateSync(&ctx, {.ID = id, .Pass = "final"});
  ASSERT_FALSE(final);
  EXPECT_EQ(failureCode(final.error()), "not_cut_over");

  auto confirmed = migrateCutover(&ctx, {.ID = id, .Confirm = true});
  ASSERT_TRUE(confirmed) << confirmed.error().Message();
  EXPECT_EQ(confirmed->Phase, "cutover");
  EXPECT_EQ(confirmed->Cutover->ConfirmedBy, "tester");
  EXPECT_FALSE(confirmed->Cutover->ReadyAt.empty());
  EXPECT_FALSE(confirmed->Cutover->TTLAdvice.empty());
  EXPECT_EQ(confirmed->Next, "migrate finalise");
  EXPECT_EQ(logged.back(), id + ": the cutover was confirmed by tester — run `kelvctl migrate finalise " + id +
                               "` once traffic is arriving here");
  // Past the guard now: the final pass runs its job (which fails here).
  final = migrateSync(&ctx, {.ID = id, .Pass = "final"});
  ASSERT_FALSE(final);
  EXPECT_EQ(failureCode(final.error()), "pass_failed");

  // Both flags: the confirmation is taken back.
  auto undone = migrateCutover(&ctx, {.ID = id, .Confirm = true, .Undo = true});
  ASSERT_TRUE(undone) << undone.error().Message();
  EXPECT_EQ(undone->Cutover->ConfirmedAt, "");
  EXPECT_EQ(undone->Cutover->ConfirmedBy, "");
}

TEST_F(CutoverOps, ConfirmNeedsAGreenChecklistAndAnApproval) {
  change([](LiveMigration& s) { s.Plan->ApprovedAt.clear(); });
  auto withdrawn = migrateCutover(&ctx, {.ID = id, .Confirm = true});
  ASSERT_FALSE(withdrawn);
  EXPECT_EQ(failureCode(withdrawn.error()), "not_ready");
  EXPECT_EQ(withdrawn.error().Message(),
            "the checklist for " + id + " is not green, so this migration is not ready for cutover. Run `kelvctl "
            "migrate checklist " + id + "` and fix what it reports first");
  change([](LiveMigration& s) {
    s.Plan->ApprovedAt = "2026-12-14T03:45:01Z";
    s.Checklist->OK = false;
  });
  EXPECT_EQ(failureCode(migrateCutover(&ctx, {.ID = id, .Confirm = true}).error()), "not_ready");
  EXPECT_FALSE(LoadLiveMigration(id)->Cutover);
}

}  // namespace
}  // namespace kelvra::livemig
