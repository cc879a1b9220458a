// The fail2ban model, its reconcile, the watch view and unban, with every
// command recorded and fail2ban-client's answers given by the test.
#include "firewall/watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "firewall/desired.hpp"
#include "firewall/fail2ban.hpp"
#include "firewall/netns_testing.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"

namespace kelvra::firewall {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test runs against three process-wide hooks that the fixture replaces: the command machine,
// panelUnitInstalled and nftJSON. The lambdas capture this object, so SetUp keeps the former hooks
// and TearDown must put them back before the object goes; otherwise a later call would reach a
// destroyed fixture.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rec = std::make_unique<CommandsRecorded>(&calls);
    // Taken before the move, which leaves rec empty. The machine is owned elsewhere from then on,
    // and this raw pointer is how a test sets which command fails and what the others print.
    machine = rec.get();
    real = SetMachine(std::move(rec));
    saved_panel = panelUnitInstalled;
    panelUnitInstalled = [this] { return panel; };
    saved_nft = nftJSON;
    nftJSON = [this](const std::vector<std::string>&) { return NftRun{dump, {}}; };
    ctx.Log = [this](const std::string& l) { lines.push_back(l); };
    // Notes and warnings go into one vector, so ElementsAre checks their order among each other as
    // well as their text.
    ctx.Warn = ctx.Log;
    node.Hostname = "web1.example.com";
  }
  void TearDown() override {
    nftJSON = saved_nft;
    panelUnitInstalled = saved_panel;
    SetMachine(std::move(real));
  }
  std::vector<std::string> Names(const Watch& w) {
    std::vector<std::string> out;
    for (const auto& j : w.Jails) out.push_back(j.Name + (j.Off ? " (off)" : ""));
    return out;
  }
  // Two files below the scoped root are enough to count as installed: the client, and the journal
  // module that one test takes away again.
  void InstallFail2ban() {
    testing::WriteFile(paths::At(kFail2banClient), "#!/bin/sh\n");
    testing::WriteFile(paths::At(kPythonJournal), "");
  }
  // Null when the change went through, so ASSERT_NE(f, nullptr) ends a test that was not refused
  // before the fields are read.
  const opreg::Failure* Refusal(const base::Result<FirewallChange>& r) {
    return r ? nullptr : base::As<opreg::Failure>(r.error());
  }

  testing::ScopedRoot root;
  state::NodeState node;
  bool panel = false;
  std::vector<std::string> calls, lines;
  CommandsRecorded* machine = nullptr;
  std::unique_ptr<firewallMachine> real;
  std::function<bool()> saved_panel;
  std::function<NftRun(const std::vector<std::string>&)> saved_nft;
  std::string dump =
      R"({"nftables": [{"set": {"name": "kelvra_temp_deny4", "elem": [)"
      R"({"elem": {"val": "192.0.2.7", "expires": 99, "comment": "fail2ban:dovecot"}},)"
      R"({"elem": {"val": "192.0.2.8", "expires": 500, "comment": "by hand"}}]}}]})";
  opreg::Ctx ctx;
};

// One node is changed step by step, and each expectation builds on the settings made before it:
// roles add jails, Disabled marks one off without removing it, and the ignore list grows with the
// node's peers.
TEST_F(WatchTest, ModelFollowsRolesAndSettings) {
  EXPECT_THAT(Names(watchDesired(node)), ElementsAre("sshd"));
  node.Roles = {"mail", "ftp"};
  panel = true;
  node.Firewall.Watch.Disabled = {" SSHD "};
  EXPECT_THAT(Names(watchDesired(node)), ElementsAre("sshd (off)", "dovecot", "postfix", "postfix-sasl", "rspamd",
                                                     "proftpd", "kelvra-panel"));
  node.IPv4 = "198.51.100.10";
  node.Firewall.Watch.IgnoreIP = {"203.0.113.0/24", "198.51.100.10", "192.0.2.1\n[sshd]\nenabled = false", " "};
  node.SSHD.Change = state::SSHPortChange{.From = 22, .To = 2222};
  Watch w = watchDesired(node);
  EXPECT_THAT(w.IgnoreIP, ElementsAre("127.0.0.1/8", "::1", "203.0.113.0/24", "198.51.100.10"));
  EXPECT_EQ(w.Jails[0].Ports, "2222, 22");
  EXPECT_EQ(w.BanTime, 3600);
  // The line feeds at both ends pin the whole line, so nothing can trail the last address.
  EXPECT_THAT(RenderJails(w), HasSubstr("\nignoreip = 127.0.0.1/8 ::1 203.0.113.0/24 198.51.100.10\n"));
  // The panel and the node's other peers are never banned by a watcher.
  node.Agent.PanelIPs = {"192.0.2.10"};
  node.Database.Peers = {{"db2", {"192.0.2.20"}, ""}};
  EXPECT_THAT(watchDesired(node).IgnoreIP,
              ElementsAre("127.0.0.1/8", "::1", "203.0.113.0/24", "198.51.100.10", "192.0.2.10", "192.0.2.20"));
  node.Roles.push_back("db");
  EXPECT_THAT(watchDesired(node).IgnoreIP,
              ElementsAre("127.0.0.1/8", "::1", "203.0.113.0/24", "198.51.100.10", "192.0.2.20", "192.0.2.10"));
}

