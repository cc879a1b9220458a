/*
 * Pins down how the firewall and SSH settings behave through their public calls, from in-memory
 * edits up to the YAML files they are stored in. The firewall tests check list edits first, then
 * the values that take effect when a setting is left empty or switched off. The SSH tests follow a
 * port change from pending to lapsed, check port and address rules, and finish with the choice
 * between the host file and the node file. Within a test, most steps build on the state left by
 * earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "state/firewall.hpp"
#include "state/node.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::state {
namespace {

TEST(Firewall, ListsMatchIgnoringCase) {
  FirewallConfig fw;
  // The two spellings differ only in letter case and count as one address. Denying it must also
  // take it off the allow list, which is why Allow is empty afterwards.
  fw.Set(false, {.Address = "2001:DB8::1", .Comment = "office"});
  fw.Set(true, {.Address = "2001:db8::1", .Source = "watch"});
  EXPECT_TRUE(fw.Allow.empty());
  ASSERT_EQ(fw.Deny.size(), 1u);
  auto found = fw.Find("2001:Db8::1");
  EXPECT_TRUE(found.Found);
  EXPECT_TRUE(found.Deny);
  fw.Set(false, {.Address = "198.51.100.1", .Source = "watch"});
  fw.Set(false, {.Address = "198.51.100.2"});
  fw.RemoveSource("watch");
  ASSERT_EQ(fw.Allow.size(), 1u);
  EXPECT_TRUE(fw.Deny.empty());
  EXPECT_TRUE(fw.Remove("198.51.100.2"));
  EXPECT_FALSE(fw.Remove("198.51.100.2"));
  EXPECT_FALSE(fw.Find("198.51.100.2").Found);

  // Codes are trimmed and lower-cased before they are compared, so " CN " is stored as "cn" and
  // the second add reports no change.
  EXPECT_TRUE(fw.AddCountry(" CN "));
  EXPECT_FALSE(fw.AddCountry("cn"));
  EXPECT_EQ(fw.Countries, std::vector<std::string>{"cn"});
  EXPECT_TRUE(fw.RemoveCountry("Cn"));
  EXPECT_FALSE(fw.RemoveCountry("cn"));
  EXPECT_EQ(fw.Backend(), "nftables");
}

TEST(Firewall, ResolvedDefaults) {
  struct Case {
    FirewallProtections in;
    std::vector<int64_t> want;  // rate, burst, connlimit, scan rate, ban
  };
  // A number left at 0 means "use the default", so switching a limit off takes a negative value:
  // ConnLimit -1 resolves to 0, while an unset one resolves to 100.
  const Case cases[] = {
      {{}, {60, 120, 100, 20, 900}},
      {{.SynFlood = "off", .ConnLimit = -1}, {0, 0, 0, 20, 900}},
      {{.SynFlood = "OFF", .SynFloodRate = 5, .PortScan = "off"}, {5, 120, 100, 0, 0}},
  };
  for (const auto& c : cases) {
    Protections p = c.in.Resolved();
    // The outer parentheses are needed because the preprocessor would otherwise split the braced
    // list at its commas into extra macro arguments.
    EXPECT_EQ((std::vector<int64_t>{p.SynFloodRate, p.SynFloodBurst, p.ConnLimit, p.PortScanRate, p.PortScanBan}),
              c.want);
  }
  // Blanks and letter case in " Dovecot " and " ON " must not matter. The times and the retry
  // count still get their defaults although the watch is off.
  FirewallWatch w{.Watch = "off", .Disabled = {" Dovecot "}, .IgnoreIP = {"10.0.0.0/8"}, .SelfServiceUnblock = " ON "};
  Watch r = w.Resolved();
  EXPECT_FALSE(r.Enabled);
  EXPECT_EQ(r.BanTime, 3600);
  EXPECT_EQ(r.FindTime, 600);
  EXPECT_EQ(r.MaxRetry, 5);
  EXPECT_EQ(r.IgnoreIP, w.IgnoreIP);
  EXPECT_TRUE(w.JailOff("dovecot"));
  EXPECT_FALSE(w.JailOff("sshd"));
  EXPECT_TRUE(w.SelfServiceUnblockEnabled());
  EXPECT_TRUE(FirewallCPGuard{}.FilterPorts());
  EXPECT_FALSE(FirewallCPGuard{"off"}.FilterPorts());
}

TEST(SSH, PortsAndPendingChange) {
  NodeState n;
  EXPECT_EQ(n.SSHPort(), 22);
  EXPECT_EQ(n.SSHListenPorts(), std::vector<int64_t>{22});
  EXPECT_FALSE(n.SSHPortPending());
  // While a change is in flight both ports are listened on, the new one first, so the old port
  // keeps answering.
  n.SSHD.Change = SSHPortChange{.From = 22, .To = 2222, .Deadline = "2025-03-09T00:10:00Z"};
  EXPECT_EQ(n.SSHListenPorts(), (std::vector<int64_t>{2222, 22}));
  n.SSHD.Port = 2200;
  // With From at 0 the change adds no port: only the configured 2200 is listened on, although To
  // still says 2222.
  n.SSHD.Change->From = 0;
  EXPECT_EQ(n.SSHListenPorts(), std::vector<int64_t>{2200});

  auto deadline = *base::ParseRFC3339("2025-03-09T00:10:00Z");
  // The deadline itself already counts as lapsed; one second earlier does not.
  EXPECT_FALSE(Lapsed(n.SSHD.Change, deadline.Add(base::Duration(-base::Duration::Second))));
  EXPECT_TRUE(Lapsed(n.SSHD.Change, deadline));
  // 1.5 seconds left is reported as 2, not cut down to 1, and a moment past the deadline gives 0
  // instead of a negative number.
  EXPECT_EQ(SecondsLeft(n.SSHD.Change, deadline.Add(base::Duration(-1500 * base::Duration::Millisecond))), 2);
  EXPECT_EQ(SecondsLeft(n.SSHD.Change, deadline.Add(base::Duration(base::Duration::Second))), 0);
  // An unreadable deadline counts as lapsed with no time left, so it cannot keep a change waiting.
  n.SSHD.Change->Deadline = "soon";
  EXPECT_TRUE(Lapsed(n.SSHD.Change, deadline));
  EXPECT_EQ(SecondsLeft(n.SSHD.Change, deadline), 0);
  std::optional<SSHPortChange> none;
  EXPECT_FALSE(Lapsed(none, deadline));
  auto err = DeadlineTime(none);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "no port change is in flight");
}

TEST(SSH, ValidPort) {
  const std::pair<int64_t, const char*> cases[] = {
      {22, ""},
      {1024, ""},
      {65535, ""},
      {80, "port 80 is a well-known port that belongs to another service; choose 22 or a port above 1023"},
      {0, "a port is a number between 1 and 65535; got 0"},
      {65536, "a port is a number between 1 and 65535; got 65536"},
  };
  for (auto [port, msg] : cases) {
    auto r = ValidSSHPort(port);
    // The conditional yields a std::string, so the text is compared with msg and not two pointers.
    EXPECT_EQ(r ? "" : r.error().Message(), msg) << port;
  }
}

TEST(SSH, AllowList) {
  SSHDConfig c;
  // An empty allow list covers any well-formed address, but text that is no address is refused
  // even then.
  const std::pair<const char*, bool> open_cases[] = {{"203.0.113.7", true}, {"nonsense", false}};
  for (auto [addr, want] : open_cases) EXPECT_EQ(c.SSHAllowCovers(addr), want) << addr;

  c.SetSSHAllow({.Address = "203.0.113.0/24"});
  c.SetSSHAllow({.Address = " 2001:db8::5 "});
  c.SetSSHAllow({.Address = "198.51.100.9"});
  c.SetSSHAllow({.Address = "198.51.100.9", .Comment = "replaced"});
  ASSERT_EQ(c.AllowFrom.size(), 3u);
  EXPECT_EQ(c.SSHAllowFrom(), (std::vector<std::string>{"2001:db8::5", "198.51.100.9", "203.0.113.0/24"}));
  const std::pair<const char*, bool> cases[] = {
      {"203.0.113.7", true},  {" 198.51.100.9 ", true}, {"2001:DB8::5", true},   {"198.51.100.10", false},
      {"203.0.114.1", false}, {"nonsense", false},      {"::ffff:203.0.113.8", true},
  };
  for (auto [addr, want] : cases) EXPECT_EQ(c.SSHAllowCovers(addr), want) << addr;
  EXPECT_TRUE(c.RemoveSSHAllow("198.51.100.9"));
  EXPECT_FALSE(c.RemoveSSHAllow("198.51.100.9"));

  SSHDConfig broken;
  // A list whose sole entry cannot be read covers nothing; it must not be taken for an empty list,
  // which is open.
  broken.AllowFrom = {{.Address = "not-a-range"}};
  EXPECT_FALSE(broken.SSHAllowCovers("203.0.113.7"));
}

TEST(SSH, LoadAndSaveWhereTheSettingsLive) {
  testing::ScopedRoot root;
  auto none = LoadSSHAllow();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->Where, "host");
  EXPECT_EQ(none->Config.Port, 0);

  SSHDConfig host{.Port = 2022};
  ASSERT_TRUE(SaveSSHAllow(host, "host"));
  EXPECT_EQ(testing::ReadFile(paths::Etc() + "/sshd.yaml"), "port: 2022\n");
  // A node file that is not set up leaves the host file in charge.
  testing::WriteFile(paths::Etc() + "/node.yaml", "hostname: '  '\n");
  // A hostname of blanks counts as unset, so 2022 still comes from sshd.yaml.
  auto loaded = LoadSSHAllow();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Where, "host");
  EXPECT_EQ(loaded->Config.Port, 2022);

  testing::WriteFile(paths::Etc() + "/node.yaml", "hostname: web1.test\nsshd:\n    port: 2200\n");
  loaded = LoadSSHAllow();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Where, "node");
  EXPECT_EQ(loaded->Config.Port, 2200);
  loaded->Config.PasswordAuth = "on";
  // Passing Where back sends the change to the file it was loaded from; the node's other settings,
  // such as the hostname, must survive the save.
  ASSERT_TRUE(SaveSSHAllow(loaded->Config, loaded->Where));
  auto node = LoadNode();
  ASSERT_TRUE(node);
  EXPECT_EQ(node->SSHD.PasswordAuth, "on");
  EXPECT_EQ(node->Hostname, "web1.test");

  // A node file that does not parse is an error for both calls, with no fallback to the host file
  // that still exists.
  testing::WriteFile(paths::Etc() + "/node.yaml", "roles: [web\n");
  EXPECT_FALSE(LoadSSHAllow());
  EXPECT_FALSE(SaveSSHAllow(host, "node"));
}

}  // namespace
}  // namespace kelvra::state
