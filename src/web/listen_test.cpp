/*
 * Checks listen choices and their nginx and Apache text on node, account and domain records built
 * in memory. A table runs one site at a time through bindingFor and the formatters; later tests
 * share one Bindings among several sites and compare it with one-off bindings and with the ladder
 * itself. The last ones pin the signature text and which edits alter it. Expected strings are
 * exact, so address order, suffixes and line order are all part of what is tested.
 */
#include "web/listen.hpp"

#include <gtest/gtest.h>

#include "web/web_testing.hpp"

namespace kelvra::web {
namespace {

using Strings = std::vector<std::string>;

state::Domain site(std::string name, std::string account, std::string v4 = "", std::string v6 = "", bool ssl = false) {
  state::Domain d;
  d.Name = std::move(name);
  d.Account = std::move(account);
  d.IPv4 = std::move(v4);
  d.IPv6 = std::move(v6);
  d.SSL = ssl;
  return d;
}

// The map key and Username are the same text, as lookups go by key. Owners and IPv6 addresses are
// left for the tests to set afterwards.
AccountTable accounts(std::initializer_list<std::pair<const char*, const char*>> userAndV4) {
  AccountTable t;
  for (auto [user, v4] : userAndV4) {
    state::Account a;
    a.Username = user;
    a.State = "active";
    a.IPv4 = v4;
    t[user] = a;
  }
  return t;
}

// One row of the table: the records to build a node from, the site asked about, and the expected
// text for port 80 and for 443 with TLS.
struct BindingCase {
  const char* name;
  std::vector<state::NodeIP> ips;
  std::vector<state::IPOverlap> overlaps;
  AccountTable accts;
  state::Domain site;
  std::vector<state::Domain> websites;  // besides the site itself
  Strings nginx80, nginx443;
  std::string apache80;
  Strings foreign;
};

TEST(Listen, BindingsInNginxAndApacheSyntax) {
  const BindingCase cases[] = {
      {"no addresses anywhere: every address of the port", {}, {}, accounts({{"alice", ""}}),
       site("a.example", "alice"), {}, {"80", "[::]:80"}, {"443 ssl", "[::]:443 ssl"}, "*:80", {}},
      {"shared pool of both families, in list order",
       {nodeIP("192.0.2.1", "shared"), nodeIP("192.0.2.2", "shared"), nodeIP("2001:db8::1", "shared")}, {},
       accounts({{"alice", ""}}), site("a.example", "alice"), {},
       {"192.0.2.1:80", "192.0.2.2:80", "[2001:db8::1]:80"},
       {"192.0.2.1:443 ssl", "192.0.2.2:443 ssl", "[2001:db8::1]:443 ssl"}, "192.0.2.1:80 192.0.2.2:80 [2001:db8::1]:80",
       {}},
      {"an address the node does not own is foreign; the site stays on the pool",
       {nodeIP("192.0.2.1", "shared")}, {}, accounts({{"alice", ""}}), site("a.example", "alice", "198.51.100.9", "2001:db8::99"),
       {}, {"192.0.2.1:80"}, {"192.0.2.1:443 ssl"}, "192.0.2.1:80", {"198.51.100.9", "2001:db8::99"}},
      {"own dedicated address: default server there",
       {nodeIP("192.0.2.1", "shared"), nodeIP("192.0.2.7", "dedicated")}, {}, accounts({{"alice", ""}}),
       site("a.example", "alice", "192.0.2.7"), {site("b.example", "bob")},
       {"192.0.2.7:80 default_server"}, {"192.0.2.7:443 ssl default_server"},
       "192.0.2.7:80", {}},
      {"dedicated address of the account, shared with a site that sorts first: not the default",
       {nodeIP("192.0.2.7", "dedicated")}, {}, accounts({{"alice", "192.0.2.7"}, {"bob", "192.0.2.7"}}),
       site("b.example", "bob"), {site("a.example", "alice")}, {"192.0.2.7:80"},
       {"192.0.2.7:443 ssl"}, "192.0.2.7:80", {}},
      {"the owner's address, up the chain",
       {nodeIP("192.0.2.1", "shared"), nodeIP("192.0.2.8", "shared")}, {}, [] {
         AccountTable t = accounts({{"reseller", "192.0.2.8"}, {"carol", ""}});
         t["carol"].Owner = "reseller";
         return t;
       }(),
       site("c.example", "carol"), {}, {"192.0.2.8:80"}, {"192.0.2.8:443 ssl"}, "192.0.2.8:80",
       {}},
      {"an empty list of websites: default server on a dedicated address",
       {nodeIP("192.0.2.7", "dedicated")}, {}, accounts({{"alice", ""}}), site("z.example", "alice", "192.0.2.7"), {},
       {"192.0.2.7:80 default_server"}, {"192.0.2.7:443 ssl default_server"}, "192.0.2.7:80",
       {}},
      {"address migration: the old address is listed after the new one",
       {nodeIP("192.0.2.1", "shared"), nodeIP("192.0.2.50", "shared")}, {{"192.0.2.50", "192.0.2.1", "m1", ""}},
       accounts({{"alice", ""}}), site("a.example", "alice"), {},
       {"192.0.2.1:80", "192.0.2.50:80"}, {"192.0.2.1:443 ssl", "192.0.2.50:443 ssl"}, "192.0.2.1:80 192.0.2.50:80", {}},
  };
  for (const BindingCase& c : cases) {
    SCOPED_TRACE(c.name);
    state::NodeState node;
    node.IPs = c.ips;
    node.IPOverlaps = c.overlaps;
    std::vector<state::Domain> websites = c.websites;
    // The site joins the list only when the row names other websites. Otherwise the list stays
    // empty, which is the special case that makes the site the default on its dedicated addresses.
    bool listSite = !c.websites.empty();
    if (listSite) websites.push_back(c.site);
    domainBinding b = bindingFor(node, c.accts, c.site, websites);
    EXPECT_EQ(nginxListen(b, 80, false), c.nginx80);
    EXPECT_EQ(nginxListen(b, 443, true), c.nginx443);
    EXPECT_EQ(apacheAddr(b, 80), c.apache80);
    EXPECT_EQ(b.foreign, c.foreign);
  }
}

// The winner, aa.example, stands second in the list, so picking the first record instead of the
// first name would fail. Both accounts have the same IPv4 and IPv6 address, so the choice is made
// once in each family.
TEST(Listen, TwoSitesOnOneDedicatedAddressOnlyTheFirstByNameIsDefault) {
  state::NodeState node;
  node.IPs = {nodeIP("192.0.2.7", "dedicated"), nodeIP("2001:db8::7", "dedicated")};
  AccountTable t = accounts({{"alice", "192.0.2.7"}, {"bob", "192.0.2.7"}});
  t["alice"].IPv6 = t["bob"].IPv6 = "2001:db8::7";
  std::vector<state::Domain> sites = {site("zz.example", "alice"), site("aa.example", "bob")};
  Bindings all(node, t, sites);
  domainBinding first = all.For(sites[1]), second = all.For(sites[0]);
  EXPECT_EQ(first.defaultServer, (std::set<std::string>{"192.0.2.7", "2001:db8::7"}));
  EXPECT_TRUE(second.defaultServer.empty());
  EXPECT_EQ(nginxListen(first, 443, true), (Strings{"192.0.2.7:443 ssl default_server", "[2001:db8::7]:443 ssl default_server"}));
  EXPECT_EQ(nginxListen(second, 80, false), (Strings{"192.0.2.7:80", "[2001:db8::7]:80"}));
  // Apache's text has no default-server mark, so the losing site's addresses look like any others.
  EXPECT_EQ(apacheAddr(second, 443), "192.0.2.7:443 [2001:db8::7]:443");
  // The cached form and the one-off form agree.
  EXPECT_EQ(bindingFor(node, t, sites[1], sites), first);
  // Equality covers all four members of the binding, default servers and foreign addresses
  // included.
  EXPECT_EQ(bindingFor(node, t, sites[0], sites), second);
}

// One set of bindings over many sites answers for each as the address
// ladder and a set of its own would: sites of one account that differ only
// in their own addresses (either family, owned or foreign) are told apart.
TEST(Listen, BindingsOfManySitesAnswerAsTheLadderForEach) {
  state::NodeState node;
  node.IPs = {nodeIP("192.0.2.1", "shared"), nodeIP("2001:db8::1", "shared"), nodeIP("192.0.2.7", "dedicated"),
              nodeIP("192.0.2.8", "dedicated"), nodeIP("2001:db8::7", "dedicated")};
  AccountTable t = accounts({{"alice", ""}, {"bob", "192.0.2.8"}, {"carol", ""}});
  t["carol"].Owner = "bob";
  // Names run backwards from m to c, so on a contested address a later record has to replace the
  // one indexed before it. The alice rows share an account and differ only in own addresses:
  // answers kept by account alone would mix them up.
  const std::vector<state::Domain> sites = {
      site("m.example", "alice"),
      site("l.example", "alice", "192.0.2.7"),
      site("k.example", "alice", "", "2001:db8::7"),
      site("j.example", "alice", "192.0.2.7", "2001:db8::7"),
      site("i.example", "alice", "198.51.100.9"),
      site("h.example", "alice", "", "2001:db8::99"),
      site("g.example", "bob"),
      site("f.example", "bob", "192.0.2.7"),
      site("e.example", "carol"),
      site("d.example", "carol", "", "2001:db8::7"),
      site("c.example", "nobody-known", "192.0.2.8"),
  };
  // A ladder of its own gives the expected addresses without passing through the kept answers.
  const state::IPLadder ladder{&node, &t};
  Bindings all(node, t, sites);
  for (const state::Domain& s : sites) {
    SCOPED_TRACE(s.Name);
    const domainBinding b = all.For(s);
    EXPECT_EQ(b.ipv4, ladder.Listen(s, false));
    EXPECT_EQ(b.ipv6, ladder.Listen(s, true));
    // A fresh Bindings has answered no other site, so a difference here means that an answer kept
    // for one site reached another.
    EXPECT_EQ(b, Bindings(node, t, sites).For(s));
    // This checks the defaults that were given, not those left out; the exact sets after the loop
    // cover the missing ones.
    for (const std::string& a : b.defaultServer) EXPECT_EQ(ladder.DomainsOn(sites, a).front(), s.Name) << a;
  }
  using Set = std::set<std::string>;
  EXPECT_EQ(all.For(sites[9]).defaultServer, Set{"2001:db8::7"});  // d.example sorts first there
  EXPECT_EQ(all.For(sites[7]).defaultServer, Set{"192.0.2.7"});    // f.example
  // Its account is not in the table, yet its own address is one the node has, so it still binds
  // there and competes for the default.
  EXPECT_EQ(all.For(sites[10]).defaultServer, Set{"192.0.2.8"});   // c.example, before its account's sites
  EXPECT_EQ(all.For(sites[3]).defaultServer, Set{});
  EXPECT_EQ(all.For(sites[6]).defaultServer, Set{});
  EXPECT_EQ(all.For(sites[4]).foreign, Strings{"198.51.100.9"});
  EXPECT_EQ(all.For(sites[5]).foreign, Strings{"2001:db8::99"});
}

TEST(Listen, SharedListenCarriesNoSuffix) {
  state::NodeState node;
  node.IPs = {nodeIP("192.0.2.1", "shared"), nodeIP("2001:db8::1", "shared"), nodeIP("192.0.2.9", "dedicated")};
  EXPECT_EQ(sharedListen(node, 80), (Strings{"192.0.2.1:80", "[2001:db8::1]:80"}));
}

TEST(Listen, SignatureOfTwoSharedAddressesAndNoSites) {
  state::NodeState node;
  node.IPs = {nodeIP("192.0.2.1", "shared"), nodeIP("192.0.2.2", "shared")};
  // Digits sort before letters, so "default" ends up last although it is the first line added.
  EXPECT_EQ(nginxListenSignature(node, {}, {}), "192.0.2.1:80\n192.0.2.2:80\ndefault");
}

TEST(Listen, SignatureHasALinePerSiteAndTLSAndSkipsSitesWithoutAccount) {
  state::NodeState node;
  node.IPs = {nodeIP("192.0.2.1", "shared")};
  AccountTable t = accounts({{"alice", ""}});
  // b.example is listed before a.example to show the sorting, and it alone has TLS, which gives it
  // two lines. "443 ssl" comes before "80" because lines compare as text, '4' before '8'.
  std::vector<state::Domain> sites = {site("b.example", "alice", "", "", true), site("a.example", "alice"),
                                      site("orphan.example", "nobody")};
  EXPECT_EQ(nginxListenSignature(node, sites, t),
            "192.0.2.1:80\n"
            "a.example:192.0.2.1:80\n"
            "b.example:192.0.2.1:443 ssl\n"
            "b.example:192.0.2.1:80\n"
            "default");

  const std::string base = nginxListenSignature(node, sites, t);
  // Each edit works on fresh copies, so the checks do not build on one another and their order is
  // free.
  auto changed = [&](auto edit) {
    state::NodeState n = node;
    std::vector<state::Domain> s = sites;
    edit(n, s);
    return nginxListenSignature(n, s, t) != base;
  };
  EXPECT_TRUE(changed([](auto&, auto& s) { s.push_back(site("c.example", "alice")); }));
  EXPECT_TRUE(changed([](auto&, auto& s) { s.erase(s.begin() + 1); }));
  EXPECT_TRUE(changed([](auto&, auto& s) { s[1].SSL = true; }));
  EXPECT_TRUE(changed([](auto&, auto& s) { s[0].SSL = false; }));
  EXPECT_TRUE(changed([](auto& n, auto&) { n.IPs.push_back(nodeIP("192.0.2.3", "shared")); }));
  // orphan.example has no account and is skipped before its TLS flag is read, so this edit must
  // not ask for a restart.
  EXPECT_FALSE(changed([](auto&, auto& s) { s[2].SSL = true; }));
}

}  // namespace
}  // namespace kelvra::web
