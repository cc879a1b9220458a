/*
 * Checks how a node record turns into a list of managed units, how systemctl output becomes a view
 * with a text table, and which service and power actions are refused, carried out or warned about.
 * The first two tests call plain functions. The later ones run against small shell scripts that
 * stand in for systemctl, shutdown and hostname, and the log of calls those scripts write is
 * compared with what should have run. The fixtures build on each other: one supplies the systemctl
 * script, and the one derived from it adds a saved node and a context that collects log lines.
 */
#include "lifecycle/services.hpp"

#include <gtest/gtest.h>

#include "opreg/failure.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::lifecycle {
namespace {

using kelvra::testing::failureOrPlain;

// Flattens each unit to "unit" or "unit@role", for example "nginx@web", so a case can be written
// as a plain list. The order is kept, so the comparisons below also pin the order of the units.
std::vector<std::string> unitNames(const state::NodeState& n) {
  std::vector<std::string> out;
  for (auto& u : state::ServiceUnits(n)) out.push_back(u.Unit + (u.Role.empty() ? "" : "@" + u.Role));
  return out;
}

TEST(ServiceUnits, FollowTheNodeRecord) {
  struct Case {
    const char* name;
    std::function<void(state::NodeState&)> set;
    std::vector<std::string> want;
  };
  // An enabled agent goes in front of ssh, and role units follow the base units in the order of
  // the roles. The last case shows that role names are case sensitive ("Web" adds nothing) and
  // that backup has no unit of its own.
  std::vector<Case> cases = {
      {"bare node", [](auto&) {}, {"ssh", "nftables", "fail2ban"}},
      {"agent, web nginx_apache",
       [](auto& n) { n.Agent.Enabled = true, n.Roles = {"web"}, n.Webserver = "nginx_apache"; },
       {"kelvra-agent", "ssh", "nftables", "fail2ban", "nginx@web", "apache2@web"}},
      {"cPGuard, watch off",
       [](auto& n) { n.Firewall.Provider = "cpguard", n.Firewall.Watch.Watch = "off"; }, {"ssh"}},
      {"explicit nftables", [](auto& n) { n.Firewall.Provider = "nftables"; }, {"ssh", "nftables", "fail2ban"}},
      {"web nginx", [](auto& n) { n.Roles = {"web"}, n.Webserver = "nginx"; },
       {"ssh", "nftables", "fail2ban", "nginx@web"}},
      {"web apache", [](auto& n) { n.Roles = {"web"}, n.Webserver = "apache"; },
       {"ssh", "nftables", "fail2ban", "apache2@web"}},
      {"web litespeed, empty web server elsewhere",
       [](auto& n) { n.Roles = {"web"}, n.Webserver = "litespeed"; },
       {"ssh", "nftables", "fail2ban", "lshttpd@web"}},
      {"web without a web server", [](auto& n) { n.Roles = {"web"}; },
       {"ssh", "nftables", "fail2ban", "nginx@web", "apache2@web"}},
      {"db, mail, dns, ftp, backup, Web in capitals",
       [](auto& n) { n.Roles = {"Web", "db", "mail", "dns", "ftp", "backup"}; },
       {"ssh", "nftables", "fail2ban", "mariadb@db", "postfix@mail", "dovecot@mail", "rspamd@mail",
        "valkey-server@mail", "pdns@dns", "proftpd@ftp"}},
  };
  for (auto& c : cases) {
    // A fresh record for each case, so a setting from one case cannot leak into the next.
    state::NodeState n;
    c.set(n);
    EXPECT_EQ(unitNames(n), c.want) << c.name;
  }
  state::NodeState n;
  n.Roles = {"web"}, n.Webserver = "nginx_apache";
  // Indexes 3 and 4 are the first role units, after ssh, nftables and fail2ban.
  EXPECT_EQ(state::ServiceUnits(n)[3].Description, "the nginx web server, in front");
  EXPECT_EQ(state::ServiceUnits(n)[4].Description, "the Apache web server, behind nginx");
  ASSERT_TRUE(state::FindServiceUnit(n, "ssh"));
  EXPECT_EQ(state::FindServiceUnit(n, "ssh")->Protected, "stopping sshd is the one change that cannot be undone remotely");
  // The lookup takes the name as listed, without the ".service" suffix. The same rule makes a
  // restart of "ssh.service" a not_found refusal further down.
  EXPECT_FALSE(state::FindServiceUnit(n, "ssh.service"));
  EXPECT_FALSE(state::FindServiceUnit(n, "fail2ban")->Protected.size());
}

TEST(SystemdTimestamp, Forms) {
  // CET and CEST have a meaning only relative to a zone, so the test fixes one. The C library
  // picks up the changed variable through tzset, which is why it follows both the set and the
  // unset.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // March gives +01:00 and July +02:00 in this zone. An unknown or absent zone name is read as
  // UTC, while a missing or misspelt weekday or an impossible month gives an empty string.
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Tue 2025-03-04 10:20:30 UTC", "2025-03-04T10:20:30Z"},
      {"  Tue 2025-03-04 10:20:30 CET ", "2025-03-04T10:20:30+01:00"},
      {"Fri 2025-07-04 10:20:30 CEST", "2025-07-04T10:20:30+02:00"},
      {"Tue 2025-03-04 10:20:30 XYZ", "2025-03-04T10:20:30Z"},
      {"Tue 2025-03-04 10:20:30", "2025-03-04T10:20:30Z"},
      {"", ""},
      {"n/a", ""},
      {"2025-03-04 10:20:30 UTC", ""},
      {"Xyz 2025-03-04 10:20:30 UTC", ""},
      {"Tue 2025-13-04 10:20:30 UTC", ""},
  };
  for (auto& c : cases) EXPECT_EQ(parseSystemdTimestamp(c.in), c.want) << c.in;
  unsetenv("TZ");
  tzset();
}

