// The wizard in a temporary node root: the phase and readiness rules, the
// advice, the view and its text, the plan selection, the guards of plan and
// approval, a discovery killed part-way, and two operations on one
// migration at once.
#include "livemig/wizard.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "livemig/discover_ops.hpp"
#include "livemig/plan.hpp"
#include "livemig/record_testing.hpp"
#include "livemig/vault.hpp"
#include "livemig/wizard_testing.hpp"
#include "state/domain.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::livemig {
namespace {

LiveMigration withPhase(const std::string& phase) {
  LiveMigration m{.ID = "lm-1-abcdef", .Account = "web1"};
  if (phase == "connect") return m;
  m.Discovery = LiveDiscovery{.Method = "ssh"};
  if (phase == "discover") return m;
  m.Plan = LivePlan{.Zones = {{.Zone = "a.test"}}};
  m.DryRun = LiveDryRun{};
  if (phase == "plan") return m;
  m.Plan->ApprovedAt = "2026-12-14T03:45:01Z";
  if (phase == "sync") return m;
  m.Checklist = LiveChecklist{};
  if (phase == "verify") return m;
  m.Checklist->OK = true;
  if (phase == "ready") return m;
  m.Cutover = LiveCutover{.ConfirmedAt = "2026-12-15T03:45:01Z"};
  if (phase == "cutover") return m;
  m.Cutover->FinalisedAt = "2026-12-16T03:45:01Z";
  return m;
}

TEST(WizardRules, PhaseReadinessAndAdvice) {
  struct Case {
    std::string phase;
    bool ready;
    std::string next;
  } cases[] = {
      {"connect", false, "migrate discover"},
      {"discover", false, "migrate plan"},
      {"plan", false, "migrate approve"},
      {"sync", false, "migrate sync --pass initial"},
      {"verify", false, "migrate sync --pass delta, then migrate checklist"},
      {"ready", true, "switch the DNS, then migrate cutover --confirm"},
      {"cutover", true, "migrate finalise"},
      {"done", true, ""},
  };
  for (const Case& c : cases) {
    LiveMigration m = withPhase(c.phase);
    EXPECT_EQ(m.Phase(), c.phase);
    EXPECT_EQ(m.ReadyForCutover(), c.ready) << c.phase;
    WizardAdvice a = wizardNext(m, true);
    EXPECT_EQ(a.Next, c.next) << c.phase;
    EXPECT_TRUE(a.Blocked.empty()) << c.phase;
    // Wiped credentials come first in every phase.
    a = wizardNext(m, false);
    ASSERT_FALSE(a.Blocked.empty());
    EXPECT_EQ(a.Blocked[0], "the source credentials have been wiped; add them again to run another pass");
  }
  // A withdrawn approval after a green checklist: "ready", but not ready.
  LiveMigration m = withPhase("ready");
  m.Plan->ApprovedAt.clear();
  EXPECT_EQ(m.Phase(), "ready");
  EXPECT_FALSE(m.ReadyForCutover());
}

TEST(WizardRules, SyncAdviceCountsDataStepsOnly) {
  LiveMigration m = withPhase("sync");
  m.StartStep("dns", "a.test", "initial", "dns").Finish("done", "");
  m.StartStep("discover", "discover", "probe", "discover");
  EXPECT_EQ(wizardNext(m, true).Next, "migrate sync --pass initial");
  for (const char* service : {"files", "db", "mail"}) {
    LiveMigration one = m;
    one.StartStep(service, "x", "initial", "").Finish("failed", "no");
    EXPECT_EQ(wizardNext(one, true).Next, "migrate checklist") << service;
  }
}

TEST(WizardRules, BlockersOfPlanAndVerify) {
  LiveMigration m = withPhase("plan");
  m.DryRun->Items = {{.Service = "db", .Name = "old_wp", .Status = "FAIL", .Detail = "missing"},
                     {.Service = "files", .Name = "/a", .Status = "WARN", .Detail = "w"},
                     {.Service = "dns", .Name = "a.test", .Status = "FAIL", .Detail = "refused"}};
  WizardAdvice a = wizardNext(m, false);
  EXPECT_EQ(a.Blocked.size(), 3u);
  EXPECT_EQ(a.Blocked[1], "db old_wp: missing");
  EXPECT_EQ(a.Blocked[2], "dns a.test: refused");
  EXPECT_EQ(a.Next, "migrate approve");

  m = withPhase("verify");
  m.Checklist->Checks = {{.Resource = "http", .Name = "a.test", .Status = "OK"},
                         {.Resource = "database", .Name = "x → y", .Status = "FAIL", .Detail = "rows differ"}};
  EXPECT_EQ(wizardNext(m, true).Blocked, (std::vector<std::string>{"database x → y: rows differ"}));
}

TEST(WrapAt, Table) {
  const std::string a37(37, 'a'), b38(38, 'b'), b39(39, 'b'), long80(80, 'x'), w10(10, 'w'), w70(70, 'v');
  struct Case {
    std::string text, indent, want;
  } cases[] = {
      {"", "  ", ""},
      {"a \t\n b  c", "  ", "a b c"},
      {a37 + " " + b38, "  ", a37 + " " + b38},  // exactly 76
      {a37 + " " + b39, "  ", a37 + "\n  " + b39},
      {"short " + long80 + " y", "  ", "short\n  " + long80 + "\n  y"},  // a long word alone, uncut
      {long80 + " y", "    ", long80 + "\n    y"},
      // The indent counts on continuation lines.
      {w10 + " " + w70 + " ccc", "  ", w10 + "\n  " + w70 + " ccc"},
      {w10 + " " + w70 + " ccc", "    ", w10 + "\n    " + w70 + "\n    ccc"},
  };
  for (const Case& c : cases) EXPECT_EQ(wrapAt(c.text, 76, c.indent), c.want) << c.text;
}

TEST(WizardText, ColumnsNamesAndAdvice) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  LiveMigration m = withPhase("sync");
  m.Host = "old.example.net";
  m.Discovery = LiveDiscovery{.Method = "ssh", .Sites = {{}, {}}, .Databases = {{}}, .Zones = {"a.test"}};
  m.Plan->ApprovedBy = "root";
  const std::string n40(40, 'n'), n41(41, 'm');
  m.DryRun = LiveDryRun{.Items = {{.Service = "files", .Name = n40, .Status = "OK", .Detail = "3 file(s)"},
                                  {.Service = "db", .Name = n41, .Status = "WARN", .Detail = "myisam"},
                                  {.Service = "mail", .Name = "ü@a.test", .Status = "OK", .Detail = "d"}},
                        .Totals = {{"rows", 5}, {"files", 3}},
                        .Warnings = {"two warnings"},
                        .Unsupported = {"cron"}};
  MigrateWizardView v = wizardView(m);
  v.HasCredentials = true;
  v.Blocked.clear();
  const std::string text = v.Text();
  EXPECT_EQ(text, "[kelvra] live migration lm-1-abcdef → web1 (sync)\n"
                  "  source:      old.example.net\n"
                  "  discovery:   ssh, unknown layout — 2 site(s), 1 database(s), 0 mailbox(es), 1 zone(s)\n"
                  "  plan:        1 item(s), approved 2026-12-14 03:45 by root\n"
                  "\n  WHAT   NAME                                     STATUS DETAIL\n"
                  "  files  " + n40 + " OK     3 file(s)\n"
                  "  db     " + std::string(39, 'm') + "… WARN   myisam\n"
                  "  mail   ü@a.test                                 OK     d\n"
                  "  totals: files 3, rows 5\n"
                  "  WARNING: two warnings\n"
                  "  NOT MIGRATED: cron\n"
                  "  next:        migrate sync --pass initial\n");

