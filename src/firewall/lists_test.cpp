// The allow and deny lists and the country blocks through the invoker, with
// every command recorded instead of run and nft's listing given by the test.
#include "firewall/lists.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "firewall/desired.hpp"
#include "firewall/geoip.hpp"
#include "firewall/netns_testing.hpp"
#include "firewall/nft.hpp"
#include "firewall/register.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "update/fetch.hpp"

namespace kelvra::firewall {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the operations through the registry with three hooks replaced: the machine, the nft listing
// and the download. SetUp keeps the real ones and TearDown puts them back, so the tests do not
// affect each other.
class ListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from an empty registry, so the operations are registered once per test.
    opreg::ResetRegistryForTesting();
    registerFirewall();
    testing::WriteFile(paths::At("/run/.keep"), "");
    auto rec = std::make_unique<CommandsRecorded>(&calls);
    // The plain pointer is taken before ownership moves into SetMachine. It lets a test choose
    // failures and is good until TearDown swaps the recorder out.
    machine = rec.get();
    real = SetMachine(std::move(rec));
    saved_nft = nftJSON;
    // Reads dump and dump_err when called, so a test can change nft's answer between two
    // operations.
    nftJSON = [this](const std::vector<std::string>&) { return NftRun{dump, dump_err}; };
    saved_fetch = update::fetchURL;
    update::fetchURL = [this](const std::string& url) -> base::Result<update::Fetched> {
      // Noted before the lookup, so an address that ends in a 404 is counted too.
      fetched.push_back(url);
      auto it = zones.find(url);
      if (it == zones.end()) return base::Fail(base::Errorf("%s: 404 Not Found", url));
      return update::Fetched{it->second, false};
    };
    ctx.Log = [this](const std::string& l) { lines.push_back(l); };
    ctx.Warn = [this](const std::string& l) { lines.push_back(l); };
    node.Hostname = "web1.example.com";
    node.Roles = {"web"};
  }
  void TearDown() override {
    update::fetchURL = saved_fetch;
    nftJSON = saved_nft;
    SetMachine(std::move(real));
    opreg::ResetRegistryForTesting();
  }
  void Save() { ASSERT_TRUE(node.Save()); }
  // Reads the record back from disk, so a check on it proves that the change was saved; the
  // fixture's own node stays as the test set it.
  state::NodeState Load() { return state::LoadNode().value(); }

  // Looks the operation up by name and invokes it as a caller would. R must be the type the
  // operation returns, because the result is taken out of an untyped value. An unknown name comes
  // back as an error.
  template <class R, class P>
  base::Result<R> Call(const std::string& op, const P& params) {
    const opreg::Op* o = opreg::Lookup(op);
    if (!o) return base::Fail(base::New("no " + op));
    auto r = o->Invoke(ctx, base::Any::Of(params));
    if (!r) return base::Fail(r.error());
    return *r->template Get<R>();
  }
  // Matches part of a command, where Contains on calls needs the whole command line.
  bool Ran(std::string_view part) const {
    for (const auto& c : calls)
      if (c.find(part) != std::string::npos) return true;
    return false;
  }

  testing::ScopedRoot root;
  state::NodeState node;
  std::vector<std::string> calls, lines, fetched;
  std::map<std::string, std::string> zones;
  CommandsRecorded* machine = nullptr;
  std::unique_ptr<firewallMachine> real;
  std::function<NftRun(const std::vector<std::string>&)> saved_nft;
  std::function<base::Result<update::Fetched>(const std::string&)> saved_fetch;
  // One temporary deny with 99 seconds left, set by the sshd jail. Commands are recorded and not
  // run, so adding or removing an entry does not change this listing.
  std::string dump =
      R"({"nftables": [{"set": {"name": "kelvra_temp_deny4", "elem": [{"elem": {"val": "192.0.2.7", "expires": 99, "comment": "fail2ban: sshd"}}]}}]})";
  base::Error dump_err;
  opreg::Ctx ctx;
};

