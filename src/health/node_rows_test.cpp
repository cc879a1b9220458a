// The maintenance, updates, database and agent rows. systemctl is a
// stand-in (this machine has no systemd; health_bed asks the real one); the
// node's records and the maintenance status file live under a temporary
// root; certificates are made by the CA library with chosen validity.
#include "health/node_rows.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "ca/openssl.hpp"
#include "health/rows_testing.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::health {
namespace {

// systemctl: `cat` knows the units listed in "units", `is-enabled` the ones
// in "enabled", `is-active` the ones in "active"; `show` prints "next".
class Units : public ::testing::Test {
 protected:
  // The verb is `$1`. For is-enabled and is-active the unit is read from `$3`, so those calls must
  // carry one option before the unit name, while `cat` takes the unit straight after the verb.
  // `grep -qx` matches whole lines, which is why the unit lists hold one name per line. A list
  // that does not exist makes grep fail, and that reads as "no such unit". The call's arguments
  // are logged before the answer is chosen, so refused calls can be checked too.
  void SetUp() override {
    bins.Add("systemctl",
             "D=$(dirname \"$0\")\necho \"$*\" >> \"$LOG\"\n"
             "case \"$1\" in\n"
             "  cat) grep -qx \"$2\" \"$D/units\" 2>/dev/null ;;\n"
             "  is-enabled) grep -qx \"$3\" \"$D/enabled\" 2>/dev/null ;;\n"
             "  is-active) grep -qx \"$3\" \"$D/active\" 2>/dev/null ;;\n"
             "  show) [ -e \"$D/next\" ] || exit 1; cat \"$D/next\" ;;\n"
             "  *) exit 1 ;;\n"
             "esac");
  }
  // Rewrites all three lists on each call, so a table row never inherits units from the row before
  // it. Leaving out `active` means that nothing is running.
  void units(const std::string& known, const std::string& enabled, const std::string& active = "") {
    testing::WriteFile(bins.dir() + "/units", known);
    bins.Units(known);
    testing::WriteFile(bins.dir() + "/enabled", enabled);
    testing::WriteFile(bins.dir() + "/active", active);
  }
  // An empty string removes the status file instead of writing an empty one, so those rows test an
  // absent file. The result of unlink is ignored because the file may not be there yet.
  void status(const std::string& yaml) {
    if (yaml.empty()) ::unlink((paths::VarLib() + "/maintenance.yaml").c_str());
    else testing::WriteFile(paths::VarLib() + "/maintenance.yaml", yaml);
  }
  testing::ScopedRoot root;
  sys::StandIns bins;
};

// The expected rows fix the order in which outcomes win: unmanaged updates, then a missing timer,
// a disabled timer, a failed run, a skipped run, and last the counts of a finished run. The
// disabled-timer row shows it: its status file holds "apt failed", yet the detail ends with the
// timer and says nothing of the failure.
TEST_F(Units, Maintenance) {
  // The newline makes this a complete line of the unit lists, so the same string serves as both
  // `known` and `enabled`.
  const std::string timer = "kelvra-maintenance.timer\n";
  // `detail` is the finished English sentence and `pieces` the message keys with their arguments,
  // so a change of wording and a change of structure fail separately. The arguments are expected
  // in alphabetical order of their names, for example removed, started, upgraded. Empty window and
  // reboot fields stand for the defaults, which the rows expect as 03:00-05:00 and notify.
  struct {
    std::string name, osUpdates, window, reboot, known, enabled, status;
    bool ok;
    std::string detail, pieces;
  } cases[] = {
      {"off", "", "", "", "", "", "", true, "os updates not managed by Kelvra (kelvctl maintenance enable)",
       "maintenanceOff "},
      {"anything else is off", "weekly", "", "", "", "", "", true,
       "os updates not managed by Kelvra (kelvctl maintenance enable)", "maintenanceOff "},
      {"security with defaults, no status file", "security", "", "", timer, timer, "", true,
       "security updates in 03:00-05:00, reboot notify, not run yet",
       "maintenancePolicy{mode=security}{reboot=notify}{window=03:00-05:00} maintenanceNotRun "},
      {"the timer missing", "full", "01:00-02:00", "auto", "", "", "", false,
       "full updates in 01:00-02:00, reboot auto \u2014 but kelvra-maintenance.timer is missing (kelvctl reconcile)",
       "maintenancePolicy{mode=full}{reboot=auto}{window=01:00-02:00} timerMissing{unit=kelvra-maintenance.timer} "},
      {"the timer disabled, the last run not looked at", "full", "", "never", timer, "",
       "started_at: \"2026-12-15T03:00:00+00:00\"\nerror: apt failed\n", false,
       "full updates in 03:00-05:00, reboot never \u2014 but kelvra-maintenance.timer is not enabled (kelvctl "
       "reconcile)",
       "maintenancePolicy{mode=full}{reboot=never}{window=03:00-05:00} timerDisabled{unit=kelvra-maintenance.timer} "},
      {"skipped and failed: the error wins", "full", "", "", timer, timer,
       "started_at: \"2026-12-15T03:00:00+00:00\"\nskipped: maintenance mode is on\nerror: dpkg was interrupted\n",
       false,
       "full updates in 03:00-05:00, reboot notify \u2014 last run 2026-12-15T03:00:00+00:00 failed: dpkg was "
       "interrupted",
       "maintenancePolicy{mode=full}{reboot=notify}{window=03:00-05:00} "
       "maintenanceFailed{error=dpkg was interrupted}{started=2026-12-15T03:00:00+00:00} "},
      {"skipped", "full", "", "", timer, timer,
       "started_at: \"2026-12-15T03:00:00+00:00\"\nskipped: maintenance mode is on\n", true,
       "full updates in 03:00-05:00, reboot notify \u2014 last run 2026-12-15T03:00:00+00:00: maintenance mode is on",
       "maintenancePolicy{mode=full}{reboot=notify}{window=03:00-05:00} "
       "maintenanceSkipped{reason=maintenance mode is on}{started=2026-12-15T03:00:00+00:00} "},
      {"a run", "security", "", "", timer, timer,
       "started_at: \"2026-12-15T03:00:00+00:00\"\nupgraded: [a, b, c]\nremoved: [d]\n", true,
       "security updates in 03:00-05:00, reboot notify \u2014 last run 2026-12-15T03:00:00+00:00, 3 upgraded, 1 "
       "removed",
       "maintenancePolicy{mode=security}{reboot=notify}{window=03:00-05:00} "
       "maintenanceLastRun{removed=1}{started=2026-12-15T03:00:00+00:00}{upgraded=3} "},
      {"an unreadable status is not run yet", "security", "", "", timer, timer, "upgraded: [\n", true,
       "security updates in 03:00-05:00, reboot notify, not run yet",
       "maintenancePolicy{mode=security}{reboot=notify}{window=03:00-05:00} maintenanceNotRun "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    units(c.known, c.enabled);
    status(c.status);
    // The node is built in memory with only the maintenance fields set, so this test does not
    // depend on how node.yaml is parsed.
    state::NodeState node;
    node.Maintenance.OSUpdates = c.osUpdates;
    node.Maintenance.Window = c.window;
    node.Maintenance.Reboot = c.reboot;
    // The fixture serves the whole table, so the unit lists and the status file must be in place
    // before this call reads them.
    advisor::check got = checkMaintenance(node);
    EXPECT_EQ(got.name, "maintenance");
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.detail, c.detail);
    EXPECT_EQ(pieces(got.msgs), c.pieces);
  }
}

// With automatic updates off, the timer has no effect on the result: the first three rows list no
// units and still expect ok. Once they are on, a missing or disabled timer fails the row, while an
// enabled timer without a next run only loses the last part of the sentence.
TEST_F(Units, Updates) {
  const std::string timer = "kelvra-update.timer\n";
  // `yaml` is added to a minimal node.yaml, and `next` is what `systemctl show` prints. The
  // expected values also fix some tidying: the mirror URL loses its trailing slash, and the next
  // run loses the blanks and newline around it. A lone newline therefore counts as no next run.
  struct {
    std::string name, yaml, known, enabled, next;
    bool ok;
    std::string detail, pieces;
  } cases[] = {
      {"defaults, auto off whatever the timer", "", "", "", "", true,
       "channel stable, auto-update off (kelvctl update --auto enable)", "updatesChannel{channel=stable} updatesAutoOff "},
      {"an unknown channel is stable", "updates:\n  channel: nightly\n", "", "", "", true,
       "channel stable, auto-update off (kelvctl update --auto enable)", "updatesChannel{channel=stable} updatesAutoOff "},
      {"the OS mirror", "updates:\n  channel: beta\n  os_mirror: true\n  repo:\n    url: https://repo.example/debian/\n",
       "", "", "", true,
       "channel beta, OS packages from https://repo.example/debian, auto-update off (kelvctl update --auto enable)",
       "updatesChannel{channel=beta} updatesOSMirror{url=https://repo.example/debian} updatesAutoOff "},
      {"auto on, the timer missing", "updates:\n  auto: true\n  window: 02:00-03:00\n", "", "", "", false,
       "channel stable, auto-update in 02:00-03:00 \u2014 but kelvra-update.timer is missing (kelvctl reconcile)",
       "updatesChannel{channel=stable} updatesAutoWindow{window=02:00-03:00} timerMissing{unit=kelvra-update.timer} "},
      {"auto on, the timer disabled", "updates:\n  auto: true\n", timer, "", "", false,
       "channel stable, auto-update in 03:00-05:00 \u2014 but kelvra-update.timer is not enabled (kelvctl reconcile)",
       "updatesChannel{channel=stable} updatesAutoWindow{window=03:00-05:00} timerDisabled{unit=kelvra-update.timer} "},
      {"the maintenance window when the updates have none",
       "maintenance:\n  window: 04:00-04:30\nupdates:\n  auto: true\n", timer, timer, "  Thu 2026-12-17 04:12:00 UTC\n",
       true, "channel stable, auto-update in 04:00-04:30, next run Thu 2026-12-17 04:12:00 UTC",
       "updatesChannel{channel=stable} updatesAutoWindow{window=04:00-04:30} "
       "updatesNextRun{next=Thu 2026-12-17 04:12:00 UTC} "},
      {"no next run", "updates:\n  auto: true\n", timer, timer, "\n", true,
       "channel stable, auto-update in 03:00-05:00", "updatesChannel{channel=stable} updatesAutoWindow{window=03:00-05:00} "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    units(c.known, c.enabled);
    ::unlink((bins.dir() + "/next").c_str());
    // The file was removed just above, so a row with an empty `next` makes `show` exit with 1, not
    // repeat the time of an earlier row.
    if (!c.next.empty()) testing::WriteFile(bins.dir() + "/next", c.next);
    // Going through the file and LoadNode lets the rows cover defaults and fallbacks wherever they
    // are applied, such as the maintenance window used when updates have none. The hostname line
    // keeps the document from being empty in the defaults row.
    testing::WriteFile(paths::Etc() + "/node.yaml", "hostname: n1.example\n" + c.yaml);
    auto node = state::LoadNode();
    ASSERT_TRUE(node) << node.error().Message();
    advisor::check got = checkUpdates(*node);
    EXPECT_EQ(got.name, "updates");
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.detail, c.detail);
    EXPECT_EQ(pieces(got.msgs), c.pieces);
  }
  EXPECT_NE(testing::ReadFile(bins.Log()).find("show kelvra-update.timer --property=NextElapseUSecRealtime --value\n"),
            std::string::npos);
}

TEST(DatabaseRow, EngineViewOutcomes) {
  // A healthy engine with no version. Each successful row changes only what it is about, and an
  // empty Version leaves the label standing alone as "MariaDB".
  dbserver::DBEngineView base{.Label = "MariaDB", .Running = true, .RootSocketAuth = true, .Databases = 4};
  // Works on a copy, so `base` stays the same for the rows that follow.
  auto with = [&](auto change) {
    dbserver::DBEngineView v = base;
    change(v);
    return v;
  };
  // `view` is a Result so that a failure can sit in the same table. For that row the error's text
  // becomes the whole detail and no messages are expected. In the stopped row the order matters:
  // summary first, then the note on the authentication plugin, then the problem.
  struct {
    std::string name, plugin;
    base::Result<dbserver::DBEngineView> view;
    bool ok;
    std::string detail, pieces;
  } cases[] = {
      {"serving", "", with([](auto& v) { v.Version = "10.11.6-MariaDB-0+deb12u1"; }), true,
       "MariaDB 10.11.6-MariaDB-0+deb12u1, 4 database(s)",
       "dbSummary{count=4}{engine=MariaDB 10.11.6-MariaDB-0+deb12u1} "},
      {"stopped, native note first", "native", with([](auto& v) { v.Running = false, v.Databases = 0; }), false,
       "MariaDB, 0 database(s), new users on mysql_native_password \u2014 the service is not running",
       "dbSummary{count=0}{engine=MariaDB} dbNativePassword dbNotRunning "},
      {"root on a password", "default", with([](auto& v) { v.RootSocketAuth = false; }), false,
       "MariaDB, 4 database(s) \u2014 root does not authenticate by unix socket (kelvctl reconcile)",
       "dbSummary{count=4}{engine=MariaDB} dbRootNoSocket "},
      {"the view failing", "", base::Fail(base::New("node not set up")), false, "node not set up", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::NodeState node;
    node.Database.AuthPlugin = c.plugin;
    advisor::check got = databaseRow(node, c.view);
    EXPECT_EQ(got.name, "database");
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.detail, c.detail);
    EXPECT_EQ(pieces(got.msgs), c.pieces);
  }
}

// A node certificate valid from `from` to `to` (Unix seconds) in dir/node.crt.
void nodeCert(const std::string& dir, int64_t from, int64_t to) {
  auto key = ca::PrivateKey::GenerateP256();
  ASSERT_TRUE(key);
  ca::CertTemplate t;
  // A serial of one raw byte, with the length given explicitly.
  t.serial = std::string("\x02", 1);
  t.subject.common_name = "web1.example.net";
  t.not_before = from;
  t.not_after = to;
  // Self-signed: there is no issuer certificate, and the same key is both the subject's and the
  // signer's.
  auto cert = ca::Certificate::Sign(t, *key, nullptr, *key);
  ASSERT_TRUE(cert) << cert.error().Message();
  testing::WriteFile(dir + "/node.crt", cert->PEM());
}

// Days left are whole days, cut toward zero. An end of 22 days less one second gives 21 and starts
// the warning, while exactly 22 days does not. An hour past the end gives 0, and three days and a
// minute past gives -3, not -4. Days left do not decide alone: 90 left fails after 200 of 290
// days, while 80 left passes after 10 of 90.
TEST(AgentCert, Outcomes) {
  testing::ScopedRoot root;
  const std::string dir = paths::AgentDir();
  const int64_t day = 86400, now = 1'800'000'000;
  // Passed to checkAgentCert as its clock, so the results do not depend on the day the test runs.
  const base::Time at = base::Time::Unix(now);
  struct {
    std::string name;
    int64_t from, to;
    bool ok, warn;
    std::string detail, severity;
  } cases[] = {
      {"many days left", now - 10 * day, now + 80 * day, true, false, "web1.example.net, 80 days left", "ok"},
      {"22 days left", now - 10 * day, now + 22 * day, true, false, "web1.example.net, 22 days left", "ok"},
      {"21 days left", now - 10 * day, now + 22 * day - 1, true, true, "web1.example.net, 21 days left", "warn"},
      {"past its renewal point with many days left", now - 200 * day, now + 90 * day, false, false,
       "web1.example.net, 90 days left \u2014 past its renewal point; check that the CA is reachable (kelvctl agent "
       "renew)",
       "crit"},
      {"expired today", now - 90 * day, now - 3600, false, false, "web1.example.net, 0 days left \u2014 expired", "crit"},
      {"expired long ago", now - 90 * day, now - 3 * day - 60, false, false,
       "web1.example.net, -3 days left \u2014 expired", "crit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nodeCert(dir, c.from, c.to);
    advisor::NodeCheck got = checkAgentCert(dir, at);
    EXPECT_EQ(got.Name, "agent certificate");
    EXPECT_EQ(got.OK, c.ok);
    EXPECT_EQ(got.Warn, c.warn);
    EXPECT_EQ(got.Detail, c.detail);
    // The days-left message comes first in every outcome, the expired ones included, so the
    // certificate's name can be read from it.
    EXPECT_EQ(got.DetailMsgs.front().Key, "doctor.detail.certDaysLeft");
    EXPECT_EQ(got.DetailMsgs.front().Args.at("name"), "web1.example.net");
    // The row itself carries only OK and Warn, and enrich turns them into a severity. The next
    // line joins the three fields the check must leave empty, so one comparison covers them all.
    EXPECT_EQ(advisor::enrich("web1", got).Severity, c.severity);
    EXPECT_EQ(got.Severity + got.ID + got.Category, "");
  }
  const std::string notJoined = "this node has not joined a panel (kelvctl agent join <ca-host> --token <token>)";
  // An unreadable certificate must give the same answer as an absent one, which is tested after
  // the file is removed.
  testing::WriteFile(dir + "/node.crt", "not a certificate\n");
  advisor::NodeCheck garbage = checkAgentCert(dir, at);
  EXPECT_FALSE(garbage.OK);
  EXPECT_EQ(garbage.Detail, notJoined);
  EXPECT_EQ(pieces(garbage.DetailMsgs), "certNotJoined ");
  ::unlink((dir + "/node.crt").c_str());
  advisor::NodeCheck missing = checkAgentCert(dir, at);
  EXPECT_EQ(missing.Detail, notJoined);
  EXPECT_FALSE(missing.Warn);
}

// Walks one unit through absent, installed but stopped, and running. The enabled list stays empty
// throughout, so the last step also shows that a running unit passes without being enabled.
TEST_F(Units, AgentUnit) {
  units("", "");
  EXPECT_EQ(pieces(checkAgentUnit().msgs), "agentNotInstalled ");
  EXPECT_EQ(checkAgentUnit().detail, "kelvra-agent.service is not installed");
  units("kelvra-agent.service\n", "");
  advisor::check stopped = checkAgentUnit();
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.detail, "kelvra-agent is not running (journalctl -u kelvra-agent)");
  units("kelvra-agent.service\n", "", "kelvra-agent.service\n");
  advisor::check running = checkAgentUnit();
  EXPECT_TRUE(running.ok);
  EXPECT_EQ(running.detail, "kelvra-agent is running");
  EXPECT_EQ(pieces(running.msgs), "agentRunning ");
}

}  // namespace
}  // namespace kelvra::health
