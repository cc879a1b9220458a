/*
 * Checks the parsing, selection, deferral, counting and rendering of service restarts without
 * restarting anything. Parsing and selection get fixed strings, and the rendering test builds its
 * views by hand. The calls that could reach systemctl use units that are never restarted or a dry
 * run, so they return before running it. The last test goes through the whole operation on the
 * path where needrestart is not found.
 */
#include "update/restart.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::update {
namespace {

using Names = std::vector<std::string>;

// The shape of needrestart 3.6's batch output on Debian 12.
constexpr const char* kBatch =
    "NEEDRESTART-VER: 3.6\n"
    "NEEDRESTART-KCUR: 6.1.0-17-amd64\n"
    "NEEDRESTART-KEXP: 6.1.0-18-amd64\n"
    "NEEDRESTART-KSTA: 3\n"
    "NEEDRESTART-SVC: nginx.service\n"
    "NEEDRESTART-SVC: apache2.service\n"
    "  NEEDRESTART-SVC:   nginx.service  \n"
    "NEEDRESTART-SVC:\n"
    "NEEDRESTART-SESS: web1 @ session #3\n"
    "NEEDRESTART-UCSTA: 1\n"
    "Scanning processes...\n";

// The sample holds an indented repeat of nginx.service, an empty service line, keys the parser
// does not know and a line without a colon. Two sorted services in the result show that each of
// these was handled.
TEST(Needrestart, BatchOutputAndKernelVerdict) {
  needrestartReport r = parseNeedrestart(kBatch);
  EXPECT_EQ(r.Version, "3.6");
  EXPECT_EQ(r.Services, (Names{"apache2.service", "nginx.service"}));
  EXPECT_EQ(r.KernelCurrent, "6.1.0-17-amd64");
  EXPECT_EQ(r.KernelExpected, "6.1.0-18-amd64");
  EXPECT_EQ(r.KernelStatus, 3);
  // Keys are case-sensitive, so a lower-case version line leaves Version empty, which
  // nodeRestartServices treats as an unknown format.
  EXPECT_EQ(parseNeedrestart("NEEDRESTART-SVC: a.service\nneedrestart-ver: 3.6\n").Version, "");

  // Each row gives one status line, the number it parses to and the verdict drawn from it. The "x"
  // row and the empty row both end at 0, the value that also means unknown.
  struct Case {
    const char* status;
    int64_t parsed;
    bool reboot;
    std::string reason;
  } cases[] = {
      {"NEEDRESTART-KSTA: 3\n", 3, true, "a newer kernel version is installed (B) while A is running"},
      {"NEEDRESTART-KSTA: 2\n", 2, true, "a newer kernel ABI is installed (B) while A is running"},
      {"NEEDRESTART-KSTA: 1\n", 1, false, ""},
      {"NEEDRESTART-KSTA: 0\n", 0, false, ""},
      {"NEEDRESTART-KSTA: x\n", 0, false, ""},
      {"", 0, false, ""},
  };
  for (const Case& c : cases) {
    // Using A for the running kernel and B for the expected one makes a swap of the two visible in
    // the reason text.
    needrestartReport k = parseNeedrestart(std::string("NEEDRESTART-KCUR: A\nNEEDRESTART-KEXP: B\n") + c.status);
    EXPECT_EQ(k.KernelStatus, c.parsed) << c.status;
    kernelNeed need = kernelVerdict(k);
    EXPECT_EQ(need.Required, c.reboot) << c.status;
    EXPECT_EQ(need.Reason, c.reason) << c.status;
  }
}

// Covers the three outcomes of restartOnlySet: nullopt for blank input, a list of full unit names,
// and a failure.
TEST(Needrestart, OnlySet) {
  const Names listed = {"apache2.service", "nginx.service", "ssh.service"};
  // The refusal quotes the listed units joined by spaces, so both "not on the list" rows share
  // this ending.
  const std::string list = "the list is: apache2.service nginx.service ssh.service";
  // A non-empty error marks a row that must fail, and `want` is then not looked at. In a row that
  // must succeed, a `want` of nullopt stands for every listed unit.
  struct Case {
    const char* only;
    std::optional<Names> want;
    std::string error;
  } cases[] = {
      {"", std::nullopt, ""},
      {" \t", std::nullopt, ""},
      {"nginx", Names{"nginx.service"}, ""},
      {"nginx.service,", Names{"nginx.service"}, ""},
      {" ssh , apache2.service", Names{"ssh.service", "apache2.service"}, ""},
      {",", std::nullopt, "name at least one unit, or leave --only out"},
      {"mysql",  std::nullopt,
       "mysql.service is not on needrestart's list for this machine, so this operation will not restart it; " + list},
      {"nginx.socket", std::nullopt,
       "nginx.socket is not on needrestart's list for this machine, so this operation will not restart it; " + list},
  };
  for (const Case& c : cases) {
    auto got = restartOnlySet(c.only, listed);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.only;
      // The failure is unpacked to its structured form so that the code and the field are checked
      // as well as the message.
      const opreg::Failure* f = base::As<opreg::Failure>(got.error());
      ASSERT_TRUE(f) << c.only;
      EXPECT_EQ(f->Code, "invalid_parameter");
      EXPECT_EQ(f->Field, "only");
      EXPECT_EQ(f->Message, c.error);
      // A failed result has no value, so the row must end before the dereference below.
      continue;
    }
    // ASSERT leaves the test at this point on failure, which keeps the next line from
    // dereferencing an empty result.
    ASSERT_TRUE(got) << c.only << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.only;
  }
}

