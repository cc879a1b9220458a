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

}  // namespace
}  // namespace kelvra::firewall