// systemctl show as captured on a Debian 12 host, nginx missing.
constexpr const char* kShow =
    "Id=ssh.service\nActiveState=active\nUnitFileState=disabled\nLoadState=loaded\n"
    "StateChangeTimestamp=Tue 2025-03-04 10:20:30 UTC\n\n"
    "Id=nftables.service\nActiveState=reloading\nUnitFileState=enabled\nLoadState=loaded\n"
    "StateChangeTimestamp=\n\n"
    "Id=fail2ban.service\nActiveState=activating\nUnitFileState=static\nLoadState=loaded\n\n"
    "Id=nginx.service\nActiveState=inactive\nUnitFileState=\nLoadState=not-found\nStateChangeTimestamp=\n\n"
    "Id=apache2.service\nActiveState=failed\nUnitFileState=indirect\nLoadState=loaded\n\n"
    "Id=ssh.socket\nActiveState=active\nUnitFileState=enabled\nLoadState=loaded\n";

// Fixture whose systemctl is a script answering from a text file, so that a test decides what
// systemd reports.
class Systemctl : public ::testing::Test {
 protected:
  // Sets what `systemctl show` prints and the status it exits with. Calling it again in the middle
  // of a test switches the answer.
  void Show(const std::string& out, int status = 0) {
    testing::WriteFile(bin.dir() + "/show.txt", out);
    // The script has three paths. `show` is logged and prints show.txt from its own directory;
    // `cat` is not logged and fails for apache2 alone; any other verb is logged and succeeds,
    // except on fail2ban, where it prints "nope" and exits 1. Because `cat` leaves before the log
    // line, it does not appear in the call lists the tests compare.
    bin.Add("systemctl", "case \"$1\" in show) echo \"systemctl $*\" >> \"$LOG\"; cat \"$(dirname \"$0\")/show.txt\"; exit " +
                             std::to_string(status) + ";; cat) [ \"$2\" = apache2 ] && exit 1; exit 0;; esac\n"
                             "echo \"systemctl $*\" >> \"$LOG\"; [ \"$2\" = fail2ban ] && { echo nope; exit 1; }; exit 0");
  }
  sys::StandIns bin;
};