// Each refusal must carry its code, the field at fault and the exact message, and the whole run
// must leave the record and the rules as they were.
TEST_F(ListsTest, RefusalsNameCodeFieldAndMessage) {
  node.Firewall.Countries = {"cn"};
  Save();
  struct Case {
    std::string op;
    base::Any params;
    std::string code, field, message;
  };
  const Case cases[] = {
      {"node.firewall.allow", base::Any::Of(NodeFirewallAllowParams{"10.0.0.300", "", ""}), "invalid_address",
       "address", "\"10.0.0.300\" is not an IP address or CIDR range"},
      {"node.firewall.deny", base::Any::Of(NodeFirewallDenyParams{"192.0.2.1", "2x", ""}), "invalid_ttl", "ttl",
       "\"2x\" is not a lifetime \xE2\x80\x94 try 10m, 2h or 7d"},
      {"node.firewall.allow", base::Any::Of(NodeFirewallAllowParams{"198.51.100.0/24", "1h", ""}),
       "range_not_temporary", "address",
       "198.51.100.0/24 is a range: a lifetime applies to a single address \xE2\x80\x94 add it without --ttl to make "
       "it permanent"},
      {"node.firewall.deny", base::Any::Of(NodeFirewallDenyParams{"192.0.2.1/32", "1h", ""}), "range_not_temporary",
       "address",
       "192.0.2.1/32 is a range: a lifetime applies to a single address \xE2\x80\x94 add it without --ttl to make it "
       "permanent"},
      {"node.firewall.remove", base::Any::Of(NodeFirewallRemoveParams{"203.0.113.9"}), "not_listed", "address",
       "203.0.113.9 is not on any of the firewall's lists"},
      {"node.firewall.country", base::Any::Of(NodeFirewallCountryParams{"add", " c1", false}), "invalid_country",
       "country", "\" c1\" is not a two-letter country code \xE2\x80\x94 ipdeny names its zones cn, ru, br"},
      {"node.firewall.country", base::Any::Of(NodeFirewallCountryParams{"add", "usa", false}), "invalid_country",
       "country", "\"usa\" is not a two-letter country code \xE2\x80\x94 ipdeny names its zones cn, ru, br"},
      {"node.firewall.geoip", base::Any::Of(NodeFirewallGeoIPParams{"x"}), "invalid_country", "country",
       "\"x\" is not a two-letter country code \xE2\x80\x94 ipdeny names its zones cn, ru, br"},
      {"node.firewall.country", base::Any::Of(NodeFirewallCountryParams{"remove", "RU", false}), "not_blocked",
       "country", "country ru is not on the block list"},
  };
  // Without this the recorded delete would succeed, and the remove case would report success where
  // "not_listed" is expected.
  machine->fail = "delete element";  // the address is in no temporary set
  std::string before = testing::ReadFile(paths::At("/etc/kelvra/node.yaml"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.code);
    auto r = opreg::Lookup(c.op)->Invoke(ctx, c.params);
    ASSERT_FALSE(r);
    // The error has to be a Failure, since a plain error has no code or field to check.
    const opreg::Failure* f = base::As<opreg::Failure>(r.error());
    ASSERT_NE(f, nullptr) << r.error().Message();
    EXPECT_EQ(f->Code, c.code);
    EXPECT_EQ(f->Field, c.field);
    EXPECT_EQ(f->Message, c.message);
  }
  // Compared once after the loop: the file must be unchanged after all the cases, and no rules may
  // have been loaded.
  EXPECT_EQ(testing::ReadFile(paths::At("/etc/kelvra/node.yaml")), before);
  EXPECT_FALSE(Ran("nft -f"));
}

