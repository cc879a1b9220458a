// The node's services, power actions, write lock and maintenance mode with
// the shipped kelvctl on the real systemd of the daemon test bed: nginx and
// apache2 as the web role's units, ssh started by its socket, the lock held
// by a test-bed operation in another process, and two fixture sites on the
// bed's nginx, one of which answers 500. A real shutdown would end the bed
// mid-suite, so `shutdown` is a recording stand-in that remembers whether
// something is scheduled.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/bed.hpp"

namespace kelvra::lifecycle {
namespace {

using testing::Bed;
using testing::BedResult;

// Logs its arguments on one line per call and keeps a marker file for a scheduled action. A
// delayed call creates the marker and "now" does not; "-c" removes it, or exits 1 if there is
// none, which kelvctl reports as nothing scheduled.
constexpr const char* kShutdownStandIn = R"(#!/bin/sh
echo "$*" >> /run/kv-power.log
case "$1" in
  -c) [ -e /run/kv-power.scheduled ] || exit 1; rm /run/kv-power.scheduled ;;
  *) [ "$2" = now ] || touch /run/kv-power.scheduled ;;
esac
)";

// Both servers share one address and are told apart by the Host header. One good and one failing
// site give the "1 of 2" the maintenance test looks for.
constexpr const char* kSites = R"(server {
    listen 127.0.0.1:80;
    server_name a.test;
    return 200 "a\n";
}
server {
    listen 127.0.0.1:80;
    server_name b.test;
    return 500;
}
)";