TEST_F(Systemctl, UnitDetailsAskOnceAndParse) {
  Show(kShow);
  // With no units named, systemctl must not run at all: a bare `systemctl show` prints the
  // properties of the manager itself.
  EXPECT_TRUE(unitDetails({}).empty());
  EXPECT_EQ(bin.Calls(), "");
  auto d = unitDetails({"ssh", "nginx", "ssh.socket"});
  EXPECT_EQ(bin.Calls(),
            "systemctl show --property=Id --property=ActiveState --property=UnitFileState --property=LoadState "
            "--property=StateChangeTimestamp ssh nginx ssh.socket\n");
  // A service is found under its short name as well as its full Id. A name that already ends in
  // ".socket" gets no ".service" added, and that is tested with count because operator[] would
  // create the entry.
  EXPECT_EQ(d["ssh"].since, "2025-03-04T10:20:30Z");
  EXPECT_EQ(d["ssh.service"].active, "active");
  EXPECT_TRUE(d["ssh"].loaded);
  EXPECT_FALSE(d["nginx"].loaded);
  EXPECT_EQ(d["ssh.socket"].enabled, "enabled");
  EXPECT_EQ(d.count("ssh.socket.service"), 0u);
  Show(kShow, 1);  // a failed call's output still counts
  EXPECT_TRUE(unitDetails({"ssh"})["ssh"].loaded);
  // No output gives no entries, which the view later shows as "unknown".
  Show("", 1);
  EXPECT_TRUE(unitDetails({"ssh"}).empty());
}

TEST_F(Systemctl, ServicesViewAndText) {
  Show(kShow);
  state::NodeState n;
  // No web server is set, so the web role brings both nginx and apache2: three base rows plus two
  // make five.
  n.Roles = {"web"};
  NodeServicesView v = servicesView(n);
  ASSERT_EQ(v.Services.size(), 5u);
  auto& ssh = v.Services[0];
  // ssh.service is disabled in the sample but ssh.socket is enabled, and the socket starts the
  // daemon on demand. The row therefore counts as started at boot and names the unit responsible.
  EXPECT_EQ(ssh.Enabled, "enabled (ssh.socket)");
  EXPECT_TRUE(ssh.AtBoot);
  EXPECT_TRUE(ssh.Running);
  EXPECT_FALSE(v.Services[1].Running);  // reloading
  EXPECT_TRUE(v.Services[2].AtBoot);    // static
  EXPECT_TRUE(v.Services[2].Running);   // activating
  EXPECT_FALSE(v.Services[3].Installed);
  EXPECT_EQ(v.Services[3].Enabled, "unknown");
  EXPECT_FALSE(v.Services[4].AtBoot);  // indirect
  EXPECT_EQ(v.Down, 2);                // nftables and apache2, not the absent nginx
  // Columns have a minimum width and are not cut: "enabled (ssh.socket)" is longer than its column
  // and pushes the description to the right. An absent unit shows "absent" in place of the
  // "inactive" systemd reported.
  EXPECT_EQ(v.Text(),
            "UNIT             STATE      AT BOOT    WHAT IT IS\n"
            "ssh              active     enabled (ssh.socket) the SSH daemon\n"
            "nftables         reloading  enabled    loads the firewall ruleset at boot\n"
            "fail2ban         activating static     watches the logs and bans what keeps failing\n"
            "nginx            absent     unknown    the nginx web server, in front\n"
            "apache2          failed     indirect   the Apache web server, behind nginx\n"
            "\n"
            "2 service(s) are not running");
  Show("", 1);  // systemd silent: every row unknown, nothing counted
  v = servicesView(n);
  EXPECT_EQ(v.Services[0].Active, "unknown");
  EXPECT_EQ(v.Services[0].Enabled, "unknown");
  EXPECT_EQ(v.Down, 0);
  // A view without rows prints a sentence instead of a bare table header.
  EXPECT_EQ(NodeServicesView{}.Text(), "this node manages no services");
}