TEST_F(ListsTest, PermanentEntriesMoveBetweenListsAndAreApplied) {
  node.Firewall.Deny = {{"198.51.100.7", "old", "", ""}, {"203.0.113.0/24", "spam", "", ""}};
  node.Firewall.Allow = {{"192.0.2.1", "", "", "admin"}};
  Save();
  // Commands that name the temporary allow set fail, as if the address were in the temporary deny
  // set alone. The permanent allow must still go through.
  machine->fail = "kelvra_temp_allow4";
  auto r = Call<FirewallChange>("node.firewall.allow", NodeFirewallAllowParams{"198.51.100.7", "", "office"});
  ASSERT_TRUE(r) << r.error().Message();
  auto n = Load();
  // The address moves and is not copied: Deny goes from two entries to one and Allow from one to
  // two, with the new entry at the end.
  ASSERT_EQ(n.Firewall.Deny.size(), 1u);
  ASSERT_EQ(n.Firewall.Allow.size(), 2u);
  EXPECT_EQ(n.Firewall.Allow[1].Address, "198.51.100.7");
  EXPECT_EQ(n.Firewall.Allow[1].Comment, "office");
  EXPECT_THAT(n.Firewall.Allow[1].Added, ::testing::MatchesRegex("20[0-9-]+T[0-9:]+Z"));
  // The temporary element went first, the apply after the save.
  EXPECT_THAT(calls, Contains("nft delete element inet filter kelvra_temp_deny4 { 198.51.100.7 }"));
  EXPECT_TRUE(Ran("nft -f "));
  EXPECT_THAT(calls, Contains("logger -t kelvra-firewall -p authpriv.notice -- 198.51.100.7 put on the permanent "
                              "allow list \xE2\x80\x94 office"));
  EXPECT_THAT(lines, Contains("198.51.100.7 is now on the allow list"));
  // The first row is the fixture's nft listing, then come the record's allow entries and its deny
  // entries. "(admin)" is an entry with a source and no comment, and "-" stands for no expiry.
  EXPECT_EQ(r->Text(),
            "198.51.100.7 is now allowed\n\n"
            "ADDRESS                                      ACTION KIND       EXPIRES IN   COMMENT\n"
            "192.0.2.7                                    deny   temporary  1m39s        banned by the sshd watcher\n"
            "192.0.2.1                                    allow  permanent  -            (admin)\n"
            "198.51.100.7                                 allow  permanent  -            office\n"
            "203.0.113.0/24                               deny   permanent  -            spam");

  // A range is stored as its network.
  ASSERT_TRUE(Call<FirewallChange>("node.firewall.deny", NodeFirewallDenyParams{"10.1.2.3/8", "", ""}));
  // The host part is cleared by the mask: with /8 just the 10 remains of 10.1.2.3.
  EXPECT_EQ(Load().Firewall.Deny.back().Address, "10.0.0.0/8");
}

// A lifetime must lead to element commands alone, with no apply and an unchanged record.
TEST_F(ListsTest, TemporaryEntriesTouchOnlyTheSets) {
  Save();
  std::string before = testing::ReadFile(paths::At("/etc/kelvra/node.yaml"));
  auto r = Call<FirewallChange>("node.firewall.deny", NodeFirewallDenyParams{"2001:DB8::1", "2h", ""});
  ASSERT_TRUE(r) << r.error().Message();
  // The address is lowered and goes to the set for IPv6, and 2h is written as 2 x 3600 = 7200
  // seconds.
  EXPECT_THAT(calls, Contains("nft add element inet filter kelvra_temp_deny6 { 2001:db8::1 timeout 7200s }"));
  EXPECT_THAT(r->Text(), ::testing::StartsWith("2001:db8::1 is denied for 2h\n\n"));
  EXPECT_EQ(r->ExpiresIn, "2h");
  // Contains compares the whole line, so this also shows that an empty comment adds nothing after
  // the lifetime.
  EXPECT_THAT(calls, Contains("logger -t kelvra-firewall -p authpriv.notice -- 2001:db8::1 denied for 2h"));

  calls.clear();
  auto q = Call<FirewallChange>("node.firewall.allow", NodeFirewallAllowParams{"192.0.2.8", "90s", "say \"hi\" \\o/"});
  ASSERT_TRUE(q) << q.error().Message();
  // The comment stands inside double quotes in the command, so its own double quotes become single
  // ones and the backslash is dropped.
  EXPECT_THAT(calls, Contains("nft add element inet filter kelvra_temp_allow4 { 192.0.2.8 timeout 90s comment \"say "
                              "'hi' o/\" }"));

  // Removing an address held only in a temporary set saves and applies nothing.
  calls.clear();
  auto rm = Call<FirewallChange>("node.firewall.remove", NodeFirewallRemoveParams{"192.0.2.8"});
  ASSERT_TRUE(rm) << rm.error().Message();
  EXPECT_TRUE(rm->Removed);
  EXPECT_THAT(rm->Text(), ::testing::StartsWith("192.0.2.8 is off the firewall's lists\n\n"));
  // Loading a rule file is what an apply does; deleting a single element uses another nft command.
  EXPECT_FALSE(Ran("nft -f"));
  EXPECT_EQ(testing::ReadFile(paths::At("/etc/kelvra/node.yaml")), before);
}

