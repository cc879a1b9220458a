// The registry records of the firewall model's operations, field by field:
// what the command line, the API and the help text are derived from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "cli/params.hpp"
#include "firewall/geoip.hpp"
#include "firewall/lists.hpp"
#include "firewall/register.hpp"
#include "firewall/view.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"

namespace kelvra::firewall {
namespace {

// The operation registry is shared by the whole process. Clearing it before registerFirewall drops
// what an earlier test left, and clearing it afterwards keeps these records out of the next test.
class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    opreg::ResetRegistryForTesting();
    registerFirewall();
  }
  void TearDown() override { opreg::ResetRegistryForTesting(); }
};

// Compares the registered records with the table by position, so a record that is added, dropped
// or moved in registerFirewall fails here until the table follows.
TEST_F(Records, OperationsInTheirOrder) {
  struct Want {
    std::string name, summary, method, path, cli;
    bool mutates;
  };
  const Want want[] = {
      {"node.firewall.show", "Show the generated firewall ruleset", "GET", "/v1/node/firewall", "firewall show", false},
      {"node.firewall.apply", "Re-generate and load the firewall ruleset", "PUT", "/v1/node/firewall", "firewall apply",
       true},
      {"node.firewall.list", "List the firewall's allow and deny entries", "GET", "/v1/node/firewall/entries",
       "firewall list", false},
      {"node.firewall.allow", "Always accept an address, or accept it for a while", "POST", "/v1/node/firewall/allow",
       "firewall allow", true},
      {"node.firewall.deny", "Drop an address, permanently or for a while", "POST", "/v1/node/firewall/deny",
       "firewall deny", true},
      {"node.firewall.remove", "Take an address off the firewall's lists", "POST", "/v1/node/firewall/remove",
       "firewall remove", true},
      {"node.firewall.unban", "", "", "", "", true},
      {"node.firewall.watch", "", "", "", "", false},
      {"node.firewall.protect", "Set the native protections", "PUT", "/v1/node/firewall/protections",
       "firewall protect", true},
      {"node.firewall.country", "Block or unblock a country", "POST", "/v1/node/firewall/countries",
       "firewall country", true},
      {"node.firewall.geoip", "Fetch the blocked countries' address ranges", "POST", "/v1/node/firewall/geoip",
       "firewall geoip sync", true},
  };
  auto ops = opreg::Registered();
  // This has to be an ASSERT: the loop below indexes want by the registry's size, and a longer
  // registry would read past the end of the array.
  ASSERT_EQ(ops.size(), std::size(want));
  for (size_t i = 0; i < ops.size(); i++) {
    const opreg::Op& o = *ops[i];
    const Want& w = want[i];
    EXPECT_EQ(o.Name, w.name);
    // These checks run for each row, also for the two with an empty summary. Name, Mutates and the
    // flags that must stay at their defaults are therefore pinned for unban and watch too.
    EXPECT_EQ(o.Mutates, w.mutates) << o.Name;
    EXPECT_TRUE(o.Roles.empty()) << o.Name;
    EXPECT_TRUE(o.Aliases.empty()) << o.Name;
    EXPECT_FALSE(o.Deprecated || o.Unlocked || o.Batch || o.Destructive || o.Billable || o.ReturnsSecret) << o.Name;
    EXPECT_EQ(o.MaxRuntime, base::Duration{}) << o.Name;
    if (w.summary.empty()) continue;  // unban and watch belong to the watch view
    EXPECT_EQ(o.Summary, w.summary);
    EXPECT_EQ(o.Method, w.method) << o.Name;
    EXPECT_EQ(o.Path, w.path) << o.Name;
    EXPECT_EQ(o.CLI, w.cli) << o.Name;
    // No separate column exists for AIHidden: in the rows that get this far it must equal Mutates,
    // so a changing operation registered without it fails.
    EXPECT_EQ(o.AIHidden, w.mutates) << o.Name;
  }
}

