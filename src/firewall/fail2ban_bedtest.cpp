// The rendered fail2ban files against the real fail2ban of the test bed: the
// configuration check, and a ban that lands in the firewall's temporary deny
// set through the kelvra-nft action.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firewall/fail2ban.hpp"
#include "firewall/nft.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::firewall {
namespace {

using ::testing::HasSubstr;

const std::string kConf = "/tmp/kelvra-f2b/conf";
const std::string kLog = "/tmp/kelvra-f2b/dovecot.log";

Jail LogJail() {
  return Jail{.Name = "dovecot", .Filter = "dovecot", .Units = {"dovecot"}, .LogPath = kLog,
              .Ports = "pop3,pop3s,imap,imaps,submission,465,sieve", .Why = "mailbox logins"};
}

// A copy of the bed's /etc/fail2ban holding the rendered files.
void Install(testing::Bed& bed, const Watch& w) {
  auto r = bed.Sh("rm -rf /tmp/kelvra-f2b && mkdir -p /tmp/kelvra-f2b && cp -a /etc/fail2ban " + kConf +
                  " && rm -f " + kConf + "/jail.d/* && touch " + kLog);
  ASSERT_EQ(r.status, 0) << r.err;
  bed.WriteFile(kConf + "/jail.d/kelvra.local", RenderJails(w));
  bed.WriteFile(kConf + "/action.d/kelvra-nft.conf", RenderBanAction());
}

TEST(Fail2banBed, RenderedFilesPassTheCheck) {
  testing::Bed& bed = testing::Bed::Shared();
  Watch w{.Enabled = true, .BanTime = 3600, .FindTime = 600, .MaxRetry = 5, .IgnoreIP = {"127.0.0.1/8", "::1"}};
  w.Jails = {LogJail(),
             Jail{.Name = "sshd", .Filter = "sshd", .Units = {"ssh"}, .Ports = "22", .MaxRetry = 3, .Why = "SSH logins"},
             Jail{.Name = "postfix", .Filter = "postfix", .Identifiers = {"postfix/smtpd"}, .Ports = "smtp", .Off = true}};
  Install(bed, w);
  auto r = bed.Exec({"fail2ban-client", "-c", kConf, "-t"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("OK: configuration test is successful"));
}

TEST(Fail2banBed, ABanLandsInTheTemporaryDenySet) {
  testing::Bed& bed = testing::Bed::Shared();
  Watch w{.Enabled = true, .BanTime = 3600, .FindTime = 600, .MaxRetry = 5};
  w.Jails = {LogJail()};
  Install(bed, w);
  bed.WriteFile("/tmp/kelvra-f2b/ruleset.nft", RenderNFT(Desired{}).value());
  auto load = bed.Exec({"nft", "-f", "/tmp/kelvra-f2b/ruleset.nft"});
  ASSERT_EQ(load.status, 0) << load.err;
  auto start = bed.Exec({"fail2ban-client", "-c", kConf, "start"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  auto ban = bed.Exec({"fail2ban-client", "-c", kConf, "set", "dovecot", "banip", "192.0.2.9"});
  EXPECT_EQ(ban.status, 0) << ban.out << ban.err;
  std::string set;
  for (int i = 0; i < 50 && set.find("192.0.2.9") == std::string::npos; i++) {
    set = bed.Exec({"nft", "list", "set", "inet", "filter", std::string(SetTempDeny4)}).out;
    if (set.find("192.0.2.9") == std::string::npos) bed.Sh("sleep 0.1");
  }
  EXPECT_THAT(set, HasSubstr("192.0.2.9 timeout 1h"));
  EXPECT_THAT(set, HasSubstr("comment \"fail2ban:dovecot\""));
  auto unban = bed.Exec({"fail2ban-client", "-c", kConf, "set", "dovecot", "unbanip", "192.0.2.9"});
  EXPECT_EQ(unban.status, 0) << unban.out << unban.err;
  set = bed.Exec({"nft", "list", "set", "inet", "filter", std::string(SetTempDeny4)}).out;
  EXPECT_THAT(set, ::testing::Not(HasSubstr("192.0.2.9")));
  bed.Exec({"fail2ban-client", "-c", kConf, "stop"});
}

// The whole road on a node: the firewall applied and the watchers reconciled
// by kelvctl, fail2ban run by systemd, failed FTP logins in a fixture log,
// the ban in the firewall's temporary deny set, and `firewall unban` lifting
// it from both fail2ban and the set.
TEST(Fail2banBed, ANodeBansFromItsLogsAndUnbanLiftsIt) {
  testing::Bed& bed = testing::Bed::Shared();
  auto kelvctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), bed.Kelvctl());
    return bed.Exec(args);
  };
  auto reconcile = [&] {
    return bed.Exec({"env", "KELVCTL_TESTBED_CLI=1", bed.TestbedBinary(), "testbed", "web-reconcile"});
  };
  auto setHolds = [&](const std::string& addr) {
    return bed.Exec({"nft", "list", "set", "inet", "filter", std::string(SetTempDeny4)}).out.find(addr) !=
           std::string::npos;
  };
  ASSERT_EQ(bed.Sh("mkdir -p /var/log/proftpd && : >/var/log/proftpd/proftpd.log").status, 0);
  // The bed's fail2ban has no python3-systemd (a package it only recommends),
  // so the journal jail is switched off and the file-reading one does the work.
  bed.WriteFile("/etc/kelvra/node.yaml",
                "hostname: bed.host.test\nroles:\n    - ftp\nfirewall:\n    watch:\n        disabled:\n            - sshd\n");
  auto r = kelvctl({"firewall", "apply"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("[kelvra] watchers started: sshd (off), proftpd\n"));
  EXPECT_EQ(bed.Exec({"systemctl", "is-active", "fail2ban"}).out, "active\n") << bed.Diagnose("fail2ban.service");
  bool up = false;
  for (int i = 0; i < 100 && !up; i++) {
    up = bed.Exec({"fail2ban-client", "status", "proftpd"}).status == 0;
    if (!up) bed.Sh("sleep 0.1");
  }
  ASSERT_TRUE(up) << bed.Diagnose("fail2ban.service") << bed.Sh("tail -n 30 /var/log/fail2ban.log").out
                  << bed.ReadFile("/etc/fail2ban/jail.d/kelvra.local");

  // A second reconcile with nothing changed neither reloads nor says anything.
  r = reconcile();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("watchers")));