// A node whose firewall was never applied has no table: nothing with a
// lifetime, no warning. Another failure to read the sets is a warning, and
// fails the list of temporary entries alone.
TEST_F(ListsTest, AMissingTableListsNoTemporaryEntriesAndOtherFailuresWarn) {
  node.Firewall.Allow = {{"192.0.2.1", "office", "", ""}};
  Save();
  // Has no expires_in, seconds, source or jail, because empty fields are left out of the JSON.
  const std::string office = R"({"address":"192.0.2.1","action":"allow","kind":"permanent","comment":"office"})";
  // The same exit status serves both halves of the test, so it is nft's text that tells a missing
  // table from a real failure.
  dump_err = base::New("exit status 1");
  dump = "Error: No such file or directory\nlist table inet filter\n                 ^^^^^^";
  auto all = Call<FirewallList>("node.firewall.list", NodeFirewallListParams{});
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(base::ToJSON(*all), R"({"entries":[)" + office + "]}");
  auto temp = Call<FirewallList>("node.firewall.list", NodeFirewallListParams{true});
  ASSERT_TRUE(temp) << temp.error().Message();
  // The temporary-only list succeeds and is empty, because a table that does not exist holds no
  // entries.
  EXPECT_EQ(temp->Text(), "no firewall entries");
  EXPECT_THAT(lines, ::testing::IsEmpty());

  // The same status with another text: now the sets exist as far as the caller knows but could not
  // be read.
  dump = "Error: Operation not permitted";
  all = Call<FirewallList>("node.firewall.list", NodeFirewallListParams{});
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(base::ToJSON(*all), R"({"entries":[)" + office + "]}");
  // Exactly one warning, and the JSON above still has the permanent entry. The temporary-only call
  // below returns the failure as its error.
  EXPECT_EQ(lines, (std::vector<std::string>{"warning: could not read the temporary entries: nft list table inet filter: "
                                             "exit status 1: Error: Operation not permitted"}));
  temp = Call<FirewallList>("node.firewall.list", NodeFirewallListParams{true});
  ASSERT_FALSE(temp);
  EXPECT_THAT(temp.error().Message(), HasSubstr("Operation not permitted"));
}

// A provider that keeps its own lists and no temporary face.
class Keeper final : public Provider {
 public:
  base::Result<void> Apply(Log&, const Desired&) override { return {}; }
  firewall::Caps Caps() const override { return {}; }
  std::string Name() const override { return "keeper"; }
  // The comments cover the three cases of the source rule: one that contains "Kelvra", one that
  // does not, and an empty one.
  base::Result<Live> Read() override {
    Live l;
    l.Temp = {{"192.0.2.5", true, 60, "Kelvra temp"}, {"192.0.2.6", false, 3600, "theirs"}};
    l.Allow = {{"198.51.100.1", "Kelvra allow"}};
    l.Deny = {{"203.0.113.1", ""}};
    return l;
  }
  base::Result<void> Withdraw(Log&) override { return {}; }
};

TEST(FirewallListFromBackend, SourcesAndOrder) {
  Keeper k;
  auto all = firewallListFromBackend(k, false);
  ASSERT_TRUE(all);
  // "theirs" and the empty comment are credited to the provider by name, while the two "Kelvra"
  // comments get no source. Temporary entries come first, then allow, then deny.
  EXPECT_EQ(entriesText(*all),
            "ADDRESS                                      ACTION KIND       EXPIRES IN   COMMENT\n"
            "192.0.2.5                                    deny   temporary  1m           Kelvra temp\n"
            "192.0.2.6                                    allow  temporary  1h           theirs (keeper)\n"
            "198.51.100.1                                 allow  permanent  -            Kelvra allow\n"
            "203.0.113.1                                  deny   permanent  -            (keeper)");
  auto temp = firewallListFromBackend(k, true);
  ASSERT_TRUE(temp);
  // With the switch on, the two permanent entries are left out.
  EXPECT_EQ(temp->size(), 2u);
}

