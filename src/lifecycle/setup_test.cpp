#include "lifecycle/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "state/node.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::lifecycle {
namespace {

// Traces the rewrite: in the first case the runs of spaces become single tabs and "defaults"
// becomes "defaults,usrquota", while the comment and the /boot line stay byte for byte. Four
// fields are the least that can be changed, because the options are the fourth; with three the
// line is left alone. A text without a final newline must not gain one.
TEST(Setup, FstabGainsUserQuotaOnAnExt4RootOnly) {
  struct Case {
    std::string name, fstab, want;
    bool changed;
  } cases[] = {
      {"ext4 root with defaults", "# comment\nUUID=ab  /   ext4   defaults   0   1\nUUID=cd /boot ext2 defaults 0 2\n",
       "# comment\nUUID=ab\t/\text4\tdefaults,usrquota\t0\t1\nUUID=cd /boot ext2 defaults 0 2\n", true},
      {"already on", "UUID=ab / ext4 errors=remount-ro,usrquota 0 1\n",
       "UUID=ab / ext4 errors=remount-ro,usrquota 0 1\n", false},
      {"not ext4", "/dev/sda1 / xfs defaults 0 1\n", "/dev/sda1 / xfs defaults 0 1\n", false},
      {"four fields, no final newline", "/dev/vda1\t/ ext4 rw", "/dev/vda1\t/\text4\trw,usrquota", true},
      {"too few fields", "/dev/vda1 / ext4\n", "/dev/vda1 / ext4\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, changed] = fstabWithUserQuota(c.fstab);
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(changed, c.changed);
  }
}

// Stand-ins for what this machine cannot do: the package manager, systemd's
// tools, sysctl, sshd's test and the quota tools (this kernel has no quota).
class BaseSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"apt-get", "systemd-tmpfiles", "sysctl", "systemctl", "mount", "quotacheck", "quotaon"})
      standins.Add(p, std::string("echo \"") + p + " $*\" >> \"$LOG\"");
    standins.Add("sshd", "echo \"sshd $*\" >> \"$LOG\"; [ -e \"" + paths::At("/sshd-broken") +
                             "\" ] && { echo '/etc/ssh/sshd_config line 3: Bad configuration option: Nonsense'; exit 255; }; "
                             "exit 0");
    hooks = setupHooks();
    setupHooks().reconcileFail2ban = [](opreg::Ctx&, const state::NodeState&) { return base::Error(); };
    // Quota reported as off makes base set-up go through quotacheck and quotaon; a test that wants
    // them skipped replaces this.
    setupHooks().quotaActive = [] { return false; };
    // An ext4 root without usrquota, the one kind of line the rewrite changes.
    testing::WriteFile(paths::At("/etc/fstab"), "UUID=ab / ext4 defaults 0 1\n");
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
    ctx.Warn = [this](const std::string& l) { warnings.push_back(l); };
  }
  void TearDown() override { setupHooks() = hooks; }
  // Returns the commands logged since the last call and removes the log, so each use covers only
  // what ran in between. Keep the result if it is needed twice.
  std::string calls() {
    std::string c = standins.Calls();
    ::unlink(standins.Log().c_str());
    return c;
  }

  // Declared first, so the root is in place before the other members are built and outlives them.
  testing::ScopedRoot root;
  sys::StandIns standins;
  SetupHooks hooks;
  opreg::Ctx ctx;
  state::NodeState node;
  std::vector<std::string> logs, warnings;
};