// The units never restarted are left alone in every mode, without a
// systemctl call, and logged as warnings.
TEST(Needrestart, NeverRestartedUnits) {
  std::vector<std::string> warned;
  // Only the warning callback is set, as the deferral path reports through Warnf.
  opreg::Ctx ctx{.Warn = [&](const std::string& line) { warned.push_back(line); }};
  // Both modes must give the same result, because the reason is looked up before dryRun is
  // considered.
  for (bool dry : {false, true}) {
    ServiceRestart r = restartOne(ctx, "ssh.service", dry);
    EXPECT_FALSE(r.Restarted);
    EXPECT_EQ(r.Deferred, "it is the way back into this machine if anything else here goes wrong");
    // A PID of 0 fits a unit that was deferred before mainPID was asked.
    EXPECT_EQ(r.PIDBefore, 0);
  }
  EXPECT_EQ(restartOne(ctx, "kelvra-agent.service", false).Deferred,
            "it is the process running this operation; restarting it would kill the call");
  EXPECT_EQ(restartOne(ctx, "systemd-user", false).Deferred,
            "it is a customer's own session manager, not a system service");
  EXPECT_EQ(restartOne(ctx, "kelvra-panel.service", false).Deferred,
            "it is the control plane that asked for this; it updates over its own route");
  // Two warnings come from the loop over both modes and three from the single calls after it, one
  // per restartOne call.
  ASSERT_EQ(warned.size(), 5u);
  EXPECT_EQ(warned[0], "not restarting ssh.service: it is the way back into this machine if anything else here goes wrong");
  // The dry-run flag matters here: with false this would re-execute systemd on the machine running
  // the test.
  ServiceRestart sd = reexecSystemd(ctx, true);
  EXPECT_EQ(sd.Unit, "systemd-manager");
  EXPECT_EQ(sd.PIDBefore, 1);
  EXPECT_EQ(sd.PIDAfter, 1);
  EXPECT_FALSE(sd.Restarted);
}