TEST_F(ListsTest, CountryAddSyncsAndRemoveDeletes) {
  Save();
  // Three of these lines are IPv4 ranges, one of them with spaces around it. The comment, the
  // blank line, the words and the IPv6 range must be skipped. No IPv6 zone is set, so its download
  // fails.
  zones[zoneURL("cn", false)] = "# cn\n\n1.0.0.0/24\nnot a range\n2001:db8::/32\n 1.0.8.0/21 \n1.0.32.0/19\n";
  // Spaces and capitals in the code are accepted, and the record holds "cn".
  auto v = Call<NodeFirewall>("node.firewall.country", NodeFirewallCountryParams{"add", " CN ", false});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(Load().Firewall.Countries, std::vector<std::string>{"cn"});
  EXPECT_EQ(countryRanges(countryFile("cn", "v4")), 3);
  EXPECT_EQ(countryRanges(countryFile("cn", "v6")), 0);
  EXPECT_THAT(testing::ReadFile(countryFile("cn", "v4")),
              HasSubstr("add element inet filter kelvra_country4 { 1.0.0.0/24, 1.0.8.0/21, 1.0.32.0/19 }\n"));
  EXPECT_THAT(lines, Contains("country cn added to the block list"));
  // One family that cannot be fetched is a warning; the ranges of the other are still used.
  EXPECT_THAT(lines, Contains("warning: country cn: the IPv6 zone could not be fetched: " + zoneURL("cn", true) +
                              ": 404 Not Found"));
  EXPECT_THAT(lines, Contains("country cn: 3 IPv4 ranges, 0 IPv6 ranges"));
  ASSERT_EQ(v->Countries.size(), 1u);
  EXPECT_EQ(v->Countries[0].Ranges, 3);
  // The country counts as blocked because it has ranges; the test without a sync shows the
  // opposite.
  EXPECT_TRUE(v->Countries[0].Blocked);

  // A second add logs nothing new, syncs again and applies.
  lines.clear();
  fetched.clear();
  ASSERT_TRUE(Call<NodeFirewall>("node.firewall.country", NodeFirewallCountryParams{"add", "cn", false}));
  EXPECT_THAT(lines, Not(Contains("country cn added to the block list")));
  // One download for each address family, so adding a country that is already listed still
  // refreshes it.
  EXPECT_EQ(fetched.size(), 2u);

  // Remove deletes both files; a second remove is refused.
  ASSERT_TRUE(Call<NodeFirewall>("node.firewall.country", NodeFirewallCountryParams{"remove", "cn", false}));
  EXPECT_FALSE(machine->Exists(countryFile("cn", "v4")));
  EXPECT_FALSE(machine->Exists(countryFile("cn", "v6")));
  EXPECT_TRUE(Load().Firewall.Countries.empty());
}

// The last parameter skips the download, so the country is on the list before it has any ranges.
TEST_F(ListsTest, CountryAddWithoutSyncGivesEmptySets) {
  Save();
  auto v = Call<NodeFirewall>("node.firewall.country", NodeFirewallCountryParams{"add", "cn", true});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(fetched.empty());
  ASSERT_EQ(v->Countries.size(), 1u);
  EXPECT_EQ(v->Countries[0].Ranges, 0);
  // Being on the list is not enough: with 0 ranges nothing is matched, and the view says so.
  EXPECT_FALSE(v->Countries[0].Blocked);
  // The files are written even without a sync, for IPv6 as well as IPv4.
  EXPECT_TRUE(machine->Exists(countryFile("cn", "v6")));
}