// Checks the parameters each operation derives from its params struct, in the order of the fields.
// Operations with no parameters have an empty list, which proves that none slipped in; unban and
// watch are not in the map.
TEST_F(Records, ParameterFields) {
  struct Want {
    std::string name, flag;
    int arg;
    base::Kind kind;
    std::string enums, doc;
  };
  // A positive arg is the position on the command line and goes with an empty flag; zero means the
  // value is given by flag. These three rows are shared because allow and deny take the same
  // parameters.
  const Want address{"address", "", 1, base::Kind::String, "", "IP address or CIDR range"};
  const Want ttl{"ttl", "ttl", 0, base::Kind::String, "", "Lifetime, e.g. 30m, 2h, 7d \xE2\x80\x94 omit for permanent"};
  const Want comment{"comment", "comment", 0, base::Kind::String, "", "Why this address is on the list"};
  const std::map<std::string, std::vector<Want>> want = {
      {"node.firewall.show", {}},
      {"node.firewall.apply", {}},
      {"node.firewall.list", {{"temp", "temp", 0, base::Kind::Bool, "", "Only the entries with a lifetime left to run"}}},
      {"node.firewall.allow", {address, ttl, comment}},
      {"node.firewall.deny", {address, ttl, comment}},
      {"node.firewall.remove",
       {{"address", "", 1, base::Kind::String, "", "IP address or CIDR range to take off the lists"}}},
      {"node.firewall.protect",
       {{"synflood", "synflood", 0, base::Kind::String, "on,off", "SYN flood rate limiting"},
        {"synflood_rate", "synflood-rate", 0, base::Kind::Int, "", "New handshakes per second (0 = default)"},
        {"synflood_burst", "synflood-burst", 0, base::Kind::Int, "", "Handshakes allowed at once (0 = default)"},
        {"connlimit", "connlimit", 0, base::Kind::Int, "",
         "Concurrent connections per source (-1 = unlimited, 0 = default)"},
        {"portscan", "portscan", 0, base::Kind::String, "on,off", "Port-scan detection"},
        {"portscan_rate", "portscan-rate", 0, base::Kind::Int, "", "Dropped packets per minute tolerated (0 = default)"},
        {"portscan_ban", "portscan-ban", 0, base::Kind::String, "",
         "How long a scanner is banned, e.g. 15m (empty = default)"}}},
      {"node.firewall.country",
       {{"action", "", 1, base::Kind::String, "add,remove", "add or remove"},
        {"country", "", 2, base::Kind::String, "", "ISO 3166-1 alpha-2 country code, e.g. cn"},
        {"no_sync", "no-sync", 0, base::Kind::Bool, "", "Do not fetch the ranges now"}}},
      {"node.firewall.geoip", {{"country", "country", 0, base::Kind::String, "", "Sync only this country code"}}},
  };
  for (const auto& [op, fields] : want) {
    auto got = opreg::Lookup(op)->Fields();
    ASSERT_TRUE(got) << op;
    // The sizes must match before the loop, since it walks the expected list and uses the same
    // index in the actual one.
    ASSERT_EQ(got->size(), fields.size()) << op;
    for (size_t i = 0; i < fields.size(); i++) {
      const opreg::Field& f = (*got)[i];
      const Want& w = fields[i];
      std::string enums;
      // Joins the allowed values with commas so they compare with the table's single string: "on"
      // and "off" become "on,off", and a field without a list stays empty.
      for (const auto& e : f.Enum) enums += (enums.empty() ? "" : ",") + e;
      EXPECT_EQ(f.Name, w.name) << op;
      EXPECT_EQ(f.ArgPos, w.arg) << op << " " << w.name;
      // A positional field's CLIFlag is left out of the comparison, whatever it holds; only fields
      // given by flag have theirs checked.
      EXPECT_EQ(f.ArgPos > 0 ? "" : f.CLIFlag, w.flag) << op << " " << w.name;
      EXPECT_EQ(f.Kind, w.kind) << op << " " << w.name;
      EXPECT_EQ(enums, w.enums) << op << " " << w.name;
      EXPECT_EQ(f.Doc, w.doc) << op << " " << w.name;
      // No parameter is marked required, has a default or names a validator. A missing or
      // malformed value is thus left for the operation itself to deal with, apart from the enum
      // check.
      EXPECT_FALSE(f.HasDefault || f.Required || !f.Validate.empty()) << op << " " << w.name;
    }
  }
}

// Runs real argument lists through the parser and reads the typed params back, which ties the
// field records above to the struct members they fill.
TEST_F(Records, CommandLineBinding) {
  // The address comes without a flag and lands in position 1. The lifetime stays the text "2h"
  // here; parsing it as a duration is not the command line's job.
  auto allow = cli::ParseCLI(*opreg::Lookup("node.firewall.allow"),
                             {"198.51.100.7", "--ttl", "2h", "--comment", "office"});
  ASSERT_TRUE(allow) << allow.error().Message();
  const auto* a = allow->Get<NodeFirewallAllowParams>();
  EXPECT_EQ(a->Address, "198.51.100.7");
  EXPECT_EQ(a->TTL, "2h");
  EXPECT_EQ(a->Comment, "office");

  // Two positional words and a bare boolean flag: "add" fills position 1, "cn" position 2, and
  // --no-sync becomes true without a value after it.
  const opreg::Op& country = *opreg::Lookup("node.firewall.country");
  auto c = cli::ParseCLI(country, {"add", "cn", "--no-sync"});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Get<NodeFirewallCountryParams>()->Action, "add");
  EXPECT_EQ(c->Get<NodeFirewallCountryParams>()->Country, "cn");
  EXPECT_TRUE(c->Get<NodeFirewallCountryParams>()->NoSync);
  // "block" is not in the enum "add,remove", so parsing fails before any handler is involved, and
  // the error must carry the stable code that callers can test for.
  auto bad = cli::ParseCLI(country, {"block", "cn"});
  ASSERT_FALSE(bad);
  // The parser returns a general error. The cast gives null when it is of another type, so the
  // pointer is asserted before its code is read.
  auto* f = base::As<opreg::Failure>(bad.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "invalid_parameter");
  EXPECT_TRUE(cli::ParseCLI(country, {"", "cn"}));  // empty passes the enum check

  // Finds the operation by its command words instead of its dotted name, which also covers a
  // command of three words.
  auto geo = cli::ParseCLI(*opreg::LookupCommand("firewall geoip sync"), {"--country", "de"});
  ASSERT_TRUE(geo);
  EXPECT_EQ(geo->Get<NodeFirewallGeoIPParams>()->Country, "de");
}