// Runs base set-up twice on one root. The first run writes every file and applies it; the second
// finds the same content and must leave out sysctl, the sshd test and the reload.
TEST_F(BaseSetup, WritesItsFilesAndAppliesOnlyWhatChanged) {
  // A key has to be there, or the SSH drop-in is skipped with a warning.
  testing::WriteFile(paths::At("/root/.ssh/authorized_keys"), "ssh-ed25519 AAAA root@x\n");
  ASSERT_FALSE(baseSetup(ctx, node));
  EXPECT_EQ(testing::ReadFile(paths::At("/etc/tmpfiles.d/kelvra.conf")),
            "d /run/kelvra 0755 root root -\nd /run/kelvra/php 0755 root root -\n");
  EXPECT_EQ(testing::ReadFile(paths::At("/etc/sysctl.d/90-kelvra.conf")),
            "# Kelvra hardening\nnet.ipv4.tcp_syncookies = 1\nnet.ipv4.conf.all.rp_filter = 1\n"
            "net.ipv4.conf.all.accept_redirects = 0\nnet.ipv6.conf.all.accept_redirects = 0\n"
            "net.ipv4.conf.all.send_redirects = 0\nnet.ipv4.conf.all.accept_source_route = 0\n"
            "net.ipv6.conf.all.accept_source_route = 0\nkernel.dmesg_restrict = 1\nfs.suid_dumpable = 0\n");
  EXPECT_EQ(testing::ReadFile(paths::At("/etc/ssh/sshd_config.d/50-kelvra.conf")),
            "# Kelvra hardening\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\nX11Forwarding no\nMaxAuthTries 4\n");
  EXPECT_EQ(testing::ReadFile(paths::At("/etc/logrotate.d/kelvra")),
            "/var/log/kelvra/domains/*.log /var/log/kelvra/php/*.log {\n\tweekly\n\trotate 8\n\tcompress\n"
            "\tdelaycompress\n\tmissingok\n\tnotifempty\n\tcreate 0640\n\tsharedscripts\n\tpostrotate\n"
            "\t\tsystemctl reload nginx apache2 2>/dev/null || true\n\tendscript\n}\n");
  EXPECT_EQ(testing::ReadFile(paths::At("/etc/fstab")), "UUID=ab\t/\text4\tdefaults,usrquota\t0\t1\n");
  struct stat st{};
  ASSERT_EQ(::stat(paths::At("/etc/fstab").c_str(), &st), 0);
  // The rewritten fstab has to stay readable to every user.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The order matters as much as the commands: sshd -t comes before the reload, so a refused
  // configuration is never loaded, and the remount with usrquota comes before the quota files are
  // built and quota is switched on.
  EXPECT_EQ(calls(),
            "apt-get -o DPkg::Lock::Timeout=600 install -y -qq nftables fail2ban quota curl iputils-ping dnsutils unzip "
            "rsync\nsystemd-tmpfiles --create\nsysctl --system\nsshd -t\nsystemctl reload ssh\n"
            "mount -o remount,usrquota /\nquotacheck -cum /\nquotaon -u /\n");
  EXPECT_TRUE(warnings.empty());

  // Again: the tmpfiles run every time, nothing else changed is applied again.
  testing::WriteFile(paths::At("/aquota.user"), "");
  setupHooks().quotaActive = [] { return true; };
  ASSERT_FALSE(baseSetup(ctx, node));
  EXPECT_EQ(calls(),
            "apt-get -o DPkg::Lock::Timeout=600 install -y -qq nftables fail2ban quota curl iputils-ping dnsutils unzip "
            "rsync\nsystemd-tmpfiles --create\nmount -o remount,usrquota /\n");
}

// Sets two kinds of failure side by side: quota that cannot be switched on is only a warning and
// the set-up succeeds, while an sshd configuration that fails its test is an error.
TEST_F(BaseSetup, SSHHardeningSkippedWithoutKeysAndRolledBackWhenRefused) {
  // The file exists but is empty, which has to count as having no keys: turning off password
  // logins then could lock the administrator out.
  testing::WriteFile(paths::At("/root/.ssh/authorized_keys"), "");
  // Replaces the fixture's mount with one that fails, for both runs of this test.
  standins.Add("mount", "echo 'mount: /: mount point not mounted or bad option.'; exit 32");
  ASSERT_FALSE(baseSetup(ctx, node));
  EXPECT_EQ(::access(paths::At("/etc/ssh/sshd_config.d/50-kelvra.conf").c_str(), F_OK), -1);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "[kelvra] warning: no authorized_keys — ssh hardening skipped");
  EXPECT_TRUE(warnings[1].starts_with("[kelvra] warning: quota not active: mount -o remount,usrquota /: exit status 32"))
      << warnings[1];
  // Without keys not even the sshd test runs. Reading the log also clears it, so the reload check
  // at the end covers the second run alone.
  EXPECT_EQ(calls().find("sshd"), std::string::npos);

  testing::WriteFile(paths::At("/root/.ssh/authorized_keys"), "ssh-ed25519 AAAA root@x\n");
  testing::WriteFile(paths::At("/sshd-broken"), "");
  base::Error err = baseSetup(ctx, node);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("invalid sshd config, hardening rolled back: sshd -t: exit status 255"))
      << err.Message();
  // The daemon's own output has to reach the message, since it names the line to mend.
  EXPECT_NE(err.Message().find("Bad configuration option: Nonsense"), std::string::npos);
  // The drop-in has to be in place for sshd to test it, so a refusal must take it away again; left
  // there, it could keep sshd from starting next time.
  EXPECT_EQ(::access(paths::At("/etc/ssh/sshd_config.d/50-kelvra.conf").c_str(), F_OK), -1);
  EXPECT_EQ(calls().find("reload ssh"), std::string::npos);
}