// Walks one node through the states in order: not installed, stopped, running and unchanged,
// changed, and run by another provider. lines is cleared between steps, so each expected list
// holds the messages of one step.
TEST_F(WatchTest, ReconcileWritesStartsAndReloadsOnlyOnChange) {
  ASSERT_FALSE(reconcileFail2ban(&ctx, node));
  EXPECT_THAT(lines, ElementsAre("warning: fail2ban is not installed, so nothing watches this node's logs for brute "
                                 "force"));
  InstallFail2ban();
  lines.clear();
  // With is-active failing, fail2ban counts as stopped, so the message is about a start and not
  // about a rendering.
  machine->fail = "is-active";
  ASSERT_FALSE(reconcileFail2ban(&ctx, node));
  EXPECT_THAT(lines, ElementsAre("watchers started: sshd"));
  EXPECT_EQ(testing::ReadFile(paths::At(kPanelFilterFile)), panelFilter());
  EXPECT_THAT(testing::ReadFile(paths::At(kDovecotFilterFile)),
              HasSubstr("\n            ^.*\\(auth_failed\\):(?: user=<<F-USER>"));
  EXPECT_EQ(testing::ReadFile(paths::At(kJailFile)), RenderJails(watchDesired(node)));
  EXPECT_EQ(testing::ReadFile(paths::At(kActionFile)), RenderBanAction());

  // Running and unchanged: nothing happens.
  machine->fail.clear();
  lines.clear();
  calls.clear();
  ASSERT_FALSE(reconcileFail2ban(&ctx, node));
  EXPECT_TRUE(lines.empty());
  // Other commands may run here, such as the query of the service's state, so calls is searched
  // for the reload instead of being expected empty.
  EXPECT_THAT(calls, Not(Contains("systemctl reload-or-restart fail2ban")));

  // The old mail jail file goes, and fail2ban reloads.
  testing::WriteFile(paths::At(kOldMailJailFile), "[dovecot]\n");
  node.Firewall.Watch.Watch = "off";
  ASSERT_FALSE(reconcileFail2ban(&ctx, node));
  EXPECT_THAT(calls, Contains("systemctl reload-or-restart fail2ban"));
  EXPECT_THAT(lines, ElementsAre("removed /etc/fail2ban/jail.d/kelvra-mail.local \xE2\x80\x94 the mail jails are now "
                                 "part of /etc/fail2ban/jail.d/kelvra.local",
                                 "watchers rendered: sshd (off)"));

  // An exemption the watchers cannot honour is named, never dropped
  // silently; a blank entry is only empty.
  lines.clear();
  // Of five entries one is usable. The second holds line feeds, the third a blank between two
  // addresses and the fifth a DEL character: each gets a warning that quotes it with the control
  // characters escaped. The fourth is blank and gets none.
  node.Firewall.Watch.IgnoreIP = {"203.0.113.0/24", "192.0.2.1\n[sshd]\nenabled = false", "10.0.0.1 10.0.0.2", " ",
                                  "198.51.100.7\x7f"};
  ASSERT_FALSE(reconcileFail2ban(&ctx, node));
  EXPECT_THAT(lines, ElementsAre("warning: the ignore_ip entry \"192.0.2.1\\n[sshd]\\nenabled = false\" holds a blank or "
                                 "a control character, so the watchers do not honour it: write one address or range "
                                 "per entry",
                                 "warning: the ignore_ip entry \"10.0.0.1 10.0.0.2\" holds a blank or a control "
                                 "character, so the watchers do not honour it: write one address or range per entry",
                                 "warning: the ignore_ip entry \"198.51.100.7\\x7f\" holds a blank or a control "
                                 "character, so the watchers do not honour it: write one address or range per entry",
                                 "watchers rendered: sshd (off)"));
  EXPECT_THAT(testing::ReadFile(paths::At(kJailFile)), HasSubstr("\nignoreip = 127.0.0.1/8 ::1 203.0.113.0/24\n"));

  // Another provider: nothing at all.
  calls.clear();
  node.Firewall.Provider = "cpguard";
  ASSERT_FALSE(reconcileFail2ban(&ctx, node));
  EXPECT_TRUE(calls.empty());
}