// Pins the JSON text of the results: key names, their order, and which keys vanish when empty.
// Clients read these keys, so a failure here means the output format has changed.
TEST_F(Records, ResultKeys) {
  // A default view shows the keys that are written even when empty or zero. The panel addresses,
  // watcher, gaps and countries are absent here.
  EXPECT_EQ(base::ToJSON(NodeFirewall{}),
            R"({"roles":[],"provider":"","agent_port":0,"open_ports":[],"renders":false,"present":false,)"
            R"("ports_enforced":false,"ports":[],"allow":0,"deny":0,"temp":0,"synflood":"","connlimit":"",)"
            R"("portscan":"","synflood_rate":0,"synflood_burst":0,"connlimit_max":0,"portscan_rate":0,)"
            R"("portscan_ban":0,"ruleset":""})");
  // Now the optional keys get values. Each expected piece includes the neighbouring keys, so it
  // checks where the key appears as well as its content.
  NodeFirewall full;
  full.PanelIPs = {"203.0.113.5"};
  full.Watcher = "fail2ban";
  // The zero in the gap's last member and the empty text in the country's third must leave no key
  // behind in the output.
  full.Gaps = {{"countries", "no country blocking", 0}};
  full.Countries = {{"cn", 3, "", true}};
  std::string j = base::ToJSON(full);
  EXPECT_THAT(j, ::testing::HasSubstr(R"("agent_port":0,"panel_ips":["203.0.113.5"],"open_ports")"));
  EXPECT_THAT(j, ::testing::HasSubstr(R"("ports":[],"watcher":"fail2ban","gaps":[{"code":"countries","text":"no country blocking"}],"allow")"));
  EXPECT_THAT(j, ::testing::HasSubstr(R"("countries":[{"code":"cn","ranges":3,"blocked":true}],"ruleset")"));

  EXPECT_EQ(base::ToJSON(FirewallList{{FirewallEntryView{.Address = "192.0.2.1", .Action = "deny", .Kind = "permanent"}}}),
            R"({"entries":[{"address":"192.0.2.1","action":"deny","kind":"permanent"}]})");
  // Filled by position, with no member names, so reordering the struct's members breaks this
  // expectation or the build.
  EXPECT_EQ(base::ToJSON(FirewallEntryView{"192.0.2.1", "deny", "temporary", "1h", 3600, "x", "cpguard", "sshd"}),
            R"({"address":"192.0.2.1","action":"deny","kind":"temporary","expires_in":"1h","seconds":3600,)"
            R"("comment":"x","source":"cpguard","jail":"sshd"})");
  // "entries" stays as an empty array while "removed" and "expires_in" disappear; the next case
  // sets both and sees them come back.
  EXPECT_EQ(base::ToJSON(FirewallChange{.Address = "192.0.2.1", .Action = "allow", .Kind = "permanent"}),
            R"({"address":"192.0.2.1","action":"allow","kind":"permanent","entries":[]})");
  EXPECT_EQ(base::ToJSON(FirewallChange{.Address = "a", .Action = "deny", .Kind = "temporary", .Removed = true,
                                        .ExpiresIn = "2h"}),
            R"({"address":"a","action":"deny","kind":"temporary","removed":true,"expires_in":"2h","entries":[]})");
  // The range counts are written even at zero, so a failed country reads as v4 0 and v6 0 beside
  // its error. Error and synced are left out when empty, as for "cn".
  EXPECT_EQ(base::ToJSON(GeoIPSync{{{"cn", 10, 2, "", ""}, {"de", 0, 0, "404", "2026-12-01T00:00:00Z"}}}),
            R"({"countries":[{"code":"cn","v4":10,"v6":2},{"code":"de","v4":0,"v6":0,"error":"404",)"
            R"("synced":"2026-12-01T00:00:00Z"}]})");
}

}  // namespace
}  // namespace kelvra::firewall