// Adds to the systemctl script a node saved under a scoped root and a context whose messages land
// in one string.
class Act : public Systemctl {
 protected:
  void SetUp() override {
    state::NodeState n;
    // Mixed case on purpose: the power tests confirm with the lower-case form.
    n.Hostname = "Web1.Example.net";
    n.Agent.Enabled = true;
    n.Roles = {"web"};
    ASSERT_TRUE(n.Save());
    Show(kShow);
    ctx.Actor = "alice";
    // Log and Warn append to the same string, so a test can check the order of messages across
    // both.
    ctx.Log = [this](const std::string& l) { logs += l + "\n"; };
    ctx.Warn = [this](const std::string& l) { logs += l + "\n"; };
    // Logs its arguments first and then fails if a file named "fail" lies beside it, so a test can
    // make shutdown fail later on without replacing the script.
    bin.Add("shutdown", "echo \"shutdown $*\" >> \"$LOG\"; [ -e \"$(dirname \"$0\")/fail\" ] && exit 1; exit 0");
    // Prints nothing, so the machine offers no name to fall back on unless a test replaces this
    // script.
    bin.Add("hostname", "exit 0");
  }
  testing::ScopedRoot root;
  opreg::Ctx ctx;
  std::string logs;
};

// Each expected text starts with the kind of failure and the field it concerns, then the message.
// " nftables " shows that the unit is trimmed before it is looked up. The sample output lists
// apache2 as loaded, so its refusal comes from the failing `cat`, not from `show`.
TEST_F(Act, Refusals) {
  struct {
    const char* action;
    const char* unit;
    std::string want;
  } cases[] = {
      {"stop", "ssh", "forbidden/action: ssh cannot be stopped through the API: stopping sshd is the one change "
                      "that cannot be undone remotely"},
      {"disable", "kelvra-agent",
       "forbidden/action: kelvra-agent cannot be disabled through the API: stopping the agent from the panel would "
       "cut the connection this instruction arrived on, and nothing left on the machine could start it again"},
      {"stop", " nftables ", "forbidden/action: nftables cannot be stopped through the API: Debian's "
                             "nftables.service flushes the whole ruleset when it stops, which would take the "
                             "firewall off rather than restart it"},
      {"restart", "ssh.service", "not_found/unit: \"ssh.service\" is not a service this node manages; `kelvctl "
                                 "node service list` names the ones it does"},
      {"kill", "ssh", "invalid_parameter/action: action is one of start, stop, restart, reload, enable or "
                      "disable; got \"kill\""},
      {"start", "apache2", "not_found/unit: apache2 is a service of this node's roles but it is not installed on "
                           "the machine; `kelvctl reconcile` installs what the roles need"},
      {"restart", "fail2ban", "conflict/unit: systemd refused to restart fail2ban: systemctl restart fail2ban: exit "
                              "status 1\nnope\n"},
  };
  for (auto& c : cases) {
    auto r = nodeServiceAct(ctx, {.Action = c.action, .Unit = c.unit});
    ASSERT_FALSE(r) << c.action << " " << c.unit;
    EXPECT_EQ(failureOrPlain(r.error()), c.want);
  }
  // Of the seven requests just this one got as far as changing a unit; the others were turned down
  // beforehand.
  EXPECT_EQ(bin.Calls(), "systemctl restart fail2ban\n");
}

TEST_F(Act, ActsAndWarns) {
  // Stopping ssh is refused but restarting it is allowed.
  ASSERT_TRUE(nodeServiceAct(ctx, {.Action = "restart", .Unit = "ssh"}));
  ASSERT_TRUE(nodeServiceAct(ctx, {.Action = "reload", .Unit = "nftables"}));
  auto r = nodeServiceAct(ctx, {.Action = "enable", .Unit = "nftables"});
  ASSERT_TRUE(r);
  // Six rows: the agent, three base units, nginx and apache2.
  EXPECT_EQ(r->Services.size(), 6u);
  ASSERT_TRUE(nodeServiceAct(ctx, {.Action = "start", .Unit = "nftables"}));
  // The sample keeps nftables in "reloading", which does not count as running. Enable and start
  // therefore each add a warning, while the plain reload on the same state adds none.
  EXPECT_EQ(logs,
            "ssh: restarted\nnftables: reloaded\nnftables: enabled at boot\n"
            "warning: nftables will start at the next boot but is not running now; start it as well if that is "
            "what you meant\n"
            "nftables: started\n"
            "warning: nftables is reloading after the start — read its journal with `journalctl -xeu nftables`\n");
}