// Without the journal module a jail that reads the journal stops fail2ban at
// once: it is not started for that, and the warning says why; jails that read
// files of their own still start it.
TEST_F(WatchTest, NoStartWhileAJailNeedsTheMissingJournalModule) {
  InstallFail2ban();
  ASSERT_EQ(::unlink(paths::At(kPythonJournal).c_str()), 0);
  machine->fail = "is-active";
  node.Roles = {"mail"};
  // postfix is off and is therefore missing from the warning's list, which names the four enabled
  // jails that read the journal.
  node.Firewall.Watch.Disabled = {"postfix"};
  ASSERT_FALSE(reconcileFail2ban(&ctx, node));
  EXPECT_THAT(lines, ElementsAre("warning: fail2ban could not be started: jails that read the journal (sshd, dovecot, "
                                 "postfix-sasl, rspamd) need python3-systemd, which is not installed"));
  EXPECT_THAT(calls, Not(Contains("enable --now fail2ban")));
  EXPECT_EQ(testing::ReadFile(paths::At(kJailFile)), RenderJails(watchDesired(node)));

  lines.clear();
  // The module is still missing. sshd is off and proftpd does not read the journal, so nothing
  // stands in the way of the start.
  node.Roles = {"ftp"};
  node.Firewall.Watch.Disabled = {"sshd"};
  ASSERT_FALSE(reconcileFail2ban(&ctx, node));
  EXPECT_THAT(calls, Contains("enable --now fail2ban"));
  EXPECT_THAT(lines, ElementsAre("watchers started: sshd (off), proftpd"));
}

// The tree characters before a label are skipped and the number after the tab is read. A value
// that is no number, here x, counts as 0 instead of failing the parse.
TEST(ParseJailStatus, Counters) {
  auto s = parseJailStatus(
      "Status for the jail: sshd\n|- Filter\n|  |- Currently failed:\t3\n|  |- Total failed:\t17\n"
      "|  `- Journal matches:\t_SYSTEMD_UNIT=ssh.service\n`- Actions\n   |- Currently banned:\t1\n"
      "   |- Total banned:\tx\n");
  EXPECT_EQ(s.Failed, 3);
  EXPECT_EQ(s.TotalFailed, 17);
  EXPECT_EQ(s.Banned, 1);
  EXPECT_EQ(s.TotalBanned, 0);
}

TEST_F(WatchTest, ViewOfLiveJails) {
  ASSERT_TRUE(node.Save());
  node.Roles = {"mail"};
  // nodeFirewallWatch is given no node, so it sees the roles only once they are saved.
  ASSERT_TRUE(node.Save());
  // These answers cover three situations. dovecot is listed but has no status of its own, so it is
  // watching with zeros; postfix is in the model but not listed, so it is starting; other is
  // listed but not in the model, so its 9 bans stay out of the total of 1.
  machine->outputs["fail2ban-client status"] = "Status\n|- Number of jail:\t2\n`- Jail list:\tsshd, dovecot, other";
  machine->outputs["fail2ban-client status sshd"] = "|  |- Currently failed:\t2\n   |- Currently banned:\t1\n";
  machine->outputs["fail2ban-client status other"] = "   |- Currently banned:\t9\n";
  auto v = nodeFirewallWatch(ctx, {});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->Running);
  EXPECT_EQ(v->Banned, 1);
  EXPECT_EQ(v->Text(),
            "watchers    running\n"
            "policy      5 failures in 10m, then banned for 1h\n"
            "banned      1 address right now\n"
            "\n"
            "JAIL             STATE      FAILED     BANNED     WATCHES\n"
            "sshd             watching   2          1          ssh, sshd\n"
            "dovecot          watching   0          0          dovecot\n"
            "postfix          starting   0          0          postfix, postfix@-\n"
            "postfix-sasl     starting   0          0          postfix, postfix@-\n"
            "rspamd           starting   0          0          rspamd");
  machine->outputs.clear();
  auto down = nodeFirewallWatch(ctx, {});
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->Running);
  EXPECT_THAT(base::ToJSON(*down), HasSubstr(R"("jails":[{"name":"sshd","enabled":true,"running":false,)"
                                             R"("watching":"ssh, sshd","failed":0,"banned":0,"total_failed":0,)"
                                             R"("total_banned":0,"why":"ssh )" "\xE2\x80\x94" R"( the way)"));
}

