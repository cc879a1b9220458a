#include "lifecycle/maintenance_mode.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "advisor/doctor.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "lifecycle/node_hooks.hpp"
#include "opreg/failure.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::lifecycle {
namespace {

using kelvra::testing::failureOrPlain;

// Ages are cut down to the unit, not rounded: 3599 s is 59m although one second short of an hour.
// From 3600 s on, minutes take two digits (11100 s = 3 h + 300 s = 3h05m), and hours keep counting
// past a day (90000 s = 25h00m). A negative age reads like zero.
TEST(MaintenanceAge, Steps) {
  struct {
    int64_t seconds;
    const char* want;
  } cases[] = {{-5, "just now"}, {0, "just now"}, {45, "45s"}, {59, "59s"}, {60, "1m"},
               {720, "12m"},     {3599, "59m"},  {3600, "1h00m"}, {11100, "3h05m"}, {90000, "25h00m"}};
  for (auto& c : cases) EXPECT_EQ(maintenanceAge(c.seconds), c.want) << c.seconds;
}

TEST(MaintenanceModeView, FromTheRecord) {
  auto now = base::ParseRFC3339("2026-03-04T10:00:00Z");
  ASSERT_TRUE(now);
  // From 08:54:59.5 to 10:00:00 is 3900.5 s, which becomes 3900 and then 1h05m. The text shows the
  // start exactly as recorded, fraction included.
  auto v = maintenanceModeView("2026-03-04T08:54:59.5Z", "disk swap", "alice", *now);
  EXPECT_TRUE(v.On);
  EXPECT_EQ(v.Seconds, 3900);  // truncated
  EXPECT_TRUE(v.Warnings.empty());
  EXPECT_EQ(v.Text(), "maintenance mode   on since 2026-03-04T08:54:59.5Z (1h05m)\n"
                      "reason             disk swap\n"
                      "declared by        alice");
  // The offset counts: 11:00 at +01:00 is 10:00 UTC, the same instant as now.
  EXPECT_EQ(maintenanceModeView("2026-03-04T11:00:00+01:00", "", "", *now).Seconds, 0);
  // A start ahead of this clock stays negative in Seconds; the age text is what turns it into
  // "just now".
  EXPECT_EQ(maintenanceModeView("2026-03-04T10:00:45Z", "", "", *now).Seconds, -45);

  // A start that cannot be parsed still means on. Only the age is lost: Seconds stays 0 and a
  // warning quotes the recorded text.
  v = maintenanceModeView("last tuesday", "r", "", *now);
  EXPECT_TRUE(v.On);
  EXPECT_EQ(v.Seconds, 0);
  EXPECT_EQ(v.Text(), "maintenance mode   on since last tuesday (just now)\n"
                      "reason             r\n"
                      "warning: the recorded start time is not a timestamp this node can read: last tuesday");

  // A blank start means off, even with a reason and a name left in the record, and neither of them
  // is shown.
  v = maintenanceModeView("  ", "left over", "bob", *now);
  EXPECT_FALSE(v.On);
  EXPECT_EQ(v.Text(), "maintenance mode   off");
  EXPECT_EQ(base::ToJSON(maintenanceModeView("", "", "", *now)), R"({"on":false})");

  // Verified without VerifyOK gives the "not ok" line. The failing checks share one line, while
  // each warning gets its own.
  v = MaintenanceModeView{.PrepareNote = "skipped (--skip-prepare)", .Verified = true, .VerifyNote = "doctor is clean",
                          .Failed = {"disk", "nginx.service"}, .Warnings = {"one", "two"}};
  EXPECT_EQ(v.Text(), "maintenance mode   off\n"
                      "snapshot           skipped (--skip-prepare)\n"
                      "checks afterwards  not ok — doctor is clean\n"
                      "failing checks     disk nginx.service\n"
                      "warning: one\n"
                      "warning: two");
  // With the lists and the snapshot note emptied, their lines disappear instead of staying as bare
  // labels.
  v.VerifyOK = true, v.Failed.clear(), v.Warnings.clear(), v.PrepareNote.clear();
  EXPECT_EQ(v.Text(), "maintenance mode   off\nchecks afterwards  ok — doctor is clean");
}

TEST(DeclaredBy, GivenThenSudoThenRoot) {
  // A test run started through sudo would inherit this variable and change the fallback name.
  unsetenv("SUDO_USER");
  EXPECT_EQ(declaredBy("  carol "), "carol");
  EXPECT_EQ(declaredBy(" "), "root (on the machine)");
  setenv("SUDO_USER", " dave ", 1);
  EXPECT_EQ(declaredBy(""), "dave (on the machine)");
  EXPECT_EQ(declaredBy("erin"), "erin");
  // A blank SUDO_USER counts as unset, so the name falls through to root.
  setenv("SUDO_USER", "  ", 1);
  EXPECT_EQ(declaredBy(""), "root (on the machine)");
  unsetenv("SUDO_USER");
}

// The node's backup and units as fakes: the gate passes when `backupRole`
// is set, the run fails when `runFails` is set; systemctl knows only
// kelvra-agent.service, active unless "agent-down" exists.
class MaintenanceModeSet : public ::testing::Test {
 protected:
  // Static so that the hook lambdas, which capture nothing, can read them. They keep their values
  // between tests, hence the reset in SetUp.
  static inline bool backupRole = false, runFails = false;