// Recording role installs.
std::vector<std::string> installs;
base::Error failEngine;

// Replaces the install hooks with ones that note their call in installs, so a test sees which
// installs addRole chose, in what order and with which options. No package manager is involved.
class AddRole : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks = setupHooks();
    // These two outlive a test, so each one starts by resetting them.
    installs.clear();
    failEngine = {};
    SetupHooks& h = setupHooks();
    h.requireInstallableSeries = [](std::string_view s) -> base::Result<std::string> {
      installs.push_back("series " + std::string(s));
      // Hands the series back unchanged, so the recorded series equals the one asked for.
      return std::string(s);
    };
    h.installEngine = [](opreg::Ctx&, const state::NodeState& n) {
      installs.push_back("engine " + n.Database.Series);
      return failEngine;
    };
    h.engineLabel = [](const state::NodeState&) { return std::string("MariaDB"); };
    h.installRoleDNS = [](opreg::Ctx&, const state::NodeState&, const roleOptions& o) {
      installs.push_back("dns " + o.DNSMode);
      return base::Error();
    };
    h.installRoleMail = [](opreg::Ctx&, state::NodeState& n, bool clamav) {
      installs.push_back(std::string("mail clamav=") + (clamav ? "yes" : "no"));
      // Changes the node as an install may, and never turns ClamAV off again. The repeat test
      // relies on such changes being saved.
      n.Mail.ClamAV = n.Mail.ClamAV || clamav;
      return base::Error();
    };
    h.installRoleFTP = [](opreg::Ctx&, const state::NodeState&) {
      installs.push_back("ftp");
      return base::Error();
    };
    h.installRoleBackup = [](opreg::Ctx&, state::NodeState& n, const roleOptions& o) {
      installs.push_back("backup " + o.BackupTarget);
      n.Backup.Target = o.BackupTarget;
      return base::Error();
    };
    // Only db brings a tool here, which is enough to show that a new role's default tools are
    // recorded along with it.
    h.applyRoleTools = [](opreg::Ctx&, state::NodeState& n, std::string_view role) {
      if (role == "db") n.AddTool("mysqltuner");
    };
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
  }
  void TearDown() override { setupHooks() = hooks; }
  // The node record as saved, "" when it was never saved.
  std::string saved() { return testing::ReadFile(paths::At("/etc/kelvra/node.yaml")); }

  testing::ScopedRoot root;
  SetupHooks hooks;
  opreg::Ctx ctx;
  std::vector<std::string> logs;
};

TEST_F(AddRole, NewRolesAreInstalledRecordedAndSaved) {
  state::NodeState node;
  // The series is resolved before the engine is installed, and the engine hook already sees it in
  // the node.
  ASSERT_FALSE(addRole(ctx, node, "db", {.DBSeries = "10.11"}));
  EXPECT_EQ(installs, (std::vector<std::string>{"series 10.11", "engine 10.11"}));
  EXPECT_EQ(node.Roles, std::vector<std::string>{"db"});
  EXPECT_EQ(node.Tools, std::vector<std::string>{"mysqltuner"});
  // Loaded back from disk, because the node in memory would look right even if nothing had been
  // saved.
  auto back = state::LoadNode();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Roles, std::vector<std::string>{"db"});
  EXPECT_EQ(back->Database.Series, "10.11");
  EXPECT_EQ(logs, std::vector<std::string>{"role db: installing MariaDB"});

  // A failing engine install leaves the series recorded and the role off.
  state::NodeState fresh;
  failEngine = base::New("apt-get: exit status 100");
  ::unlink(paths::At("/etc/kelvra/node.yaml").c_str());
  // The error gains the role as prefix. The record was deleted just before, so what is loaded next
  // can only come from this failed install.
  base::Error err = addRole(ctx, fresh, "db", {.DBSeries = "11.4"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "role db: apt-get: exit status 100");
  back = state::LoadNode();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Database.Series, "11.4");
  EXPECT_TRUE(back->Roles.empty());

  // An install that is not built fails its role; an unknown role is refused.
  setupHooks().installRoleFTP = nullptr;
  // The hook's name appears in the message, so a missing registration can be told from an install
  // that failed.
  EXPECT_EQ(addRole(ctx, fresh, "ftp", {}).Message(), "role ftp: installRoleFTP is not built yet");
  EXPECT_EQ(addRole(ctx, fresh, "php", {}).Message(), "role php: role php not yet available");
}