TEST_F(WatchTest, UnbanRefusals) {
  node.Firewall.Deny = {{" 192.0.2.9 ", "", "", ""}};
  ASSERT_TRUE(node.Save());
  struct Case {
    NodeFirewallUnbanParams p;
    bool selfservice_on;
    std::string code, field, message;
  };
  const Case cases[] = {
      {{"", "", false}, false, "invalid_address", "address", "name an address or a CIDR range"},
      {{"192.0.2.0/24", "", false}, false, "range_not_banned", "address",
       "192.0.2.0/24 is a range: a ban applies to a single address \xE2\x80\x94 use `firewall remove` for a range"},
      {{"192.0.2.7", "", true}, false, "selfservice_disabled", "", "this server does not offer self-service unblocking"},
      {{"192.0.2.9", "", true}, true, "permanent_block", "address",
       "192.0.2.9 was blocked by hand, so only an administrator can lift it"},
      {{"192.0.2.8", "", true}, true, "permanent_block", "address",
       "192.0.2.8 was blocked by hand, so only an administrator can lift it"},
      {{"192.0.2.77", "", true}, true, "not_banned", "address", "192.0.2.77 is not banned on this server"},
      {{"192.0.2.77", "", false}, false, "not_banned", "address", "192.0.2.77 is not banned on this node"},
  };
  machine->fail = "delete element";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p.Address);
    // The setting is read without regard to blanks and case, so " ON " enables it; an empty value
    // leaves it off.
    node.Firewall.Watch.SelfServiceUnblock = c.selfservice_on ? " ON " : "";
    ASSERT_TRUE(node.Save());
    auto r = nodeFirewallUnban(ctx, c.p);
    auto f = Refusal(r);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Code, c.code);
    EXPECT_EQ(f->Field, c.field);
    EXPECT_EQ(f->Message, c.message);
  }
}

TEST_F(WatchTest, UnbanTellsFail2banAndTheFirewall) {
  InstallFail2ban();
  node.Firewall.Watch.SelfServiceUnblock = "on";
  ASSERT_TRUE(node.Save());
  machine->outputs["fail2ban-client set dovecot unbanip 192.0.2.7"] = "1";
  // No jail is named: dovecot comes from the element's comment in the dump, fail2ban:dovecot.
  auto r = nodeFirewallUnban(ctx, {"192.0.2.7", "", true});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(base::ToJSON(*r),
            R"({"address":"192.0.2.7","action":"unban","kind":"temporary","removed":true,"entries":[]})");
  EXPECT_THAT(calls, Contains("nft delete element inet filter kelvra_temp_deny4 { 192.0.2.7 }"));
  EXPECT_THAT(calls, Contains("logger -t kelvra-firewall -p authpriv.notice -- unbanned 192.0.2.7 (dovecot) on "
                              "request of the blocked address itself"));
  EXPECT_THAT(lines, Contains("192.0.2.7 is no longer banned (dovecot)"));

  // The administrator's form: fail2ban held nothing, the firewall did.
  lines.clear();
  // fail2ban-client answers with how many bans it lifted; 0 gives the warning, yet the change
  // succeeds because the firewall's own element is removed.
  machine->outputs["fail2ban-client set sshd unbanip 192.0.2.8"] = "0";
  auto admin = nodeFirewallUnban(ctx, {"192.0.2.8", " sshd ", false});
  ASSERT_TRUE(admin) << admin.error().Message();
  EXPECT_THAT(lines, Contains("warning: 192.0.2.8 was not held by the sshd jail"));
  EXPECT_THAT(admin->Text(), ::testing::StartsWith("192.0.2.8 is off the firewall's lists\n\n"));
}

}  // namespace
}  // namespace kelvra::firewall