  LiveMigration ready = withPhase("ready");
  ready.Cutover = LiveCutover{.TTLAdvice = ttlAdviceFor(nullptr)};
  ready.Checklist->Checks = {{.Resource = "http", .Name = "a.test", .Status = "OK", .Detail = "same"}};
  const std::string r = wizardView(ready).Text();
  EXPECT_NE(r.find("\n  RESOURCE   NAME                                     STATUS DETAIL\n"
                   "  http       a.test                                   OK     same\n"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("\n  READY FOR CUTOVER — every check is green.\n  At least 4 hours before the cutover, lower the "
                   "TTL on the domains of this\n  account at the current provider to 300 seconds"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("  Switch the NS or A records at the current provider, then run `kelvctl migrate cutover "
                   "lm-1-abcdef --confirm`.\n"),
            std::string::npos);

  LiveMigration done = withPhase("done");
  done.Cutover->Decommission = decommissionAdvice(done, nullptr);
  const std::string d = wizardView(done).Text();
  EXPECT_NE(d.find("\n  The migration is finished.\n  · Leave the old server running and serving for at least 14 "
                   "days. Until every\n    resolver has forgotten"),
            std::string::npos)
      << d;
  EXPECT_EQ(d.find("next:"), std::string::npos);
  EXPECT_EQ(d.find("READY"), std::string::npos);
}

class WizardOps : public SealedMigration {
 protected:
  void TearDown() override { wizardClock() = nullptr; }
  // A discovery whose one mailbox has no source login here: its dry run
  // fails at once without reaching anything.
  void discovered() {
    change([](LiveMigration& m) {
      m.Discovery = LiveDiscovery{.Method = "degraded", .Mailboxes = {{.Address = "a@old.test", .Dest = "nobody@web1.test"}}};
    });
  }
};

TEST_F(WizardOps, PlanSelection) {
  const state::Account web1{.Username = "web1"};
  LivePlan proposal{.Files = {{.Source = "/old/b", .Dest = "migrated/b", .Compress = true, .Exclude = {"keep"}}},
                    .DBs = {{.Source = "old_wp", .Dest = "web1_wp"}},
                    .Zones = {{.Zone = "a.test", .Apply = true}},
                    .HTTP = {"a.test"},
                    .SourceIP = "192.0.2.1",
                    .Parallel = 3};
  // Pairs without a usable ":" keep the proposal.
  LivePlan p = proposal;
  ASSERT_FALSE(applyPlanSelection(web1, p, {.Files = ":x, y:, nocolon", .DBs = ",", .Parallel = -1}));
  EXPECT_EQ(base::ToJSON(p), base::ToJSON(proposal));

  p = proposal;
  ASSERT_FALSE(applyPlanSelection(
      web1, p,
      {.Files = "/old/z : new/z, /old/b:dest/b, /old/b:dest/b2", .DBs = "z:web1_z,a:web1_a", .Mail = "m@a.test, ,n@a.test",
       .HTTP = "x.test", .SourceIP = "203.0.113.9", .SourcePort = 8080, .Parallel = 5, .BWLimit = "2000"}));
  ASSERT_EQ(p.Files.size(), 2u);
  EXPECT_EQ(p.Files[0].Source, "/old/b");  // sorted by source
  EXPECT_EQ(p.Files[0].Dest, "dest/b2");   // the later pair wins
  EXPECT_EQ(p.Files[0].Exclude, (std::vector<std::string>{"keep"}));
  EXPECT_TRUE(p.Files[0].Compress);
  EXPECT_EQ(p.Files[1].Source, "/old/z");
  EXPECT_EQ(p.Files[1].Dest, "new/z");
  EXPECT_FALSE(p.Files[1].Compress);
  EXPECT_EQ(p.Files[1].Exclude, defaultPlanExcludes());
  ASSERT_EQ(p.DBs.size(), 2u);
  EXPECT_EQ(p.DBs[0].Source, "a");
  EXPECT_EQ(p.Mail.size(), 2u);
  EXPECT_EQ(p.HTTP, (std::vector<std::string>{"x.test"}));
  EXPECT_EQ(p.SourceIP, "203.0.113.9");
  EXPECT_EQ(p.SourcePort, 8080);
  EXPECT_EQ(p.Parallel, 5);
  EXPECT_EQ(p.BWLimit, "2000");
  EXPECT_EQ(p.Zones.size(), 1u);

  // Zones, with and without a nameserver.
  p = proposal;
  ASSERT_FALSE(applyPlanSelection(web1, p, {.Zones = "b.test@ns1.old.test, @c.test, d.test@, e@f.test@ns2.test, g.test"}));
  struct Zone {
    std::string zone, server;
  } want[] = {{"b.test", "ns1.old.test"}, {"@c.test", ""}, {"d.test@", ""}, {"e@f.test", "ns2.test"}, {"g.test", ""}};
  ASSERT_EQ(p.Zones.size(), std::size(want));
  for (size_t i = 0; i < p.Zones.size(); i++) {
    EXPECT_EQ(p.Zones[i].Zone, want[i].zone);
    EXPECT_EQ(p.Zones[i].Server, want[i].server);
    EXPECT_TRUE(p.Zones[i].Apply);
  }

  // Another account's zone is no part of web1's plan, named by the operator
  // or proposed from a discovery.
  state::Domain bobs;
  bobs.Name = "bob.test";
  bobs.Account = "bob";
  ASSERT_TRUE(bobs.Save());
  p = proposal;
  base::Error foreign = applyPlanSelection(web1, p, {.Zones = "a.test, www.bob.test@ns1.old.test"});
  EXPECT_EQ(failureCode(foreign), "conflict");
  EXPECT_EQ(foreign.Message(), "www.bob.test belongs to bob, not to web1");
  LiveDiscovery found;
  found.Zones = {"a.test", "bob.test"};
  const LivePlan proposed = proposePlan(web1, &found, nullptr);
  ASSERT_EQ(proposed.Zones.size(), 1u);
  EXPECT_EQ(proposed.Zones[0].Zone, "a.test");

  // A destination outside the home fails the selection.
  for (const char* bad : {"/old/b:/home/web2/x", "/old/b:../web2/x", "/old/b:/etc"}) {
    p = proposal;
    base::Error e = applyPlanSelection(web1, p, {.Files = bad});
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(failureCode(e), "invalid_parameter") << bad;
  }
}

TEST_F(WizardOps, PlanStoresNothingOnAFailedSelectionOrAnEmptyPlan) {
  auto none = migratePlan(&ctx, {.ID = id});
  ASSERT_FALSE(none);
  EXPECT_EQ(failureCode(none.error()), "no_discovery");
  EXPECT_EQ(none.error().Message(),
            "nothing has been read from the source yet — run `kelvctl migrate discover " + id + "` first");

  change([](LiveMigration& m) {
    m.Discovery = LiveDiscovery{.Method = "degraded"};
    m.Plan = LivePlan{.Zones = {{.Zone = "old.test"}}, .ApprovedAt = "2026-12-14T03:45:01Z"};
    m.DryRun = LiveDryRun{};
  });
  const std::string before = kelvra::testing::MustRead(LiveMigrationDir(id) + "/run.json");
  auto empty = migratePlan(&ctx, {.ID = id});
  ASSERT_FALSE(empty);
  EXPECT_EQ(failureCode(empty.error()), "empty_plan");
  auto outside = migratePlan(&ctx, {.ID = id, .Files = "/x:/home/web2/x"});
  ASSERT_FALSE(outside);
  EXPECT_EQ(failureCode(outside.error()), "invalid_parameter");
  EXPECT_EQ(kelvra::testing::MustRead(LiveMigrationDir(id) + "/run.json"), before);

  // Without a dry run: the plan is stored, the report and the approval go,
  // and the phase falls back to discover; approval then refuses.
  auto stored = migratePlan(&ctx, {.ID = id, .Zones = "new.test", .NoDryRun = true});
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->Phase, "discover");
  EXPECT_FALSE(stored->DryRun);
  EXPECT_EQ(stored->Plan->ApprovedAt, "");
  EXPECT_TRUE(stored->Steps.empty());
  auto approve = migrateApprove(&ctx, {.ID = id});
  ASSERT_FALSE(approve);
  EXPECT_EQ(failureCode(approve.error()), "no_dry_run");
  EXPECT_EQ(approve.error().Message(),
            "there is no dry-run report to approve. Run `kelvctl migrate plan " + id +
                "` first — approving a plan nobody has seen the consequences of is the one thing this step exists to "
                "prevent");
}

TEST_F(WizardOps, ApproveAndWithdraw) {
  auto noPlan = migrateApprove(&ctx, {.ID = id, .Withdraw = true});
  ASSERT_FALSE(noPlan);
  EXPECT_EQ(failureCode(noPlan.error()), "no_plan");

  change([](LiveMigration& m) {
    m.Plan = LivePlan{.Zones = {{.Zone = "a.test"}}, .HTTP = {"a.test"}};
    m.DryRun = LiveDryRun{.Items = {{.Service = "db", .Name = "x", .Status = "FAIL", .Detail = "missing"},
                                    {.Service = "dns", .Name = "a.test", .Status = "OK"},
                                    {.Service = "mail", .Name = "m@a.test", .Status = "FAIL", .Detail = "no login"}}};
  });
  // Withdrawing an approval never given succeeds.
  auto withdrawn = migrateApprove(&ctx, {.ID = id, .Withdraw = true});
  ASSERT_TRUE(withdrawn) << withdrawn.error().Message();
  EXPECT_EQ(logged.back(), "the approval of " + id + " has been withdrawn; no further pass will run");

  auto blocked = migrateApprove(&ctx, {.ID = id});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(failureCode(blocked.error()), "dry_run_failed");
  EXPECT_EQ(blocked.error().Message(),
            "2 item(s) in the report cannot move yet, so approving it would approve a migration that is going to "
            "fail:\n  db x: missing\n  mail m@a.test: no login");

  change([](LiveMigration& m) {
    m.DryRun->Items.erase(m.DryRun->Items.begin());
    m.DryRun->Items.pop_back();
    m.Cutover = LiveCutover{.ReadyAt = "2026-12-14T03:45:01Z"};
  });
  auto approved = migrateApprove(&ctx, {.ID = id});
  ASSERT_TRUE(approved) << approved.error().Message();
  EXPECT_EQ(approved->Phase, "sync");
  EXPECT_EQ(approved->Plan->ApprovedBy, "tester");
  EXPECT_FALSE(approved->Plan->ApprovedAt.empty());
  EXPECT_EQ(approved->Cutover->ReadyAt, "");
  EXPECT_EQ(approved->Cutover->TTLAdvice, ttlAdviceFor(&*approved->Plan));
  EXPECT_EQ(approved->Next, "migrate sync --pass initial");
  EXPECT_EQ(logged.back(), "the plan for " + id + " was approved by tester: 1 item(s) may now move");
  EXPECT_EQ(record().Plan->ApprovedBy, "tester");

  ASSERT_TRUE(migrateApprove(&ctx, {.ID = id, .Withdraw = true}));
  EXPECT_EQ(record().Phase(), "plan");
  EXPECT_EQ(record().Plan->ApprovedAt, "");
}

TEST_F(WizardOps, StatusWithoutAccountOrCredentials) {
  ASSERT_TRUE(wipeCredentials(id));
  std::filesystem::remove(root.path() + "/etc/kelvra/accounts/web1.yaml");
  ASSERT_FALSE(state::LoadAccount("web1"));
  auto v = migrateStatus(&ctx, {.ID = id});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_FALSE(v->HasCredentials);
  EXPECT_EQ(v->Phase, "connect");
  EXPECT_EQ(v->Blocked,
            (std::vector<std::string>{"the source credentials have been wiped; add them again to run another pass"}));
  EXPECT_EQ(v->Next, "migrate discover");
  const std::string json = base::ToJSON(*v);
  EXPECT_NE(json.find(R"("has_credentials":false)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("ready_for_cutover":false)"), std::string::npos);
  EXPECT_EQ(json.find("discovery"), std::string::npos);
  auto gone = migrateStatus(&ctx, {.ID = "lm-1-000000"});
  ASSERT_FALSE(gone);
}

// A discovery killed while it reads the source leaves its step running;
// six hours later status marks it resumable, approval leaves it alone and
// an operation with the shared loading warns about it.
TEST_F(WizardOps, InterruptedDiscovery) {
  kelvra::testing::TempDir bin;
  for (const std::string tool : {"ssh", "sshpass"}) {
    kelvra::testing::WriteFile(bin.path() + "/" + tool, "#!/bin/sh\nexec sleep 60\n");
    ::chmod((bin.path() + "/" + tool).c_str(), 0755);
  }
  const std::string path = std::getenv("PATH");
  creds.SSH = liveSSHCredential{.Host = "old.test", .User = "old"};
  ASSERT_TRUE(sealCredentials(id, creds));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    ::setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
    (void)migrateDiscover(nullptr, {.ID = id});
    ::_exit(0);
  }
  bool running = false;
  for (int i = 0; i < 200 && !running; i++) {
    auto m = LoadLiveMigration(id);
    running = m && !m->Steps.empty() && m->Steps.back().State == "running" &&
              ::access((LiveMigrationDir(id) + "/id_ed25519.pub").c_str(), F_OK) == 0;
    if (!running) ::usleep(50000);
  }
  ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(running) << "the discovery step never started";