TEST_F(ListsTest, GeoIPSync) {
  node.Firewall.Countries = {"cn"};
  Save();
  // Nothing blocked: nothing fetched, nothing applied.
  state::NodeState empty = node;
  // Clears a copy and saves that, so the fixture's node still has "cn" for the second part of the
  // test.
  empty.Firewall.Countries.clear();
  ASSERT_TRUE(empty.Save());
  auto none = Call<GeoIPSync>("node.firewall.geoip", NodeFirewallGeoIPParams{});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->Text(), "no countries are blocked on this node");
  EXPECT_FALSE(Ran("nft -f"));

  // Puts "cn" back into the saved record.
  Save();
  zones[zoneURL("ru", false)] = "5.0.0.0/16\n";
  // The IPv4 range does not belong in an IPv6 zone and is dropped, which is why V6 is 1 below.
  zones[zoneURL("ru", true)] = "2a00::/16\n10.0.0.0/8\n";
  // Asks for a country that is not on the block list: its zones are synced all the same.
  auto ru = Call<GeoIPSync>("node.firewall.geoip", NodeFirewallGeoIPParams{"RU"});
  ASSERT_TRUE(ru) << ru.error().Message();
  ASSERT_EQ(ru->Countries.size(), 1u);
  EXPECT_EQ(ru->Countries[0].V4, 1);
  EXPECT_EQ(ru->Countries[0].V6, 1);
  EXPECT_THAT(ru->Text(), ::testing::MatchesRegex("COUNTRY  IPV4       IPV6       RESULT\n"
                                                  "ru       1          1          synced 20[0-9-]+T[0-9:]+Z"));
  EXPECT_TRUE(Ran("nft -f"));
  // Syncing a country does not block it, so the boot file must not refer to its ranges.
  EXPECT_THAT(testing::ReadFile(paths::At("/etc/nftables.conf")), Not(HasSubstr("ru.v4.nft")));

  // cn cannot be fetched at all: the sync fails after the apply.
  calls.clear();
  // Without a parameter the blocked countries are synced, here just "cn". The table has zones for
  // "ru" alone, so both downloads fail.
  auto cn = Call<GeoIPSync>("node.firewall.geoip", NodeFirewallGeoIPParams{});
  ASSERT_FALSE(cn);
  EXPECT_EQ(cn.error().Message(), "none of the 1 country zones could be fetched");
  // The calls were cleared before this sync, so the load seen here is its own, made although the
  // sync returns an error.
  EXPECT_TRUE(Ran("nft -f"));
}

TEST_F(ListsTest, TimerInstalledWhenMissingOrDisabled) {
  node.Firewall.Countries = {};
  Save();
  // The query for the timer's state fails, as it would for a disabled timer. The unit files are
  // missing too, so they have to be written, systemd reloaded and the timer enabled.
  machine->fail = "is-enabled";
  ASSERT_TRUE(Call<NodeFirewall>("node.firewall.apply", NodeFirewallApplyParams{}));
  EXPECT_EQ(testing::ReadFile(paths::At(kGeoIPService)), geoIPServiceUnit());
  EXPECT_EQ(testing::ReadFile(paths::At(kGeoIPTimer)), geoIPTimerUnit());
  EXPECT_THAT(calls, Contains("systemctl daemon-reload"));
  EXPECT_THAT(calls, Contains("enable --now kelvra-firewall-geoip.timer"));
  // In place and enabled: left alone.
  machine->fail.clear();
  calls.clear();
  ASSERT_TRUE(Call<NodeFirewall>("node.firewall.apply", NodeFirewallApplyParams{}));
  // The first apply left the files in place and the query now succeeds, so a further reload would
  // mean that units are rewritten on each apply.
  EXPECT_THAT(calls, Not(Contains("systemctl daemon-reload")));
}

TEST(FetchZone, FamiliesCommentsAndTheSizeLimit) {
  auto saved = update::fetchURL;
  std::string body;
  bool cut = false;
  // Holds body and cut by reference, so each step below changes what the next fetch returns.
  update::fetchURL = [&](const std::string&) -> base::Result<update::Fetched> { return update::Fetched{body, cut}; };
  body = "# only comments\n\n";
  // A zone without a single range is an error and not an empty list, so it cannot pass for a
  // successful fetch.
  auto empty = fetchZone("https://zones.test/cn.zone", false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "https://zones.test/cn.zone held no address ranges");
  body = "1.0.0.0/24\n1.0.8.0/2";
  cut = true;
  auto r = fetchZone("u", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"1.0.0.0/24"});
  // The same body as a complete download: a last line without a line break is whole, so both
  // ranges count.
  cut = false;
  r = fetchZone("u", false);
  EXPECT_EQ(r->size(), 2u);
  body = "1.0.0.0/24\n2001:db8::/32\n";
  // The flag picks the family: with true the IPv4 range is left out and the IPv6 one kept.
  r = fetchZone("u", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"2001:db8::/32"});
  update::fetchURL = saved;
}

}  // namespace
}  // namespace kelvra::firewall