  void SetUp() override {
    // ASnapshotFirst sets this variable and leaves it set; the tests that expect root as the
    // declarer need it gone.
    unsetenv("SUDO_USER");
    backupRole = runFails = false;
    ASSERT_TRUE(state::NodeState{.Hostname = "web1.example.net"}.Save());
    ctx.Log = [this](const std::string& l) { logs += l + "\n"; };
    // Warnings share one string with plain log lines, so the "W " prefix is what lets a test tell
    // the two apart and still check their order.
    ctx.Warn = [this](const std::string& l) { logs += "W " + l + "\n"; };
    // Copied before the first slot is replaced, since TearDown writes these copies back.
    saved = nodeHooks();
    savedDoctor = advisor::doctorHooks();
    // The doctor's rows are the test's own: no rows of this machine.
    advisor::doctorHooks() = advisor::DoctorHooks{};
    advisor::doctorHooks().host = nullptr;
    // The failure's message ends up in parentheses in the view's PrepareNote, so tests compare
    // against this wording.
    nodeHooks().requireBackup = []() -> base::Result<state::NodeState> {
      if (!backupRole) return base::Fail(opreg::Fail("role_required", "", "no backup role"));
      return state::LoadNode();
    };
    // Two warnings, so that a test can see how the operation joins them.
    nodeHooks().runNodeBackup = [](opreg::Ctx&, const state::NodeState&) -> base::Result<NodeSnapshot> {
      if (runFails) return base::Fail(base::New("restic: repository is locked"));
      return NodeSnapshot{.SnapshotID = "4f2a9c1e", .Warnings = {"dump of shop failed", "dump of blog failed"}};
    };
    // The script matches on the first two arguments alone. For "is-active --quiet" the unit name
    // is the third and is not looked at, so agent-down makes any unit asked about exit with 3,
    // systemctl's code for a unit that is not active.
    bin.Add("systemctl", "case \"$1 $2\" in\n"
                         "  'cat kelvra-agent.service') exit 0 ;;\n"
                         "  'is-active --quiet') [ -e \"$(dirname \"$0\")/agent-down\" ] && exit 3; exit 0 ;;\n"
                         "  'show kelvra-agent.service') echo 2; exit 0 ;;\n"
                         "esac\nexit 1");
    bin.Units("kelvra-agent.service");
  }
  void TearDown() override {
    nodeHooks() = saved;
    advisor::doctorHooks() = savedDoctor;
  }
  // Loads the record from disk again, so a test sees what was saved and not what the operation
  // returned. It needs the node state that SetUp saved.
  state::MaintenanceMode stored() { return state::LoadNode()->MaintenanceMode; }
  base::Result<MaintenanceModeView> set(NodeMaintenanceModeSetParams p) { return nodeMaintenanceModeSet(ctx, p); }