TEST_F(Act, ConfirmHostname) {
  state::NodeState n;
  n.Hostname = "Web1.Example.net";
  // The result is an error, so false means the name was accepted. Surrounding blanks and letter
  // case do not matter.
  EXPECT_FALSE(confirmHostname(n, " web1.example.NET ", "reboot"));
  EXPECT_EQ(failureOrPlain(confirmHostname(n, "web2.example.net", "reboot")),
            "parameter_required/confirm: a reboot stops every website, mailbox and database on this machine. "
            "Confirm it by naming the node: --confirm Web1.Example.net");
  // With no name on record and none from the machine, an empty confirmation must still be refused,
  // or "" would match "".
  n.Hostname = "";
  EXPECT_TRUE(confirmHostname(n, "", "shutdown"));  // `hostname -f` says nothing
  // Now the machine's own name takes the place of the missing record, with its blanks trimmed.
  bin.Add("hostname", "echo ' box.example.net '");
  EXPECT_FALSE(confirmHostname(n, "box.example.net", "shutdown"));
}

TEST_F(Act, PowerScheduleNowAndCancel) {
  auto r = nodePowerReboot(ctx, {.Confirm = "web1.example.net"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Reason, "requested by alice");
  EXPECT_EQ(r->Cancel, "kelvctl node power cancel");
  auto at = base::ParseRFC3339(r->At);
  ASSERT_TRUE(at);
  // The default delay is one minute; five seconds of slack allow for a slow run.
  EXPECT_NEAR(at->Sub(base::Time::Now()).SecondsF(), 60, 5);
  EXPECT_EQ(r->Text(), base::Sprintf("reboot scheduled for %s\nreason        requested by alice\n"
                                     "cancel with   kelvctl node power cancel", r->At));
  // Without an actor, messages speak of "an administrator".
  ctx.Actor = "";
  r = nodePowerShutdown(ctx, {.Confirm = "web1.example.net", .Now = true, .Reason = " disk swap "});
  ASSERT_TRUE(r);
  // An immediate shutdown leaves no time to cancel, so no cancel command is offered.
  EXPECT_EQ(r->Cancel, "");
  EXPECT_EQ(r->Reason, "disk swap");
  // A reason with a line break is refused, and so is a wrong node name. Neither leaves a line in
  // the shutdown log checked next.
  EXPECT_FALSE(nodePowerReboot(ctx, {.Confirm = "web1.example.net", .Reason = "a\nb"}));
  EXPECT_FALSE(nodePowerReboot(ctx, {.Confirm = "nope"}));
  EXPECT_EQ(bin.Calls().substr(bin.Calls().find("shutdown")),
            "shutdown -r +1 Kelvra: requested by alice\nshutdown -h now Kelvra: disk swap\n");
  auto c = nodePowerCancel(ctx, {});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Text(), "the scheduled reboot or shutdown was cancelled");
  // From here on shutdown fails. Cancelling still succeeds and logs "nothing was scheduled", while
  // a reboot reports the failed command as an error.
  testing::WriteFile(bin.dir() + "/fail", "");
  ASSERT_TRUE(nodePowerCancel(ctx, {}));
  r = nodePowerReboot(ctx, {.Confirm = "web1.example.net"});
  ASSERT_FALSE(r);
  EXPECT_EQ(failureOrPlain(r.error()), "plain: scheduling the reboot failed: shutdown -r +1 Kelvra: requested by an "
                               "administrator: exit status 1\n");
  EXPECT_NE(logs.find("reboot in 1 minute; cancel with `kelvctl node power cancel`\n"
                      "warning: this node will stop answering — reboot was asked for by alice\n"
                      "shutdown now\nwarning: this node will stop answering — shutdown was asked for by an "
                      "administrator\nthe scheduled reboot or shutdown was cancelled\nnothing was scheduled\n"),
            std::string::npos)
      << logs;
}

}  // namespace
}  // namespace kelvra::lifecycle