// The node has every role but no recorded series, and counts as serving 11.8: asking for 11.8 is a
// plain repeat, asking for 10.11 a conflict. In neither case is the series hook called. Mail with
// ClamAV, dns and backup run their install again; of these, mail and backup save the record, and
// dns does not.
TEST_F(AddRole, RepeatInstallsOfARoleTheNodeHas) {
  struct Case {
    std::string role;
    roleOptions options;
    std::vector<std::string> installs;
    bool saves;
    std::string error, log;
  } cases[] = {
      {"db", {}, {}, false, "", "role db is already installed"},
      {"db", {.DBSeries = "11.8"}, {}, false, "", "role db is already installed"},
      {"db", {.DBSeries = "10.11"}, {}, false,
       "this node already serves MariaDB 11.8. A series is not changed by installing the role again — run `kelvctl db "
       "series set 10.11`, which refuses while the node holds a database, and move the accounts if it does",
       ""},
      {"web", {}, {}, false, "", "role web is already installed"},
      {"ftp", {}, {}, false, "", "role ftp is already installed"},
      {"mail", {}, {}, false, "", "role mail is already installed"},
      {"mail", {.ClamAV = true}, {"mail clamav=yes"}, true, "", ""},
      {"dns", {.DNSMode = "secondary"}, {"dns secondary"}, false, "", ""},
      {"backup", {.BackupTarget = "s3"}, {"backup s3"}, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role + " " + c.options.DBSeries);
    ::unlink(paths::At("/etc/kelvra/node.yaml").c_str());
    // Together with the deleted record this clears the traces of the previous case, so whatever is
    // found below was done by this one.
    installs.clear();
    logs.clear();
    state::NodeState node;
    node.Roles = {"db", "web", "ftp", "mail", "dns", "backup"};
    base::Error err = addRole(ctx, node, c.role, c.options);
    EXPECT_EQ(err ? err.Message() : "", c.error);
    // The conflict has to be a typed failure as well, because a caller picks out the code and the
    // field without reading the text.
    if (c.error.find("MariaDB") != std::string::npos) {
      auto f = base::As<opreg::Failure>(err);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->Code, "conflict");
      EXPECT_EQ(f->Field, "db_series");
    }
    EXPECT_EQ(installs, c.installs);
    // A record that was never written reads as "", so this tells whether the case saved.
    EXPECT_EQ(!saved().empty(), c.saves);
    EXPECT_EQ(logs.empty() ? "" : logs[0], c.log);
  }
}

// The web role's install with stand-ins for apt-get and systemctl and a
// recording web server package step (its own suite covers it).
class InstallWeb : public BaseSetup {
 protected:
  void SetUp() override {
    BaseSetup::SetUp();
    webCalls.clear();
    SetupHooks& h = setupHooks();
    h.ensureWebserverPackages = [](opreg::Ctx&, const state::NodeState&, const std::string& provider) {
      webCalls.push_back("packages " + provider);
      return base::Error();
    };
    h.configureApache = [] {
      webCalls.push_back("configureApache");
      return base::Error();
    };
    h.installGeoIPTimer = [] {
      webCalls.push_back("geoip timer");
      return base::Error();
    };
    testing::WriteFile(paths::At("/etc/nginx/sites-enabled/default"), "server {}\n");
  }
  // Static because the hooks' lambdas cannot capture the fixture; it therefore carries over
  // between tests and is cleared in SetUp.
  static inline std::vector<std::string> webCalls;
};