  const base::Time later = base::Time::Now().Add(base::Duration(6 * base::Duration::Hour + base::Duration::Second));
  wizardClock() = [later] { return later; };
  change([](LiveMigration& m) {
    m.Plan = LivePlan{.Zones = {{.Zone = "a.test"}}};
    m.DryRun = LiveDryRun{};
  });
  ASSERT_TRUE(migrateApprove(&ctx, {.ID = id}));
  EXPECT_EQ(record().Steps.back().State, "running");

  auto v = migrateStatus(&ctx, {.ID = id});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Steps.back().State, "partial");
  EXPECT_TRUE(v->Steps.back().Reason.starts_with("interrupted — no progress since ")) << v->Steps.back().Reason;
  EXPECT_EQ(record().Steps.back().State, "partial");
  EXPECT_TRUE(warned.empty());

  LiveMigration m = record();
  ASSERT_TRUE(startLiveStep(m, "plan", "dry run", "probe", "dry-run"));
  auto plan = migratePlan(&ctx, {.ID = id, .NoDryRun = true});
  ASSERT_FALSE(plan);
  EXPECT_EQ(failureCode(plan.error()), "no_discovery");
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "1 step(s) were left running by an interruption and have been marked resumable"}));
  EXPECT_EQ(record().Steps.back().State, "partial");
}