  ASSERT_EQ(bed.Sh("for i in 1 2 3 4 5 6; do echo \"$(date '+%b %e %H:%M:%S') bed proftpd[4242] bed "
                   "(192.0.2.9[192.0.2.9]): USER bob (Login failed): Incorrect password\" "
                   ">>/var/log/proftpd/proftpd.log; done")
                .status,
            0);
  bool banned = false;
  for (int i = 0; i < 200 && !banned; i++) {
    banned = setHolds("192.0.2.9");
    if (!banned) bed.Sh("sleep 0.1");
  }
  ASSERT_TRUE(banned) << bed.Exec({"fail2ban-client", "status", "proftpd"}).out << bed.ReadFile("/var/log/fail2ban.log");
  EXPECT_THAT(bed.Exec({"nft", "list", "set", "inet", "filter", std::string(SetTempDeny4)}).out,
              HasSubstr("comment \"fail2ban:proftpd\""));
  r = kelvctl({"firewall", "list", "--temp", "--json"});
  EXPECT_THAT(r.out, HasSubstr("\"jail\": \"proftpd\""));
  r = kelvctl({"firewall", "watch", "--json"});
  EXPECT_THAT(r.out, HasSubstr("\"banned\": 1"));

  r = kelvctl({"firewall", "unban", "192.0.2.9"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("[kelvra] 192.0.2.9 is no longer banned\n"));
  EXPECT_FALSE(setHolds("192.0.2.9"));
  EXPECT_THAT(bed.Exec({"fail2ban-client", "status", "proftpd"}).out, HasSubstr("Currently banned:\t0"));
  r = kelvctl({"firewall", "unban", "192.0.2.9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("192.0.2.9 is not banned on this node"));

  bed.Exec({"systemctl", "stop", "fail2ban"});
  bed.Exec({"nft", "delete", "table", "inet", "filter"});
  bed.Sh("rm -f /etc/kelvra/node.yaml");
}

}  // namespace
}  // namespace kelvra::firewall