// One row for each provider. configureApache runs for the two that include Apache, Debian's
// default site goes only for the two that include nginx, and litespeed gets neither the PHP
// packages nor goaccess. The cron package and both timers are common to all four.
TEST_F(InstallWeb, ProvidersGetTheirPackagesPHPAndTheRenewalTimer) {
  struct Case {
    std::string provider;
    std::vector<std::string> web;
    bool php, defaultSiteGone;
  } cases[] = {
      {"nginx", {"packages nginx", "geoip timer"}, true, true},
      {"nginx_apache", {"packages nginx_apache", "configureApache", "geoip timer"}, true, true},
      {"apache", {"packages apache", "configureApache", "geoip timer"}, true, false},
      {"litespeed", {"packages litespeed", "geoip timer"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    // Put back for each case, as an earlier provider may have removed it.
    testing::WriteFile(paths::At("/etc/nginx/sites-enabled/default"), "server {}\n");
    webCalls.clear();
    node.Webserver = c.provider;
    ASSERT_FALSE(installRoleWeb(ctx, node));
    EXPECT_EQ(webCalls, c.web);
    // Read once and kept, because reading clears the log.
    const std::string apt = calls();
    EXPECT_NE(apt.find("install -y -qq cron\n"), std::string::npos) << apt;
    EXPECT_EQ(apt.find("goaccess") != std::string::npos, c.php) << apt;
    // The text spans two commands, so it also proves that the packaged php8.5-fpm service is
    // disabled directly after the install, with nothing in between.
    EXPECT_EQ(apt.find("install -y -qq php8.5-fpm php8.5-mysql php8.5-curl php8.5-gd php8.5-mbstring php8.5-xml "
                       "php8.5-zip php8.5-intl\nsystemctl disable --now php8.5-fpm\n") != std::string::npos,
              c.php)
        << apt;
    // The renewal timer's enable --now reloads systemd itself.
    EXPECT_NE(apt.find("systemctl enable --now kelvra-ssl-renew.timer\n"), std::string::npos) << apt;
    EXPECT_EQ(::access(paths::At("/etc/nginx/sites-enabled/default").c_str(), F_OK) != 0, c.defaultSiteGone);
  }
  // Fires at midnight plus a random delay of up to an hour; Persistent makes systemd catch up on a
  // run missed while the machine was off.
  EXPECT_EQ(testing::ReadFile(paths::At("/etc/systemd/system/kelvra-ssl-renew.timer")),
            "[Unit]\nDescription=Kelvra daily SSL renewal\n\n[Timer]\nOnCalendar=daily\nRandomizedDelaySec=1h\n"
            "Persistent=true\n\n[Install]\nWantedBy=timers.target\n");
  // The log is not cleared between cases, so its first line belongs to the nginx row.
  EXPECT_EQ(logs.front(), "role web: installing the nginx provider and PHP");
}

TEST_F(InstallWeb, AMissingVisitorReportToolOnlyLogsAndAFailedPackageStepStops) {
  // Only a call that mentions goaccess exits 100; the other package installs still succeed, which
  // isolates the one failure that may be passed over.
  standins.Add("apt-get", "echo \"apt-get $*\" >> \"$LOG\"; case \"$*\" in *goaccess*) exit 100;; esac");
  node.Webserver = "nginx";
  ASSERT_FALSE(installRoleWeb(ctx, node));
  EXPECT_NE(std::find_if(logs.begin(), logs.end(),
                         [](const std::string& l) {
                           return l.starts_with(
                               "role web: goaccess could not be installed, so this node writes no visitor reports: ");
                         }),
            logs.end());

  setupHooks().ensureWebserverPackages = [](opreg::Ctx&, const state::NodeState&, const std::string&) {
    return base::New("E: Unable to locate package nginx");
  };
  // Throws away the commands of the first install, so that the last check sees the failing one
  // alone.
  calls();
  EXPECT_EQ(installRoleWeb(ctx, node).Message(), "E: Unable to locate package nginx");
  // An empty log shows that the package step comes before any command and that its failure stops
  // the rest.
  EXPECT_EQ(calls(), "");
}

// Reads the real interfaces, so it can only say what must not be returned: loopback or link-local
// addresses. On a machine without a network both values may be empty and the test still passes.
TEST(Setup, DetectsTheMachinesAddresses) {
  auto [v4, v6] = detectIPs();
  EXPECT_NE(v4, "127.0.0.1");
  EXPECT_FALSE(v6.starts_with("fe80")) << v6;
  EXPECT_NE(v6, "::1");
}

}  // namespace
}  // namespace kelvra::lifecycle