  testing::ScopedRoot root;
  sys::StandIns bin;
  NodeHooks saved;
  advisor::DoctorHooks savedDoctor;
  opreg::Ctx ctx;
  std::string logs;
};

TEST_F(MaintenanceModeSet, OnWithoutABackupGoesOnWithAWarning) {
  auto v = set({.State = "on", .Reason = "  kernel upgrade  "});
  ASSERT_TRUE(v) << failureOrPlain(v.error());
  EXPECT_TRUE(v->On);
  EXPECT_FALSE(v->Prepared);
  EXPECT_EQ(v->PrepareNote, "no backup repository is configured on this machine (no backup role)");
  // A machine with no backup role is not refused: there is no snapshot to insist on, so the mode
  // goes on and the gap becomes a warning. Compare AFailedSnapshotRefusesUnlessForced.
  EXPECT_EQ(v->Warnings, std::vector<std::string>{"no snapshot was taken: " + v->PrepareNote});
  EXPECT_EQ(v->Reason, "kernel upgrade");
  EXPECT_EQ(v->By, "root (on the machine)");
  state::MaintenanceMode mm = stored();
  EXPECT_EQ(mm.Reason, "kernel upgrade");
  EXPECT_EQ(mm.By, "root (on the machine)");
  auto since = base::ParseRFC3339(mm.Since);
  ASSERT_TRUE(since) << mm.Since;
  EXPECT_TRUE(mm.Since.ends_with("Z"));
  // The start comes from the clock during the call, so the test allows a few seconds of
  // difference.
  EXPECT_LT(std::abs(base::Time::Now().Sub(*since).SecondsF()), 5);
  EXPECT_EQ(logs, "maintenance mode on since " + mm.Since + " — kernel upgrade\n"
                  "alarms about this machine are expected now; placement is paused by the panel\n");
  // A false Prepared is left out of the JSON altogether.
  EXPECT_EQ(base::ToJSON(*v).find("\"prepared\""), std::string::npos);

  // Again while on: the since stays, reason and by are replaced, no snapshot.
  backupRole = true;
  // The backup role is there by now, so a snapshot could be taken; the log lacking its line shows
  // that the step was passed over because the mode was already on.
  v = set({.State = "on", .Reason = "still at it", .By = "carol"});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Since, mm.Since);
  EXPECT_EQ(v->PrepareNote, "skipped — this machine was already in maintenance mode");
  EXPECT_TRUE(v->Warnings.empty());
  EXPECT_EQ(stored().Reason, "still at it");
  EXPECT_EQ(stored().By, "carol");
  EXPECT_EQ(logs.find("taking a node snapshot"), std::string::npos);
}

TEST_F(MaintenanceModeSet, ASnapshotFirst) {
  backupRole = true;
  setenv("SUDO_USER", "dave", 1);
  auto v = set({.State = "on", .Reason = "disk swap"});
  ASSERT_TRUE(v) << failureOrPlain(v.error());
  EXPECT_TRUE(v->Prepared);
  // Warnings from the snapshot run do not spoil it: it counts as prepared, and the note carries
  // the id and the warnings joined by "; ".
  EXPECT_EQ(v->PrepareNote, "taken (4f2a9c1e) with warnings: dump of shop failed; dump of blog failed");
  EXPECT_EQ(v->By, "dave (on the machine)");
  EXPECT_TRUE(logs.starts_with("taking a node snapshot before the work starts\n")) << logs;
}

TEST_F(MaintenanceModeSet, AFailedSnapshotRefusesUnlessForced) {
  backupRole = runFails = true;
  auto v = set({.State = "on", .Reason = "disk swap"});
  ASSERT_FALSE(v);
  EXPECT_EQ(failureOrPlain(v.error()),
            "precondition_failed/backup: the node snapshot failed (the node snapshot failed: restic: repository is "
            "locked), so maintenance mode is NOT on: going quiet without the snapshot is worse than staying noisy. "
            "Fix it, or pass --force to accept it");
  // The refusal comes before anything is stored, so the machine stays out of maintenance mode.
  EXPECT_FALSE(maintenanceOn(stored()));

  // Force accepts the same failure: the mode goes on, Prepared stays false and the cause moves
  // into the warnings.
  v = set({.State = "on", .Reason = "disk swap", .Force = true});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->On);
  EXPECT_FALSE(v->Prepared);
  EXPECT_EQ(v->Warnings,
            std::vector<std::string>{"no snapshot was taken: the node snapshot failed: restic: repository is locked"});

  // Without its slot the run is not there to take.
  set({.State = "off", .SkipVerify = true});
  // The mode had to be turned off first: while it is on, the snapshot step is skipped and the
  // empty slot would not be reached.
  nodeHooks().runNodeBackup = nullptr;
  v = set({.State = "on", .Reason = "disk swap"});
  ASSERT_FALSE(v);
  EXPECT_NE(failureOrPlain(v.error()).find("(the node snapshot failed: the node backup is not built yet)"),
            std::string::npos);
}

TEST_F(MaintenanceModeSet, SkipPrepareTakesNoSnapshot) {
  // With a role present and a run that fails, any attempt at a snapshot would refuse the call, so
  // success proves that none was made. A skip that was asked for brings no warning either.
  backupRole = runFails = true;
  auto v = set({.State = "on", .Reason = "disk swap", .SkipPrepare = true});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->PrepareNote, "skipped (--skip-prepare)");
  EXPECT_TRUE(v->Warnings.empty());
  EXPECT_EQ(logs.find("taking a node snapshot"), std::string::npos);
}