// Builds one result for each kind of outcome, then checks that the counters, the text and the JSON
// agree on them.
TEST(Needrestart, ViewTextCountsAndJSON) {
  RestartServicesView v{.Available = true, .Version = "3.6"};
  v.Listed = Names{"apache2.service", "cron.service", "nginx.service", "ssh.service", "systemd-manager"};
  v.Results = std::vector<ServiceRestart>{
      {.Unit = "apache2.service", .Restarted = true, .PIDBefore = 100, .PIDAfter = 200},
      {.Unit = "cron.service", .PIDBefore = 7, .Error = "systemctl restart cron.service: exit status 1"},
      {.Unit = "nginx.service", .Restarted = true, .PIDBefore = 300, .PIDAfter = 301},
      {.Unit = "ssh.service", .Deferred = "it is the way back into this machine if anything else here goes wrong"},
      {.Unit = "systemd-manager", .Restarted = true, .PIDBefore = 1, .PIDAfter = 1},
  };
  v.RebootRequired = true;
  v.RebootReason = "a newer kernel version is installed (B) while A is running";
  v.Warnings = {"w1"};
  countRestarts(v);
  // The three are apache2, nginx and systemd-manager; a re-exec counts as a restart although its
  // PID does not change.
  EXPECT_EQ(v.Restarted, 3);
  EXPECT_EQ(v.Failed, 1);
  EXPECT_EQ(v.Deferred, 1);
  // Unit names are padded to 32 columns, so the 15 characters of "apache2.service" are followed by
  // 17 spaces of padding and one separator. The systemd line has its own format without PIDs.
  EXPECT_EQ(v.Text(),
            "needrestart 3.6: 5 service(s) running replaced code\n"
            "  restarted  apache2.service                  pid 100 -> 200\n"
            "  FAILED     cron.service                     systemctl restart cron.service: exit status 1\n"
            "  restarted  nginx.service                    pid 300 -> 301\n"
            "  deferred   ssh.service                      it is the way back into this machine if anything else "
            "here goes wrong\n"
            "  re-executed systemd-manager (systemctl daemon-reexec)\n"
            "reboot required: a newer kernel version is installed (B) while A is running\n"
            "warning: w1");

  // A dry run counts only the deferred, and still shows pid_before.
  RestartServicesView dry{.DryRun = true, .Available = true, .Version = "3.6"};
  dry.Listed = Names{"nginx.service", "ssh.service", "systemd-manager"};
  // The nginx entry has no deferral, no error and Restarted false, so it is the DryRun flag of the
  // view that turns it into "would restart".
  dry.Results = std::vector<ServiceRestart>{
      {.Unit = "nginx.service", .PIDBefore = 300},
      {.Unit = "ssh.service", .Deferred = "it is the way back into this machine if anything else here goes wrong"},
      {.Unit = "systemd-manager", .PIDBefore = 1, .PIDAfter = 1},
  };
  countRestarts(dry);
  // Neither counter can be negative, so a sum of 0 proves that both are 0.
  EXPECT_EQ(dry.Restarted + dry.Failed, 0);
  EXPECT_EQ(dry.Deferred, 1);
  EXPECT_EQ(dry.Text(),
            "needrestart 3.6: 3 service(s) running replaced code (dry run — nothing was restarted)\n"
            "  would restart nginx.service\n"
            "  deferred   ssh.service                      it is the way back into this machine if anything else "
            "here goes wrong\n"
            "  would re-execute systemd-manager (systemctl daemon-reexec)");
  std::string json = base::ToJSON(dry);
  // The fields marked omitempty disappear at their zero value, which is why deferred, pid_after
  // and error are absent while restarted stays as false.
  EXPECT_NE(json.find(R"({"unit":"nginx.service","restarted":false,"pid_before":300})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("pid_before":1,"pid_after":1)"), std::string::npos) << json;

  RestartServicesView empty{.Available = true, .Version = "3.6"};
  // listed and results are written as null instead of being left out, so a reader of the JSON
  // finds both keys even when there is nothing to report.
  EXPECT_EQ(base::ToJSON(empty), R"({"dry_run":false,"available":true,"version":"3.6","listed":null,"results":null,)"
                   R"("restarted":0,"deferred":0,"failed":0,"reboot_required":false})");
  EXPECT_EQ(empty.Text(), "needrestart 3.6: 0 service(s) running replaced code");
}

// Without needrestart the operation answers, and says why in one sentence.
TEST(Needrestart, NotInstalledIsAResult) {
  kelvra::testing::ScopedRoot root;
  opreg::Ctx ctx;
  auto v = nodeRestartServices(ctx, {.DryRun = true});
  // The missing tool must come back as a successful result; an error here would mean the operation
  // had failed.
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_FALSE(v->Available);
  EXPECT_TRUE(v->DryRun);
  // The warning carries the plain path, not the one paths::At produced for the lookup.
  EXPECT_EQ(v->Warnings, (Names{"/usr/sbin/needrestart is not installed"}));
  // Text() returns before it reaches the warnings when Available is false, so the sentence stands
  // alone.
  EXPECT_EQ(v->Text(),
            "needrestart is not installed on this machine, so which services are running replaced code cannot be "
            "answered here");
}

}  // namespace
}  // namespace kelvra::update
