// The close of a migration in a temporary node root: the checklist,
// showing, confirming and taking back the cutover, the final pass it lets
// through, and finalise with its certificate lines.
#include "livemig/cutover.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "livemig/plan.hpp"
#include "nodelock/lock.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "livemig/record_testing.hpp"
#include "livemig/sync.hpp"
#include "livemig/wizard_testing.hpp"

namespace kelvra::livemig {
namespace {

// Puts the migration at the "ready" phase before each test: an approved plan, a dry run that was
// made and a green checklist. A test that needs another state starts from here and changes the
// stored record.
class CutoverOps : public SealedMigration {
 protected:
  void SetUp() override {
    SealedMigration::SetUp();
    change([](LiveMigration& s) {
      // A plan without ApprovedAt would make a confirmation fail with not_ready, so the approval
      // is part of the starting state.
      s.Plan = LivePlan{.Mail = {{.Dest = "x@web1.test"}}, .HTTP = {"a.test"}, .ApprovedAt = "2026-12-14T03:45:01Z"};
      s.DryRun = LiveDryRun{};
      // The single check is a WARN and the checklist still counts as OK: a warning does not stand
      // in the way of a cutover, a FAIL does.
      s.Checklist = LiveChecklist{.Checks = {{.Resource = "http", .Name = "a.test", .Status = "WARN"}}, .OK = true};
    });
  }
  // Returns the record file as raw text, so a comparison also catches a save that changed nothing
  // but a timestamp.
  std::string stored() { return kelvra::testing::MustRead(LiveMigrationDir(id) + "/run.json"); }
};

// Walks one migration through the cutover in order: view, refused final pass, confirmation,
// admitted final pass, undo. Each step builds on the record the one before it left.
TEST_F(CutoverOps, ShowConfirmAndUndo) {
  const std::string before = stored();
  auto shown = migrateCutover(&ctx, {.ID = id});
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(shown->Phase, "ready");
  EXPECT_EQ(stored(), before);  // nothing saved, updated_at unchanged

  // Before the confirmation the final pass must be turned away by its guard. The same call further
  // down gets another failure code, and that difference shows that the guard has opened.
  auto final = migrateSync(&ctx, {.ID = id, .Pass = "final"});
  ASSERT_FALSE(final);
  EXPECT_EQ(failureCode(final.error()), "not_cut_over");

  // Confirming moves the phase from "ready" to "cutover" and fills in who confirmed, when the
  // migration was ready and the TTL advice.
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
  // Undo empties the fields of the confirmation and leaves the Cutover part of the record in
  // place, which is why it can still be read here.
  EXPECT_EQ(undone->Cutover->ConfirmedAt, "");
  EXPECT_EQ(undone->Cutover->ConfirmedBy, "");
}

// Checks the two conditions for a confirmation one at a time, so that neither can hide behind the
// other.
TEST_F(CutoverOps, ConfirmNeedsAGreenChecklistAndAnApproval) {
  // The checklist is still green at this point, so the refusal can come from the withdrawn
  // approval alone. The message speaks of the checklist in this case too.
  change([](LiveMigration& s) { s.Plan->ApprovedAt.clear(); });
  auto withdrawn = migrateCutover(&ctx, {.ID = id, .Confirm = true});
  ASSERT_FALSE(withdrawn);
  EXPECT_EQ(failureCode(withdrawn.error()), "not_ready");
  EXPECT_EQ(withdrawn.error().Message(),
            "the checklist for " + id + " is not green, so this migration is not ready for cutover. Run `kelvctl "
            "migrate checklist " + id + "` and fix what it reports first");
  // Now the other way round: the approval is back and the checklist is no longer green. The
  // failure code is the same.
  change([](LiveMigration& s) {
    s.Plan->ApprovedAt = "2026-12-14T03:45:01Z";
    s.Checklist->OK = false;
  });
  EXPECT_EQ(failureCode(migrateCutover(&ctx, {.ID = id, .Confirm = true}).error()), "not_ready");
  // A refused confirmation must leave no trace: the record holds no Cutover at all after both
  // attempts.
  EXPECT_FALSE(LoadLiveMigration(id)->Cutover);
}


// The checklist in a temporary node root, where nothing answers: each
// subject the plan names gets its row (a destination outside the home and a
// mailbox without source credentials fail without asking anybody), and each
// further zone its own run.
class ChecklistOps : public SealedMigration {
 protected:
  // Approves a plan with one file tree, one mailbox and one page, but stores no checklist, so what
  // a test reads afterwards comes from its own run.
  void SetUp() override {
    SealedMigration::SetUp();
    change([](LiveMigration& s) {
      s.Plan = LivePlan{.Files = {{.Source = "/old/a", .Dest = "/etc/a"}},
                        .Mail = {{.Dest = "x@web1.test"}},
                        .HTTP = {"a.test"},
                        .ApprovedAt = "2026-12-14T03:45:01Z"};
      s.DryRun = LiveDryRun{};
    });
  }
  // Reads the rows from the saved record and not from the returned view, which proves that the run
  // was stored. The record must hold a checklist, since it is dereferenced unchecked.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    const LiveMigration m = record();
    for (const LiveCheck& c : m.Checklist->Checks) out.push_back(c.Resource + " " + c.Name + " " + c.Status);
    return out;
  }
};

// The plan names the page a.test in each case, yet no "http" row may appear: either the source
// address is empty or NoHTTP is set. NoMail drops the mailbox row in the same way.
TEST_F(ChecklistOps, RowsForWhatThePlanNamesAndNoPageWithoutASourceAddress) {
  struct Case {
    std::string sourceIP;
    MigrateChecklistParams p;
    std::vector<std::string> rows;
  } cases[] = {
      {"", {.Resolver = "127.0.0.1"}, {"files /etc/a FAIL", "mailbox x@web1.test FAIL"}},
      {"192.0.2.1", {.Resolver = "127.0.0.1", .NoHTTP = true}, {"files /etc/a FAIL", "mailbox x@web1.test FAIL"}},
      {"", {.Resolver = "127.0.0.1", .NoMail = true}, {"files /etc/a FAIL"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.sourceIP + (c.p.NoMail ? " no mail" : ""));
    change([&](LiveMigration& s) { s.Plan->SourceIP = c.sourceIP; });
    c.p.ID = id;
    // The cases share one migration, so steps pile up from case to case. Only the difference of
    // one step tells what this run added.
    const size_t steps = record().Steps.size();
    auto v = migrateChecklist(&ctx, c.p);
    ASSERT_TRUE(v) << v.error().Message();
    // Exact equality also shows that a run replaces the earlier rows: the third case ends with one
    // row although the second had left two.
    EXPECT_EQ(rows(), c.rows);
    EXPECT_FALSE(v->Checklist->OK);
    EXPECT_FALSE(v->ReadyForCutover);
    EXPECT_EQ(v->Phase, "verify");
    ASSERT_EQ(record().Steps.size(), steps + 1);
    EXPECT_EQ(record().Steps.back().Service, "verify");
  }
}

// Three zones give three runs: the first covers the tree, the mailbox and zone ".", the other two
// one zone each. That makes 3 + 1 + 1 = 5 rows, in the order of the plan.
TEST_F(ChecklistOps, EveryFurtherZoneIsARunOfItsOwn) {
  // Zones whose names hold nothing to read fail at once, without a query.
  change([](LiveMigration& s) { s.Plan->Zones = {{.Zone = "."}, {.Zone = ".."}, {.Zone = "..."}}; });
  auto v = migrateChecklist(&ctx, {.ID = id, .Resolver = "127.0.0.1"});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(rows(), (std::vector<std::string>{"files /etc/a FAIL", "mailbox x@web1.test FAIL", "zone . FAIL",
                                              "zone .. FAIL", "zone ... FAIL"}));
  const LiveMigration m = record();
  ASSERT_EQ(m.Steps.size(), 3u);
  for (const LiveStep& s : m.Steps) EXPECT_EQ(s.Service, "verify");
  EXPECT_EQ(m.Steps[0].Counts.at("checks"), 3);  // only the first compares files and mail
  EXPECT_EQ(m.Steps[1].Counts.at("checks"), 1);
  EXPECT_EQ(m.Steps[2].Counts.at("checks"), 1);
}

// With no files, no pages, no zones and the mailboxes skipped there is nothing to check. The call
// fails, but the empty checklist is still saved and is not green, so it cannot lead to a
// confirmation.
TEST_F(ChecklistOps, NoCheckAtAllFailsAndLeavesAnEmptyChecklist) {
  change([](LiveMigration& s) {
    s.Plan->Files.clear();
    s.Plan->HTTP.clear();
  });
  auto v = migrateChecklist(&ctx, {.ID = id, .Resolver = "127.0.0.1", .NoMail = true});
  ASSERT_FALSE(v);
  EXPECT_EQ(failureCode(v.error()), "invalid_parameter");
  const LiveMigration m = record();
  ASSERT_TRUE(m.Checklist);
  EXPECT_TRUE(m.Checklist->Checks.empty());
  EXPECT_FALSE(m.Checklist->OK);
  EXPECT_EQ(m.Phase(), "verify");

  // Without an approval the checklist is refused with a code of its own, before the question of
  // what there is to check comes up.
  change([](LiveMigration& s) { s.Plan->ApprovedAt.clear(); });
  EXPECT_EQ(failureCode(migrateChecklist(&ctx, {.ID = id}).error()), "not_approved");
}

// The empty list is the case to watch: nothing failed in it, yet it must not be green. A WARN
// alone is enough to be green, and one FAIL outweighs an OK.
TEST(Checklist, GreenWithAtLeastOneCheckAndNoFailure) {
  struct Case {
    std::vector<std::string> statuses;
    bool green;
  } cases[] = {{{}, false}, {{"WARN"}, true}, {{"OK", "WARN"}, true}, {{"OK", "FAIL"}, false}};
  for (const Case& c : cases) {
    std::vector<LiveCheck> checks;
    for (const std::string& s : c.statuses) checks.push_back({.Resource = "http", .Name = "a.test", .Status = s});
    EXPECT_EQ(checklistGreen(checks), c.green) << c.statuses.size();
  }
}

// Finalise with its final pass replaced (no source answers here), and the
// certificate lines that need no certificate authority.
class FinaliseOps : public CutoverOps {
 protected:
  void SetUp() override {
    CutoverOps::SetUp();
    // finalPass() hands out a reference to a shared function object, so the original is kept here
    // and put back in TearDown.
    saved = finalPass();
    finalPass() = [this](const opreg::Ctx*, const MigrateSyncParams& p) -> base::Result<MigrateSyncResult> {
      // Records the parameters of each call, so tests can check which options finalise handed on
      // and that no pass ran when none should.
      passes.push_back(p);
      // A test makes the pass fail by setting passFails to a message; while it is empty the pass
      // succeeds.
      if (!passFails.empty()) return base::Fail(opreg::Fail("pass_failed", "", passFails));
      return MigrateSyncResult{.ID = p.ID, .Account = "web1", .Pass = p.Pass, .OK = true};
    };
  }
  // The replacement captures this fixture by pointer. If it stayed installed, a later call would
  // reach into an object that is gone.
  void TearDown() override { finalPass() = saved; }
  // A fatal assertion in a helper returns from the helper alone, so tests call this within
  // ASSERT_NO_FATAL_FAILURE to stop there as well.
  void confirm() { ASSERT_TRUE(migrateCutover(&ctx, {.ID = id, .Confirm = true})); }

  std::function<base::Result<MigrateSyncResult>(const opreg::Ctx*, const MigrateSyncParams&)> saved;
  std::vector<MigrateSyncParams> passes;
  std::string passFails;
};

TEST_F(FinaliseOps, NeedsTheConfirmationAndAGreenPass) {
  auto early = migrateFinalise(&ctx, {.ID = id});
  ASSERT_FALSE(early);
  EXPECT_EQ(failureCode(early.error()), "not_cut_over");
  EXPECT_EQ(early.error().Message(), "the cutover of " + id +
                                         " has not been confirmed. The final delta exists to catch what changed on "
                                         "the source *after* the switch; running it before is just another delta");
  // The refusal comes before the pass is started, not after a pass whose result is then thrown
  // away.
  EXPECT_TRUE(passes.empty());

  ASSERT_NO_FATAL_FAILURE(confirm());
  passFails = "one or more items of the final pass failed";
  auto failed = migrateFinalise(&ctx, {.ID = id, .Freeze = true, .Parallel = 2, .Timeout = 60});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failureCode(failed.error()), "pass_failed");
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(passes[0].Pass, "final");
  EXPECT_EQ(passes[0].Service, "all");
  EXPECT_TRUE(passes[0].Freeze);
  EXPECT_FALSE(passes[0].Delete);
  EXPECT_EQ(passes[0].Parallel, 2);
  EXPECT_EQ(passes[0].Timeout, 60);
  // A failed pass leaves FinalisedAt empty and the phase at "cutover", so finalise can be run
  // again.
  EXPECT_EQ(record().Cutover->FinalisedAt, "");
  EXPECT_EQ(record().Phase(), "cutover");
}

// NoCert means "not now" and not "none": certificate lines from an earlier run must survive, while
// the rest of finalise is completed.
TEST_F(FinaliseOps, WithoutCertificatesTheEarlierLinesStay) {
  ASSERT_NO_FATAL_FAILURE(confirm());
  const std::vector<LiveCheck> earlier = {{.Resource = "certificate", .Name = "a.test", .Status = "OK"}};
  change([&](LiveMigration& s) { s.Cutover->Certificates = earlier; });
  auto done = migrateFinalise(&ctx, {.ID = id, .Delete = true, .NoCert = true});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(passes.at(0).Delete);
  EXPECT_EQ(done->Wizard.Phase, "done");
  const LiveMigration m = record();
  EXPECT_FALSE(m.Cutover->FinalisedAt.empty());
  // The stored advice must equal what decommissionAdvice gives for the saved record and its plan.
  EXPECT_EQ(m.Cutover->Decommission, decommissionAdvice(m, &*m.Plan));
  EXPECT_FALSE(m.Cutover->Decommission.empty());
  ASSERT_EQ(m.Cutover->Certificates.size(), 1u);
  EXPECT_EQ(m.Cutover->Certificates[0].Name, "a.test");
  EXPECT_EQ(logged.back(), id + " is finished: the final delta is done and the old server can be decommissioned on "
                                "the schedule in the advice");
}

// Flattens each check into one string with its detail, so a whole list can be compared at once and
// a mismatch prints readably.
std::vector<std::string> lines(const std::vector<LiveCheck>& checks) {
  std::vector<std::string> out;
  for (const LiveCheck& c : checks) out.push_back(c.Resource + " " + c.Name + " " + c.Status + " " + c.Detail);
  return out;
}

// "Shop.Test" and the zone "shop.test" become one line after lower-casing, so four entries give
// three lines. "../web2" sorts first because '.' comes before the letters.
TEST_F(FinaliseOps, CertificateLinesForNamesThatAreNotTheAccounts) {
  ASSERT_TRUE((state::NodeState{.Hostname = "n1.example"}.Save()));
  ASSERT_TRUE((state::Domain{.Name = "theirs.test", .Account = "web2"}.Save()));
  change([](LiveMigration& s) {
    s.Plan->HTTP = {"Shop.Test", "theirs.test", "../web2"};
    s.Plan->Zones = {{.Zone = "shop.test"}};
  });
  ASSERT_NO_FATAL_FAILURE(confirm());
  auto done = migrateFinalise(&ctx, {.ID = id});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(lines(record().Cutover->Certificates),
            (std::vector<std::string>{
                "certificate ../web2 WARN not a domain on this node yet — add it here first, then issue",
                "certificate shop.test WARN not a domain on this node yet — add it here first, then issue",
                "certificate theirs.test WARN belongs to web2 on this node, not to web1"}));

  // The unclosed bracket makes the node record unreadable YAML. With no node record there is one
  // FAIL line for the account in place of a line per name.
  ASSERT_TRUE(base::WriteFileAtomic(paths::Etc() + "/node.yaml", "hostname: [unclosed\n", 0600));
  EXPECT_EQ(issueAfterCutover(&ctx, record(), false).size(), 1u);
  const LiveCheck fail = issueAfterCutover(&ctx, record(), false).at(0);
  EXPECT_EQ(fail.Resource, "certificate");
  EXPECT_EQ(fail.Name, "web1");
  EXPECT_EQ(fail.Status, "FAIL");
  EXPECT_FALSE(fail.Detail.empty());
  // The parse error must be cut to one line, since the detail is shown as part of a single row.
  EXPECT_EQ(fail.Detail.find('\n'), std::string::npos);
}

// Another holder keeps the node write lock past the waiting limit: each name gets a WARN with the
// command to retry, sorted although the plan lists b.test first.
TEST_F(FinaliseOps, ABusyNodeLeavesEveryNameForLater) {
  ASSERT_TRUE((state::NodeState{.Hostname = "n1.example"}.Save()));
  change([](LiveMigration& s) { s.Plan->HTTP = {"b.test", "a.test"}; });
  auto held = nodelock::AcquireWait(paths::Tasks(), base::Duration(0));  // another writer, for longer than the bound
  ASSERT_TRUE(held) << held.error().Message();
  (*held)->Describe({.Op = "site.add"});
  const base::Duration bound = certificateLockWait();
  // Shortens the wait to 300 milliseconds for this one call. The old bound is put back before the
  // first expectation, so it does not leak into other tests.
  certificateLockWait() = base::Duration(300 * base::Duration::Millisecond);
  const std::vector<LiveCheck> got = issueAfterCutover(&ctx, record(), false);
  certificateLockWait() = bound;
  EXPECT_EQ(lines(got),
            (std::vector<std::string>{"certificate a.test WARN not issued yet: the node is busy — retry once it is "
                                      "free (kelvctl ssl issue a.test)",
                                      "certificate b.test WARN not issued yet: the node is busy — retry once it is "
                                      "free (kelvctl ssl issue b.test)"}));
  ASSERT_FALSE(logged.empty());
  // The log line names the operation given to Describe above, so an operator sees what the
  // issuance is waiting for.
  EXPECT_TRUE(logged.back().starts_with("waiting for the node write lock to issue certificates: site.add"))
      << logged.back();
  (*held)->Release();
  // Free again: the lock is taken and given back (the names are not domains here).
  EXPECT_EQ(issueAfterCutover(&ctx, record(), false).at(0).Detail,
            "not a domain on this node yet — add it here first, then issue");
  // No holder may be readable any more: the issuance must give the lock back even when it issued
  // nothing.
  EXPECT_FALSE(nodelock::Read(paths::Tasks()));
}

}  // namespace
}  // namespace kelvra::livemig