TEST_F(MaintenanceModeSet, Refusals) {
  // One character over the limit. The case with spaces around it is 203 long but is reported as
  // 201, so trimming comes before counting. That case also shows that the length is checked for
  // "off", where the reason is not stored.
  std::string long201(201, 'x');
  struct {
    NodeMaintenanceModeSetParams p;
    std::string want;
  } cases[] = {
      {{.State = "on", .Reason = "  "},
       "invalid_parameter/reason: say why this machine is being worked on; it is what the operator reading the audit "
       "row in a week has to go on"},
      {{.State = "on", .Reason = long201}, "invalid_parameter/reason: a reason is at most 200 characters; this one is 201"},
      {{.State = "off", .Reason = " " + long201 + " "},
       "invalid_parameter/reason: a reason is at most 200 characters; this one is 201"},
      {{.State = "On", .Reason = "r"}, "invalid_parameter/state: state is on or off, not \"On\""},
  };
  for (auto& c : cases) {
    auto v = set(c.p);
    ASSERT_FALSE(v) << c.want;
    EXPECT_EQ(failureOrPlain(v.error()), c.want);
  }
  EXPECT_FALSE(maintenanceOn(stored()));
  // Exactly 200 characters is still accepted.
  EXPECT_TRUE(set({.State = "on", .Reason = std::string(200, 'y'), .SkipPrepare = true}));
}

TEST_F(MaintenanceModeSet, OffClearsAndChecks) {
  ASSERT_TRUE(set({.State = "on", .Reason = "disk swap", .By = "carol", .SkipPrepare = true}));
  std::string since = stored().Since;
  logs.clear();
  auto v = set({.State = "off", .Reason = "ignored", .By = "ignored"});
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->On);
  EXPECT_TRUE(v->Verified);
  EXPECT_TRUE(v->VerifyOK);
  EXPECT_EQ(v->VerifyNote, "doctor is clean (0 checks); no site on this machine to probe");
  // Joined so that one comparison proves all three fields empty; the reason and name passed with
  // "off" were not kept.
  EXPECT_EQ(stored().Since + stored().Reason + stored().By, "");
  EXPECT_EQ(logs, "maintenance mode off (it was on since " + since + ")\n"
                  "after maintenance: doctor is clean (0 checks); no site on this machine to probe\n");

  // Already off: said so, and the checks still run; a failing doctor row
  // and a watched unit that is down make it not ok.
  advisor::doctorHooks().profile = [](const state::NodeState&) {
    return advisor::NodeCheck{.Name = "profile", .OK = false, .Detail = "drifted"};
  };
  testing::WriteFile(bin.dir() + "/agent-down", "");
  logs.clear();
  v = set({.State = "off"});
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->VerifyOK);
  // The unit follows the doctor's row in Failed, but the note counts the doctor's rows alone: two
  // names here, yet "1 failing check(s)".
  EXPECT_EQ(v->Failed, (std::vector<std::string>{"profile", "kelvra-agent.service"}));
  EXPECT_EQ(logs, "maintenance mode was already off\n"
                  "W after maintenance: doctor reports 1 failing check(s); no site on this machine to probe\n");

  // The failing row and the stopped unit are still in place; the bare JSON shows that skipping
  // leaves out the checks and their fields entirely.
  v = set({.State = "off", .SkipVerify = true});
  ASSERT_TRUE(v);
  EXPECT_EQ(base::ToJSON(*v), R"({"on":false})");
}

TEST_F(MaintenanceModeSet, ShowReadsTheRecord) {
  auto v = nodeMaintenanceModeShow(ctx, {});
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->On);
  auto node = state::LoadNode();
  // Written straight into the node state, since the set operation stamps a readable time itself.
  node->MaintenanceMode = {.Since = "soon", .Reason = "r", .By = "b"};
  ASSERT_TRUE(node->Save());
  v = nodeMaintenanceModeShow(ctx, {});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->On);
  EXPECT_EQ(v->Warnings.size(), 1u);
  // With no node state to read, show fails instead of claiming that the mode is off.
  std::remove(paths::At("/etc/kelvra/node.yaml").c_str());
  EXPECT_FALSE(nodeMaintenanceModeShow(ctx, {}));
}

}  // namespace
}  // namespace kelvra::lifecycle