// A plan and the withdrawal of an approval on one migration at once: each
// keeps the other's change.
TEST_F(WizardOps, PlanAndWithdrawAtOnce) {
  discovered();
  for (int round = 0; round < 12; round++) {
    change([](LiveMigration& m) {
      m.Plan = LivePlan{.Zones = {{.Zone = "old.test"}}, .ApprovedAt = "2026-12-14T03:45:01Z", .ApprovedBy = "x"};
      m.DryRun = LiveDryRun{};
    });
    const size_t steps = record().Steps.size();
    base::Result<MigrateWizardView> planned = base::Fail(base::New("not run")),
                                    withdrawn = base::Fail(base::New("not run"));
    std::thread a([&] { planned = migratePlan(nullptr, {.ID = id}); });
    std::thread b([&] { withdrawn = migrateApprove(nullptr, {.ID = id, .Withdraw = true}); });
    a.join();
    b.join();
    ASSERT_TRUE(planned) << planned.error().Message();
    ASSERT_TRUE(withdrawn) << withdrawn.error().Message();
    LiveMigration m = record();
    ASSERT_TRUE(m.Plan);
    ASSERT_EQ(m.Plan->Mail.size(), 1u) << "round " << round;
    EXPECT_EQ(m.Plan->ApprovedAt, "");
    ASSERT_TRUE(m.DryRun) << "round " << round;
    ASSERT_EQ(m.DryRun->Items.size(), 1u);
    EXPECT_EQ(m.DryRun->Items[0].Status, "FAIL");
    ASSERT_EQ(m.Steps.size(), steps + 1);
    EXPECT_EQ(m.Steps.back().State, "failed");
    EXPECT_EQ(m.Steps.back().Reason, "1 item(s) cannot move yet");
  }
}

}  // namespace
}  // namespace kelvra::livemig
