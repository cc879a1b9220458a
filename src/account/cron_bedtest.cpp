// Run now with the real runuser, PAM and systemd of the daemon test bed: the
// output cap, the time limit over the whole session, exit codes, and the
// refusal for a suspended account. The time-out case runs the test-bed
// binary with its limit shortened to 2 s; the rest runs the shipped kelvctl.
#include <gtest/gtest.h>

#include "account/cron_ops.hpp"
#include "base/json.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

class CronInBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    bed.WriteFile("/etc/kelvra/node.yaml", "hostname: bed.host.test\nroles:\n    - web\n    - db\n");
    ASSERT_EQ(bed.Sh("id carol >/dev/null 2>&1 || useradd -m carol").status, 0);
    account("active");
  }
  static void account(const std::string& state) {
    Bed::Shared().WriteFile("/etc/kelvra/accounts/carol.yaml",
                            "username: carol\ntype: user\nstate: " + state + "\n", 0600);
  }
  static account::CronRunResult run(const std::vector<std::string>& flags, bool shortLimit = false) {
    std::vector<std::string> argv;
    if (shortLimit)
      argv = {"env", "KELVCTL_TESTBED_CRON_LIMIT=2s", Bed::Shared().TestbedBinary()};
    else
      argv = {Bed::Shared().Kelvctl()};
    for (const char* w : {"cron", "run", "--json", "--account", "carol"}) argv.push_back(w);
    argv.insert(argv.end(), flags.begin(), flags.end());
    BedResult r = Bed::Shared().Exec(argv);
    account::CronRunResult out;
    EXPECT_TRUE(base::UnmarshalJSON(r.out, out)) << r.out << r.err;
    return out;
  }
};

TEST_F(CronInBed, OutputIsCappedAndExitCodesComeBack) {
  account::CronRunResult r = run({"--command", "yes | head -c 200000; echo done >&2"});
  EXPECT_EQ(r.Output.size(), 65536u);
  EXPECT_EQ(r.Output.substr(0, 6), "y\ny\ny\n");
  EXPECT_TRUE(r.Truncated);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_FALSE(r.TimedOut);

  r = run({"--command", "echo \"$TMPDIR $PATH $(pwd) $(id -un)\"; exit 3"});
  EXPECT_EQ(r.Output, "/home/carol/tmp /usr/local/bin:/usr/bin:/bin /home/carol carol\n");
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_FALSE(r.Truncated);
  EXPECT_GE(r.DurationMS, 0);
  EXPECT_LT(r.DurationMS, 10000);

  r = run({"--command", "sleep 0.3"});
  EXPECT_GE(r.DurationMS, 300);
}

TEST_F(CronInBed, TheTimeLimitEndsTheWholeSession) {
  Bed& bed = Bed::Shared();
  account::CronRunResult r = run({"--command", "sleep 300 & (sleep 301 &); sleep 302"}, true);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_GE(r.DurationMS, 2000);
  EXPECT_LT(r.DurationMS, 5000);
  // Not one process of the account's uid is left (looked up by PID): the run
  // opened no logind session, so no user manager of hers was started either.
  BedResult left = bed.Sh(
      "u=$(id -u carol); for d in /proc/[0-9]*; do [ \"$(stat -c %u \"$d\" 2>/dev/null)\" = \"$u\" ] && "
      "echo \"${d#/proc/} $(tr '\\0' ' ' <\"$d/cmdline\")\"; done; true");
  EXPECT_EQ(left.out, "");
}

TEST_F(CronInBed, ASuspendedAccountRunsNothing) {
  account("suspended");
  BedResult r = Bed::Shared().Exec({Bed::Shared().Kelvctl(), "cron", "run", "--account", "carol", "--command",
                                    "touch /home/carol/ran"});
  account("active");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("account carol is suspended"), std::string::npos) << r.err;
  EXPECT_NE(Bed::Shared().Sh("test -e /home/carol/ran").status, 0);
}

}  // namespace
}  // namespace kelvra::testing
