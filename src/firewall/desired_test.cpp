/*
 * Exercises the path from a node's stored state to a firewall: the port list, the full desired
 * model, the country include files, the refusals of ApplyFirewall, the reading of live temporary
 * entries and the gaps of a weaker provider. The outside world is replaced through global hooks
 * such as resolveGatewayHost, nftJSON, webmailDoorFor and SetMachine, so no test here needs root
 * or a running nft. Because the hooks are shared by the whole process, a test that swaps one has
 * to put it back. Node builds the input, Ports and Describe flatten port rules to text, and
 * Recorder catches the warnings.
 */
#include "firewall/desired.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "firewall/machine.hpp"
#include "firewall/nft.hpp"
#include "firewall/nft_provider.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "state/dns.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::firewall {
namespace {

using ::testing::ElementsAre;

// Collects an operation's log and warnings.
struct Recorder {
  opreg::Ctx ctx;
  std::vector<std::string> lines, warnings;
  Recorder() {
    // Both callbacks capture this, so a Recorder has to stay where it was built: a copy would go
    // on writing into the original's vectors.
    ctx.Log = [this](const std::string& l) { lines.push_back(l); };
    ctx.Warn = [this](const std::string& l) { warnings.push_back(l); };
  }
};

// Every lookup the resolver was asked, with fixed answers.
struct Resolver {
  std::vector<std::string> asked;
  Resolver() {
    // The hook is global and captures this, so it may only be called while the Resolver lives; the
    // destructor clears it for that reason. One known host yields an IPv4 and an IPv6 address, any
    // other name fails, which covers both outcomes.
    resolveGatewayHost = [this](const std::string& host) -> base::Result<std::vector<std::string>> {
      asked.push_back(host);
      if (host == "gw.example.net") return std::vector<std::string>{"192.0.2.25", "2001:db8::25"};
      return base::Fail(base::New("lookup " + host + ": no such host"));
    };
  }
  ~Resolver() { resolveGatewayHost = nullptr; }
};

// Flattens a rule to one comparable line. An empty source list leaves the separator at the end, so
// unrestricted SSH reads "SSH | tcp | 22 | " with a trailing space, and expected strings must keep
// it.
std::string Describe(const Port& p) {
  std::string from;
  for (const auto& f : p.From) from += (from.empty() ? "" : " ") + f;
  return p.Comment + " | " + p.Proto + " | " + p.Spec + " | " + from;
}

// Uses a new Recorder for each call and overwrites the caller's vector instead of appending, so
// after several calls it holds only the warnings of the last one.
std::vector<std::string> Ports(const state::NodeState& node, std::vector<std::string>* warnings = nullptr) {
  Recorder r;
  std::vector<std::string> out;
  for (const auto& p : firewallPorts(&r.ctx, node)) out.push_back(Describe(p));
  if (warnings) *warnings = r.warnings;
  return out;
}

state::NodeState Node(std::vector<std::string> roles) {
  state::NodeState n;
  n.Hostname = "web1.example.com";
  n.Roles = std::move(roles);
  return n;
}

TEST(FirewallPorts, Roles) {
  const std::string ssh = "SSH | tcp | 22 | ";
  const std::string web = "web | tcp | 80, 443 | ";
  auto n = Node({"web"});
  EXPECT_THAT(Ports(n), ElementsAre(ssh, web));
  // The web server kind decides about UDP 443: it appears with litespeed while QUIC is left at its
  // default, and goes again once QUIC is turned off.
  n.Webserver = "litespeed";
  EXPECT_THAT(Ports(n), ElementsAre(ssh, web, "HTTP/3 (QUIC) | udp | 443 | "));
  n.LiteSpeed.QUIC = false;
  EXPECT_THAT(Ports(n), ElementsAre(ssh, web));

  // The db role is set but no peers are named, so no database rule is expected among these; the
  // port is listed only once there is someone to admit.
  auto all = Node({"mail", "dns", "ftp", "db"});
  EXPECT_THAT(Ports(all),
              ElementsAre(ssh, "mail \xE2\x80\x94 smtp, submission(s), pop3(s), imap(s), managesieve | tcp | 25, 465, 587, 110, 143, 993, 995, 4190 | ",
                          "dns | tcp | 53 | ", "dns | udp | 53 | ", "ftp \xE2\x80\x94 control port | tcp | 21 | ",
                          "ftp \xE2\x80\x94 passive range | tcp | 49152-50000 | "));
  all.Database.Peers = {{"db2", {" 198.51.100.9 ", "2001:db8::9", "198.51.100.9"}, ""}, {"db3", {"10.0.0.0/24"}, ""}};
  all.Database.Port = 3307;
  EXPECT_EQ(Ports(all).back(),
            "database \xE2\x80\x94 the peer machines in node.yaml (database.peers) and nobody else | tcp | 3307 | "
            "10.0.0.0/24 198.51.100.9 2001:db8::9");
}

TEST(FirewallPorts, SSH) {
  auto n = Node({});
  // While a port change is pending both ports stay open, the new one first, so a session on 22 is
  // not cut off before 2222 is proven to work.
  n.SSHD.Change = state::SSHPortChange{.From = 22, .To = 2222};
  EXPECT_EQ(sshPortSpec(n), "2222, 22");
  EXPECT_THAT(Ports(n), ElementsAre("SSH | tcp | 2222, 22 | "));
  n.SSHD.Change.reset();
  n.SSHD.Port = 2200;
  EXPECT_EQ(sshPortSpec(n), "2200");

  std::vector<std::string> warnings;
  auto only_name = Node({});
  // A list whose entries are all unusable is treated as no list: port 22 stays open and a summary
  // warning follows the one for the entry. Closing it would lock the administrator out.
  only_name.SSHD.AllowFrom = {{"office.example.com", "", "", ""}};
  EXPECT_THAT(Ports(only_name, &warnings), ElementsAre("SSH | tcp | 22 | "));
  EXPECT_THAT(warnings,
              ElementsAre("warning: sshd.allow_from: \"office.example.com\" is not an IP address or CIDR, ignored",
                          "warning: sshd.allow_from has 1 entry and none of them is an address \xE2\x80\x94 port 22 "
                          "stays open rather than being closed by a typo"));
  // A second bad entry checks the plural wording. The summary comes after the per-entry warnings,
  // hence back().
  only_name.SSHD.AllowFrom.push_back({"vpn", "", "", ""});
  Ports(only_name, &warnings);
  EXPECT_EQ(warnings.back(),
            "warning: sshd.allow_from has 2 entries and none of them is an address \xE2\x80\x94 port 22 stays open "
            "rather than being closed by a typo");

  auto mixed = Node({});
  // One usable address is enough to keep the restriction. The typo is dropped with its own
  // warning, no summary is added, and the remaining sources come out sorted.
  mixed.SSHD.AllowFrom = {{"2001:db8::1", "", "", ""}, {"typo", "", "", ""}, {"192.0.2.0/24", "", "", ""}};
  EXPECT_THAT(Ports(mixed, &warnings),
              ElementsAre("SSH \xE2\x80\x94 the allowlist in node.yaml (sshd.allow_from) and nobody else | tcp | 22 | "
                          "192.0.2.0/24 2001:db8::1"));
  EXPECT_THAT(warnings, ElementsAre("warning: sshd.allow_from: \"typo\" is not an IP address or CIDR, ignored"));
}

TEST(FirewallPorts, AgentBackupAndAddons) {
  auto n = Node({"db"});
  n.Agent.Enabled = true;
  std::vector<std::string> warnings;
  EXPECT_THAT(Ports(n), ElementsAre("SSH | tcp | 22 | ", "kelvra-agent API \xE2\x80\x94 panel addresses only | tcp | 9443 | "));
  n.Agent.Port = 9500;
  n.Agent.PanelIPs = {"203.0.113.5", "panel"};
  EXPECT_EQ(Ports(n, &warnings).back(), "kelvra-agent API \xE2\x80\x94 panel addresses only | tcp | 9500 | 203.0.113.5");
  EXPECT_THAT(warnings, ElementsAre("warning: agent.panel_ips: \"panel\" is not an IP address or CIDR, ignored"));
  // Resets the agent to its defaults, so its port is absent from the lists expected below.
  n.Agent = {};

  targetFirewallPort = [](const opreg::Ctx*) {
    return std::optional<Port>(Port{"backup server", "tcp", "8000", {"192.0.2.80"}});
  };
  // Three cases of an addon port: 8443 has a usable allowlist and gets a rule, 8444 has only a
  // word and gets a warning but no rule, 8445 has no allowlist and gets neither. Unlike SSH, an
  // addon port without a usable source stays closed. A port that names no protocol counts as tcp.
  n.Addons = {{.Name = "cpguard",
               .Ports = {{.Port = 8443, .Label = "console", .AllowFrom = {"192.0.2.7"}},
                         {.Port = 8444, .Proto = "udp", .AllowFrom = {"nope"}},
                         {.Port = 8445}}}};
  EXPECT_THAT(Ports(n, &warnings),
              ElementsAre("SSH | tcp | 22 | ", "backup server | tcp | 8000 | 192.0.2.80",
                          "addon cpguard console \xE2\x80\x94 allowlist from node.yaml | tcp | 8443 | 192.0.2.7"));
  EXPECT_THAT(warnings,
              ElementsAre("warning: addons[cpguard].ports[8444].allow_from: \"nope\" is not an IP address or CIDR, ignored"));
  targetFirewallPort = [](const opreg::Ctx*) { return std::optional<Port>(); };
  // This listing describes the configuration and not the resulting rules, so 8444 still appears
  // with the unusable "nope" that was filtered out above.
  EXPECT_THAT(n.AddonOpenPorts(), ElementsAre("8443/tcp cpguard console (allowlist: 192.0.2.7)",
                                              "8444/udp cpguard (allowlist: nope)", "8445/tcp cpguard (closed, no allowlist)"));
}

TEST(FirewallDesired, ListsGatewayDoorAndCountries) {
  testing::ScopedRoot root;
  Resolver resolver;
  auto saved_door = webmailDoorFor;
  webmailDoorFor = [](const state::NodeState& n) {
    return n.Webapps.Webmail.empty() ? std::nullopt
                                     : std::optional<LocalDoor>(LocalDoor{"127.0.0.143", {0, 990}, "door"});
  };
  auto n = Node({"mail", "web"});
  n.Mail.Gateway.Host = "gw.example.net";
  n.Webapps.Webmail = "roundcube";
  n.Firewall.Allow = {{"198.51.100.1", "office", "2026-01-01T00:00:00Z", "admin"}};
  // Deny entries are passed through unchecked at this stage: the text that is no address is still
  // present in d.Deny, and no warning is expected for it.
  n.Firewall.Deny = {{"203.0.113.0/24", "spam", "", ""}, {"not an address", "", "", ""}};
  n.Firewall.Countries = {"cn", "RU"};
  n.Firewall.Protections.SynFlood = "off";
  Recorder r;
  Desired d = firewallDesired(&r.ctx, n);
  EXPECT_EQ(d.Roles, n.Roles);
  // One entry from the node plus the two addresses the gateway resolves to. The node's own entry
  // comes first, and the resolved ones carry a comment naming the gateway.
  ASSERT_EQ(d.Allow.size(), 3u);
  EXPECT_EQ(d.Allow[0].Comment, "office");
  EXPECT_EQ(d.Allow[1].Address, "192.0.2.25");
  EXPECT_EQ(d.Allow[2].Comment, "mail gateway gw.example.net");
  ASSERT_EQ(d.Deny.size(), 2u);
  EXPECT_EQ(d.Deny[1].Address, "not an address");
  // "off" becomes a rate of 0, while the connection limit, which the node does not set, takes its
  // default of 100.
  EXPECT_EQ(d.Protections.SynFloodRate, 0);
  EXPECT_EQ(d.Protections.ConnLimit, 100);
  ASSERT_EQ(d.LocalDoors.size(), 1u);
  ASSERT_EQ(d.Countries.size(), 2u);
  EXPECT_EQ(d.Countries[1].Code, "RU");
  // The code keeps its capitals in the model but the file name is lower case, so "RU" and "ru"
  // lead to the same include file.
  EXPECT_EQ(d.Countries[1].Include4, paths::At("/var/lib/kelvra/firewall/geoip/ru.v4.nft"));
  // Live temporary entries are not part of what firewallDesired builds; carryTemp, tested further
  // down, reads them separately.
  EXPECT_TRUE(d.Temp.empty());
  EXPECT_TRUE(r.warnings.empty());

  // A gateway that does not resolve costs only its own addresses: the model is still built, with
  // the office entry left, and the reason goes into a warning.
  n.Mail.Gateway.Host = "gone.example.net";
  d = firewallDesired(&r.ctx, n);
  EXPECT_EQ(d.Allow.size(), 1u);
  EXPECT_THAT(r.warnings, ElementsAre("warning: mail gateway gone.example.net does not resolve, its addresses are not "
                                      "allowlisted: lookup gone.example.net: no such host"));
  n.Roles = {"web"};
  // The earlier builds did look names up, so the list is emptied first; the gateway host is still
  // set, which leaves the missing role as the only reason for silence.
  resolver.asked.clear();
  firewallDesired(&r.ctx, n);
  EXPECT_TRUE(resolver.asked.empty());  // no mail role, no lookup
  webmailDoorFor = saved_door;
}

// The peers no automatic ban may take: every port's listed sources, the
// panel's addresses even with the agent's port closed, the database peers,
// the relay clients and the DNS primaries and secondaries, once each, words
// left out.
TEST(FirewallDesired, PeersAreWhatTheNodeMustHearFrom) {
  // The DNS state is saved and read back under this temporary root, so it has to be in place
  // before Save and firewallDesired run.
  testing::ScopedRoot root;
  auto n = Node({"db", "mail", "dns"});
  n.SSHD.AllowFrom = {{"198.51.100.0/24", "", "", ""}};
  n.Agent.PanelIPs = {"192.0.2.10", "2001:db8::10", "panel.example.net"};
  n.Database.Peers = {{"db2", {"192.0.2.20", "198.51.100.7"}, ""}};
  n.Mail.RelayClients = {{"app.example.net", {"192.0.2.30"}, {}}};
  state::DNSState dns;
  dns.Mode = "secondary";
  dns.Primaries = {{"ns0.example.net", {"192.0.2.40"}, "", ""}};
  dns.Secondaries = {{"ns2.example.net", {"2001:db8::53", "192.0.2.20"}, false, false, "", false}};
  ASSERT_TRUE(dns.Save());
  // A null context is allowed here; this test looks only at the result.
  Desired d = firewallDesired(nullptr, n);
  EXPECT_THAT(d.Peers, ElementsAre("198.51.100.0/24", "192.0.2.20", "198.51.100.7", "192.0.2.10", "2001:db8::10",
                                   "192.0.2.30", "192.0.2.40", "2001:db8::53"));
}

TEST(EnsureCountryFiles, WritesMissingFilesOnly) {
  testing::ScopedRoot root;
  Desired d;
  // With no countries there is nothing to write, and that counts as success.
  ASSERT_TRUE(ensureCountryFiles(d));
  d.Countries = {{"de", countryFile("de", "v4"), countryFile("DE", "v6")}};
  EXPECT_EQ(d.Countries[0].Include6, paths::At("/var/lib/kelvra/firewall/geoip/de.v6.nft"));
  // Only the IPv4 file exists beforehand. Its odd content proves that an existing file is left
  // alone, while the missing IPv6 one is created with an empty address list so that the include
  // has a file to find.
  testing::WriteFile(d.Countries[0].Include4, "kept\n");
  ASSERT_TRUE(ensureCountryFiles(d));
  EXPECT_EQ(testing::ReadFile(d.Countries[0].Include4), "kept\n");
  EXPECT_EQ(testing::ReadFile(d.Countries[0].Include6), CountryNFT("de", SetCountry6, {}));
}

// A machine that records every call and has nothing to give.
struct RecordingMachine : firewallMachine {
  // Not owned. The test keeps the vector itself, because the machine is handed over to SetMachine
  // and the calls are inspected from outside.
  std::vector<std::string>* calls;
  explicit RecordingMachine(std::vector<std::string>* c) : calls(c) {}
  // Records the call and hands back an error, so an operation that goes on regardless fails at its
  // first real step and leaves a trace.
  base::Error Note(std::string what) {
    calls->push_back(std::move(what));
    return base::New("not here");
  }
  base::Error EnableNow(const std::vector<std::string>&) override { return Note("EnableNow"); }
  bool Exists(const std::string& p) override { return Note("Exists " + p), false; }
  base::Result<state::NodeState> LoadNode() override { return base::Fail(Note("LoadNode")); }
  base::Result<std::string> ReadFile(const std::string& p) override { return base::Fail(Note("ReadFile " + p)); }
  base::Error Remove(const std::string& p) override { return Note("Remove " + p); }
  // The comma drops the error from Note and reports success, so a refusal seen in a test cannot
  // come from a missing root privilege; the call is recorded all the same.
  base::Error RequireRoot() override { return Note("RequireRoot"), base::Error(); }
  base::Result<std::string> Output(const std::string& prog, const std::vector<std::string>&) override {
    return base::Fail(Note("Output " + prog));
  }
  base::Error Run(const std::string& prog, const std::vector<std::string>&) override { return Note("Run " + prog); }
  base::Error SaveNode(const state::NodeState&) override { return Note("SaveNode"); }
  base::Error WriteFile(const std::string& p, std::string_view, unsigned) override { return Note("WriteFile " + p); }
  base::Result<bool> WriteFileIfChanged(const std::string& p, std::string_view, unsigned) override {
    return base::Fail(Note("WriteFileIfChanged " + p));
  }
};

TEST(ApplyFirewall, RefusesAnUnfinishedHandoverBeforeTouchingAnything) {
  std::vector<std::string> calls;
  auto real = SetMachine(std::make_unique<RecordingMachine>(&calls));
  auto saved_nft = nftJSON;
  // Reports an empty success but leaves a trace in the same list, so one check for emptiness
  // covers both nft and the machine.
  nftJSON = [&](const std::vector<std::string>&) {
    calls.push_back("nft -j");
    return NftRun{};
  };
  auto n = Node({"web"});
  n.Firewall.Handover = state::FirewallHandover{"nftables", "cpguard", "2026-12-01T10:00:00Z", "cpgcli timed out"};
  auto r = ApplyFirewall(nullptr, n);
  ASSERT_FALSE(r);
  auto* f = base::As<opreg::Failure>(r.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "firewall_handover_incomplete");
  EXPECT_EQ(f->Field, "provider");
  EXPECT_EQ(f->Message,
            "this node's firewall was being handed from nftables to cpguard and that stopped halfway (cpgcli timed "
            "out), so no firewall is applied until it is resolved: `kelvctl firewall provider set cpguard` finishes "
            "the move, `kelvctl firewall provider set nftables` goes back");
  // Even RequireRoot and LoadNode would have left an entry, so the refusal is decided from the
  // node passed in alone.
  EXPECT_TRUE(calls.empty());

  // With the handover gone, the provider name is what decides. Names are compared exactly: other
  // capitals or a leading space make a name unknown, and the message quotes it unchanged.
  n.Firewall.Handover.reset();
  for (const char* name : {"NFTables", " nftables", "ufw"}) {
    n.Firewall.Provider = name;
    auto u = ApplyFirewall(nullptr, n);
    ASSERT_FALSE(u);
    auto* uf = base::As<opreg::Failure>(u.error());
    ASSERT_NE(uf, nullptr);
    EXPECT_EQ(uf->Code, "unknown_firewall_provider");
    EXPECT_EQ(uf->Message, "this node's firewall provider is \"" + std::string(name) +
                               "\", which this version does not know \xE2\x80\x94 known providers are nftables, cpguard");
  }
  EXPECT_TRUE(calls.empty());
  nftJSON = saved_nft;
  // Puts the real machine back while calls is still alive, since the recording one points to it.
  SetMachine(std::move(real));
}

TEST(LiveTempEntries, ReadsTheDumpAndToleratesAMissingTable) {
  auto saved = nftJSON;
  std::vector<std::string> args;
  nftJSON = [&](const std::vector<std::string>& a) {
    args = a;
    // A cut-down nft dump with one timed element in the temporary IPv4 deny set, enough for both
    // liveTempEntries and carryTemp to find one entry.
    return NftRun{R"({"nftables": [{"set": {"name": "kelvra_temp_deny4", "elem": [{"elem": {"val": "192.0.2.7", "expires": 99}}]}}]})",
                  {}};
  };
  auto got = liveTempEntries();
  ASSERT_TRUE(got);
  EXPECT_THAT(args, ElementsAre("list", "table", "inet", "filter"));
  ASSERT_EQ(got->size(), 1u);
  Recorder r;
  CtxLog log(&r.ctx);
  EXPECT_EQ(carryTemp(log).size(), 1u);
  EXPECT_THAT(r.lines, ElementsAre("carrying 1 temporary firewall entry across the reload"));

  nftJSON = [](const std::vector<std::string>&) {
    // nft fails this way when the table does not exist yet, as before a first apply. That is read
    // as no entries and not as an error.
    return NftRun{"Error: No such file or directory\nlist table inet filter\n", base::New("exit status 1")};
  };
  ASSERT_TRUE(liveTempEntries());
  EXPECT_TRUE(liveTempEntries()->empty());

  nftJSON = [](const std::vector<std::string>&) {
    // Any other failure has to surface. The message joins the command, the exit status and nft's
    // trimmed output.
    return NftRun{"  Error: Operation not permitted\n", base::New("exit status 1")};
  };
  EXPECT_EQ(liveTempEntries().error().Message(), "nft list table inet filter: exit status 1: Error: Operation not permitted");
  r.warnings.clear();
  // carryTemp turns that error into a warning and an empty list, so an unreadable set does not
  // stop the reload; the entries are just not carried over.
  EXPECT_TRUE(carryTemp(log).empty());
  EXPECT_THAT(r.warnings, ElementsAre("warning: could not read the live firewall sets, temporary entries are not carried "
                                      "over: nft list table inet filter: exit status 1: Error: Operation not permitted"));
  nftJSON = saved;
}

TEST(Gaps, ByCapability) {
  state::NodeState node;
  EXPECT_TRUE(firewallGaps(nftProvider(node).Caps()).empty());
  // A provider with no capability at all and a lifetime step of 60 seconds yields each gap
  // expected here, in this order; the nftables provider above has none.
  Caps none{.LifetimeStep = 60};
  auto gaps = firewallGaps(none);
  std::vector<std::string> codes;
  for (auto& g : gaps) codes.push_back(g.Code);
  EXPECT_THAT(codes, ElementsAre("connlimit", "portscan", "countries", "lifetime_step", "per_source_ports"));
  EXPECT_EQ(gaps[3].Text, "a lifetime is counted in whole 60s, so a shorter one is rounded up");
  EXPECT_EQ(gaps[3].N, 60);
  // A blank reason adds nothing, so a message does not end in a lone dash; otherwise the reason is
  // trimmed and gets the dash in front.
  EXPECT_EQ(because("  "), "");
  EXPECT_EQ(because(" abuse "), " \xE2\x80\x94 abuse");
}

}  // namespace
}  // namespace kelvra::firewall