// The tests share one bed and its files, so each begins by writing the node.yaml it needs.
class ServicesBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    // The tests rely on kelvctl finding this file ahead of the system's own shutdown; the teardown
    // removes it again.
    b.WriteFile("/usr/local/sbin/shutdown", kShutdownStandIn, 0755);
    // Has to be read before the next command disables ssh.service, or the teardown could not tell
    // whether to turn it back on.
    sshWasEnabled = b.Sh("systemctl -q is-enabled ssh.service").status == 0;
    // The commands are joined by semicolons, so the status checked below is that of the last one,
    // enabling the ssh socket. A failure to disable a service does not stop the suite.
    BedResult r = b.Sh("rm -rf /etc/kelvra /var/lib/kelvra/tasks /run/kv-power.*; "
                       "systemctl disable --now apache2 nginx 2>&1; systemctl disable --now ssh.service 2>&1; "
                       "systemctl enable ssh.socket 2>&1");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  static void TearDownTestSuite() {
    Bed::Shared().Sh(std::string("systemctl disable --now nginx ssh.socket 2>/dev/null; ") +
                     (sshWasEnabled ? "systemctl enable --now ssh.service; " : "") +
                     "rm -rf /etc/kelvra /etc/nginx/conf.d/kv-sites.conf /usr/local/sbin/shutdown /run/kv-power.*");
  }
  // Static because the suite's set-up and teardown are static too and hand the value from one to
  // the other.
  static inline bool sshWasEnabled = false;
  Bed& bed() { return Bed::Shared(); }
  // The arguments go as a list and not as a shell line, so the test of a reason with a line break
  // needs no quoting.
  BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), bed().Kelvctl());
    return bed().Exec(args);
  }
  // Starts the file with the host name the power tests confirm; the argument supplies only the
  // lines after it.
  void node(const std::string& yaml) { bed().WriteFile("/etc/kelvra/node.yaml", "hostname: bed.example.net\n" + yaml); }
  // The "failing checks" line of a maintenance view's text, empty without one.
  static std::string failing(const std::string& text) {
    // The line break in front ties the match to the start of a line and is then skipped. If the
    // line is the last one, the length runs past the end and substr stops at the end of the text.
    size_t at = text.find("\nfailing checks ");
    return at == std::string::npos ? "" : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  }
  // Runs `node lock` until its text holds `want`, for at most a minute.
  std::string lockUntil(const std::string& want) {
    std::string text;
    // Makes 300 tries with 200 ms between them. If the text never turns up, the last output is
    // returned, so the caller's expectation fails and prints it.
    for (int i = 0; i < 300; ++i) {
      text = kelvctl({"node", "lock"}).out;
      if (text.find(want) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return text;
  }
};

TEST_F(ServicesBed, ListAndActOnRealUnits) {
  // The mail role is there for its valkey-server, which the bed lacks; nginx_apache lists both web
  // servers.
  node("roles: [web, mail]\nwebserver: nginx_apache\n");
  ASSERT_EQ(bed().Sh("systemctl start nginx").status, 0) << bed().Diagnose("nginx.service");
  BedResult r = kelvctl({"node", "service", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // "enabled (ssh.socket)" is wider than its ten-character column, so only one space separates it
  // from the description.
  EXPECT_NE(r.out.find("\nssh              inactive   enabled (ssh.socket) the SSH daemon\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nnginx            active     disabled   the nginx web server, in front\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\napache2          inactive   disabled   the Apache web server, behind nginx\n"),
            std::string::npos)
      << r.out;
  // The bed has no valkey: listed by the mail role, absent, not counted.
  EXPECT_NE(r.out.find("\nvalkey-server    absent     "), std::string::npos) << r.out;
  r = kelvctl({"node", "service", "list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Counts the stopped units by asking systemd directly, as a check on the number kelvctl gives.
  // The loop has to name the installed units of both roles, so it changes with the role table;
  // valkey-server is left out because it is absent.
  int down = std::stoi(bed().Sh("for u in ssh nftables fail2ban nginx apache2 postfix dovecot rspamd; do "
                                "systemctl -q is-active $u || echo $u; done | wc -l").out);
  EXPECT_NE(r.out.find("\"down\": " + std::to_string(down)), std::string::npos) << r.out;

  // A restart gives nginx a new main process, so a changed PID shows that it really happened.
  std::string pid = bed().Sh("systemctl show -p MainPID --value nginx").out;
  r = kelvctl({"node", "service", "restart", "nginx"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[kelvra] nginx: restarted\n"), std::string::npos) << r.out;
  EXPECT_NE(bed().Sh("systemctl show -p MainPID --value nginx").out, pid);
  r = kelvctl({"node", "service", "stop", "nginx"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(bed().Sh("systemctl is-active nginx").out, "inactive\n");

  // The expected text is compared with the start of the message only. The third case shows that a
  // unit must be named as the list names it: "ssh" is known, "ssh.service" is not.
  struct {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"stop", "ssh"}, "kelvctl: ssh cannot be stopped through the API: stopping sshd is the one change that "
                        "cannot be undone remotely\n"},
      {{"disable", "nftables"}, "kelvctl: nftables cannot be disabled through the API: "},
      {{"restart", "ssh.service"}, "kelvctl: \"ssh.service\" is not a service this node manages; "},
      {{"start", "valkey-server"}, "kelvctl: valkey-server is a service of this node's roles but it is not "
                                   "installed on the machine; `kelvctl reconcile` installs what the roles need\n"},
  };
  for (auto& c : refusals) {
    std::vector<std::string> args = {"node", "service"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = kelvctl(args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  // Nothing that was refused above may have touched the socket that starts ssh.
  EXPECT_EQ(bed().Sh("systemctl is-enabled ssh.socket").out, "enabled\n");
}

// apache2 has an init script beside its unit: systemctl enable and disable
// run update-rc.d for it, whose links change as they did, while systemd
// reloads once, after them, for each.
TEST_F(ServicesBed, AnInitScriptsUnitIsEnabledAndDisabledWithOneReload) {
  node("roles: [web]\nwebserver: nginx_apache\n");
  // The order matters: the suite starts with apache2 disabled, and each step expects the link left
  // by the state before it to be gone. S links start the service in that runlevel, K links stop
  // it.
  struct {
    const char* action;
    std::string state, link, gone;
  } steps[] = {
      {"enable", "enabled\n", "/etc/rc2.d/S01apache2", "/etc/rc2.d/K01apache2"},
      {"disable", "disabled\n", "/etc/rc2.d/K01apache2", "/etc/rc2.d/S01apache2"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.action);
    // Marks the end of the journal before the action, so that reloads from earlier steps are not
    // counted.
    const std::string cursor = bed().Sh("journalctl -n0 -q --show-cursor | sed -n 's/^-- cursor: //p'").out;
    ASSERT_NE(cursor, "");
    BedResult r = kelvctl({"node", "service", s.action, "apache2"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(bed().Sh("systemctl is-enabled apache2").out, s.state);
    EXPECT_EQ(bed().Sh("test -L " + s.link + " && test ! -e " + s.gone).status, 0) << bed().Sh("ls /etc/rc2.d").out;
    // Counts the lines from systemd itself, process 1, that read exactly "Reloading." since the
    // cursor. The cursor is cut at its line break, which would otherwise end up inside the quotes.
    EXPECT_EQ(bed().Sh("journalctl -q _PID=1 -o cat --after-cursor='" + cursor.substr(0, cursor.find('\n')) +
                       "' | grep -cx 'Reloading.'")
                  .out,
              "1\n");
  }
}

TEST_F(ServicesBed, PowerThroughTheShutdownStandIn) {
  node("");
  BedResult r = kelvctl({"node", "power", "cancel"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[kelvra] nothing was scheduled\n"), std::string::npos) << r.out;
  // The refusal comes before shutdown is called, which is why the log at the end has no line for
  // it.
  r = kelvctl({"node", "power", "reboot", "--confirm", "wrong.example.net"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Confirm it by naming the node: --confirm bed.example.net"), std::string::npos) << r.err;

  // The name is typed in another letter case on purpose; the comparison ignores it.
  r = kelvctl({"node", "power", "reboot", "--confirm", "BED.example.net", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t at = r.out.find("\"at\": \"");
  ASSERT_NE(at, std::string::npos) << r.out;
  // The 7 is the length of the text searched for, so the value runs from there to the next quote.
  std::string when = r.out.substr(at + 7, r.out.find('"', at + 7) - at - 7);
  // Both times are taken on the bed, so its clock need not agree with that of the test. The time
  // was set 60 seconds ahead before this command ran, and the lower bound of 40 leaves 20 seconds
  // for a slow bed.
  long ahead = std::stol(bed().Sh("echo $(( $(date -d '" + when + "' +%s) - $(date +%s) ))").out);
  EXPECT_GE(ahead, 40) << when;
  EXPECT_LE(ahead, 60) << when;
  EXPECT_NE(r.out.find("\"cancel\": \"kelvctl node power cancel\""), std::string::npos) << r.out;
  // The reboot above left the marker file, so this cancel has something to remove.
  r = kelvctl({"node", "power", "cancel"});
  EXPECT_NE(r.out.find("[kelvra] the scheduled reboot or shutdown was cancelled\n"), std::string::npos) << r.out;
  r = kelvctl({"node", "power", "shutdown", "--confirm", "bed.example.net", "--now", "--reason", "disk swap"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = kelvctl({"node", "power", "shutdown", "--confirm", "bed.example.net", "--reason", "two\nlines"});
  EXPECT_EQ(r.status, 1);
  // Four calls arrived: cancel, reboot in a minute, cancel, and shutdown now. The wrong host name
  // and the reason of two lines left no trace.
  EXPECT_EQ(bed().ReadFile("/run/kv-power.log"),
            "-c\n-r +1 Kelvra: requested by cli\n-c\n-h now Kelvra: disk swap\n");
}

TEST_F(ServicesBed, TheLockSeenFromOutside) {
  node("");
  // Other tests may have created the directory, and the first case needs it missing.
  bed().Sh("rm -rf /var/lib/kelvra/tasks");
  BedResult r = kelvctl({"node", "lock"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot read this node's write lock: the task directory /var/lib/kelvra/tasks is missing"),
            std::string::npos)
      << r.err;
  bed().Sh("mkdir -p /var/lib/kelvra/tasks");
  r = kelvctl({"node", "lock"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "write lock  free — nothing is changing this node\n");

  // The holder runs as a unit of its own, so the lock is seen across processes. It may not have
  // the lock yet when systemd-run returns, hence the polling below.
  r = bed().Exec({"systemd-run", "--unit", "kv-lock-hold", "--setenv=KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(),
                  "testbed", "lock-hold", "--seconds", "120"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string text = lockUntil("held");
  EXPECT_TRUE(text.starts_with("write lock  held — testbed.lock.hold")) << text;
  EXPECT_NE(text.find("\nby          cli"), std::string::npos) << text;
  // Creating this file tells the holder to let go before its 120 seconds are up.
  ASSERT_EQ(bed().Sh("mkdir -p /run/kelvra && touch /run/kelvra/testbed-lock-release").status, 0);
  EXPECT_EQ(lockUntil("free"), "write lock  free — nothing is changing this node\n");
  // The unit may have ended by now, so errors are dropped and the status is not checked.
  bed().Sh("systemctl stop kv-lock-hold 2>/dev/null; systemctl reset-failed kv-lock-hold 2>/dev/null");
}

TEST_F(ServicesBed, MaintenanceModeWithItsSnapshotAndChecks) {
  node("roles: [web]\nwebserver: nginx\n");
  bed().WriteFile("/etc/nginx/conf.d/kv-sites.conf", kSites);
  // The address matches the one the nginx servers listen on, so the synthetic checks of both sites
  // reach this nginx.
  for (const char* site : {"a.test", "b.test"})
    bed().WriteFile(std::string("/etc/kelvra/domains/") + site + ".yaml",
                    std::string("name: ") + site + "\naccount: web1\nipv4: 127.0.0.1\n");
  ASSERT_EQ(bed().Sh("systemctl restart nginx").status, 0) << bed().Diagnose("nginx.service");

  // Kept for the comparison after the mode is on: the same PID means nginx was not restarted in
  // between.
  const std::string nginxPID = bed().Sh("systemctl show -p MainPID --value nginx").out;
  BedResult r = kelvctl({"maintenance-mode", "on", "--reason", "disk swap"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Declaring it stops nothing: nginx runs on, the same process, and serves.
  EXPECT_EQ(bed().Sh("systemctl is-active nginx").out, "active\n");
  EXPECT_EQ(bed().Sh("systemctl show -p MainPID --value nginx").out, nginxPID);
  EXPECT_EQ(bed().Exec({"curl", "-s", "-H", "Host: a.test", "http://127.0.0.1/"}).out, "a\n");
  EXPECT_NE(r.out.find("[kelvra] alarms about this machine are expected now; placement is paused by the panel\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nsnapshot           no backup repository is configured on this machine (this node does "
                       "not have the backup role"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\ndeclared by        root (on the machine)\n"), std::string::npos) << r.out;
  r = kelvctl({"node", "maintenance-mode", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("maintenance mode   on since ")) << r.out;
  EXPECT_NE(r.out.find("\nreason             disk swap\n"), std::string::npos) << r.out;

  // The checks find b.test failing, yet the command ends with status 0 and the mode is off: a bad
  // result is reported and does not hold the node in maintenance.
  r = kelvctl({"maintenance-mode", "off"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[kelvra] maintenance mode off (it was on since "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nchecks afterwards  not ok — "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; the synthetic checks answered on 1 of 2 site(s): b.test (HTTP 500)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("after maintenance: "), std::string::npos) << r.err;
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/node.yaml").find("maintenance_mode"), std::string::npos);

  // A configured backup whose run cannot happen keeps the mode off unless forced.
  node("roles: [web, backup]\nwebserver: nginx\nbackup:\n  target: sftp\n  endpoint: u@h\n  repo: /srv/r\n");
  // The set-up removed /etc/kelvra and no test writes backup.env, so the snapshot fails at reading
  // that file. The made-up backup host is never needed.
  r = kelvctl({"maintenance-mode", "on", "--reason", "disk swap"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the node snapshot failed (the node snapshot failed: cannot read /etc/kelvra/secrets/backup.env: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("), so maintenance mode is NOT on"), std::string::npos) << r.err;
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/node.yaml").find("maintenance_mode"), std::string::npos);
  // With --force the mode goes on, and the answer says that no snapshot was taken and why.
  r = kelvctl({"maintenance-mode", "on", "--reason", "disk swap", "--force", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"on\": true"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"no snapshot was taken: the node snapshot failed: cannot read /etc/kelvra/secrets/backup.env: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("\"prepared\""), std::string::npos) << r.out;
  EXPECT_NE(bed().ReadFile("/etc/kelvra/node.yaml").find("maintenance_mode:"), std::string::npos);

  // The work stopped the web server and was not finished: coming out says so,
  // by the unit's name, and no site answers.
  ASSERT_EQ(bed().Sh("systemctl stop nginx").status, 0);
  r = kelvctl({"maintenance-mode", "off"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(failing(r.out).find(" nginx.service"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the synthetic checks answered on 0 of 2 site(s): "), std::string::npos) << r.out;
  EXPECT_EQ(bed().Sh("systemctl is-active nginx").out, "inactive\n");  // nor does it start anything

  // Again off: nothing to switch, the checks run all the same, and with the
  // web server back only b.test fails them.
  ASSERT_EQ(bed().Sh("systemctl start nginx").status, 0) << bed().Diagnose("nginx.service");
  r = kelvctl({"maintenance-mode", "off"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[kelvra] maintenance mode was already off\n"), std::string::npos) << r.out;
  EXPECT_EQ(failing(r.out).find("nginx.service"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; the synthetic checks answered on 1 of 2 site(s): b.test (HTTP 500)\n"), std::string::npos)
      << r.out;
  // Without the checks, the JSON must not mention a verification at all.
  r = kelvctl({"maintenance-mode", "off", "--skip-verify", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("verified"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kelvra::lifecycle
