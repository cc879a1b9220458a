/*
 * Checks the importers from the inside out: grouping and list comparison on literal records, the
 * scan and the zone comparison against a scripted network, and the master-file reader on files in
 * a temporary directory. The scripted tests put lambdas into importWire(), which the whole process
 * shares, so the fixture must empty it after each test. Scan tests record each question in order
 * and check exact totals; a change to a catalogue or a type list has to be followed here. Progress
 * lines are captured from standard output and compared as text.
 */
#include "zone/zone_import.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/ascii.hpp"
#include "base/paths.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "sys/process.hpp"
#include "testsupport/testsupport.hpp"
#include "zone/zone_ops.hpp"

namespace kelvra::zone {
namespace {

// The data is given already split into fields, as the library delivers it: an MX is {"10",
// "mail.example.com."}, not one string.
dns::DNSRR rr(std::string name, std::string type, uint32_t ttl, std::vector<std::string> fields) {
  return {std::move(name), std::move(type), ttl, std::move(fields)};
}

// Drops the disabled flag, so a comparison through this helper does not notice it.
std::vector<std::string> contents(const dns::RRSet& s) {
  std::vector<std::string> out;
  for (const dns::Record& r : s.Records) out.push_back(r.Content);
  return out;
}

// "name type ttl [contents]" per set, for whole-list comparisons.
std::vector<std::string> summary(const std::vector<dns::RRSet>& sets) {
  // The TTL is part of the line, so the rules for a zero TTL and for the first TTL of a set are
  // checked along with the contents.
  std::vector<std::string> out;
  for (const dns::RRSet& s : sets) {
    std::string line = s.Name + " " + s.Type + " " + std::to_string(s.TTL);
    for (const std::string& c : contents(s)) line += " [" + c + "]";
    out.push_back(line);
  }
  return out;
}

// Of the 17 records 9 are dropped: six for their type or as apex NS, two for lying outside the
// zone and one for having no data. The other 8 form 6 sets.
TEST(RRsToRRsets, GroupingTable) {
  std::vector<dns::DNSRR> in = {
      rr("example.com.", "SOA", 3600, {"ns1.example.com.", "h.example.com.", "1", "2", "3", "4", "5"}),
      rr("example.com.", "NS", 3600, {"ns1.example.com."}),
      rr("example.com.", "RRSIG", 3600, {"A", "13", "2", "300", "1", "2", "3", "example.com.", "sig"}),
      rr("example.com.", "DNSKEY", 3600, {"257", "3", "13", "key"}),
      rr("example.com.", "NSEC3PARAM", 0, {"1", "0", "0", "-"}),
      rr("example.com.", "CDS", 3600, {"1", "13", "2", "AB"}),
      rr("www.Example.COM.", "A", 0, {"192.0.2.1"}),
      rr("WWW.example.com.", "A", 300, {"192.0.2.2"}),
      rr("www.example.com.", "AAAA", 600, {"2001:db8::1"}),
      rr("child.example.com.", "NS", 3600, {"ns.child.example.com."}),
      rr("child.example.com.", "DS", 3600, {"1234", "13", "2", "ABCDEF"}),
      rr("notexample.com.", "A", 60, {"192.0.2.9"}),  // ends with the zone's letters only
      rr("other.org.", "A", 60, {"192.0.2.10"}),
      rr("empty.example.com.", "TXT", 60, {}),
      rr("a.example.com.", "TYPE65280", 60, {"\\#", "1", "ff"}),
      rr("example.com.", "MX", 60, {"10", "mail.example.com."}),
      rr("example.com.", "MX", 60, {"10", "mail.example.com."}),  // repeats are kept
  };
  // The zone is passed in mixed case without a dot, while the owners carry one, so both sides must
  // be normalised before they match.
  auto sets = rrsToRRsets("Example.com", in);
  // The A set keeps the first spelling, and its first TTL of 0 turns into 3600; the 300 of the
  // second record is ignored. It sorts before the AAAA set because a capital "E" comes before a
  // small one.
  EXPECT_EQ(summary(sets), (std::vector<std::string>{
                               "a.example.com. TYPE65280 60 [\\# 1 ff]",
                               "child.example.com. DS 3600 [1234 13 2 ABCDEF]",
                               "child.example.com. NS 3600 [ns.child.example.com.]",
                               "example.com. MX 60 [10 mail.example.com.] [10 mail.example.com.]",
                               "www.Example.COM. A 3600 [192.0.2.1] [192.0.2.2]",
                               "www.example.com. AAAA 600 [2001:db8::1]",
                           }));
  // Trailing dot on the zone or not: the same grouping.
  EXPECT_EQ(summary(rrsToRRsets("example.com.", in)), summary(sets));
}

// The third case has equal sizes and the same distinct entries, so it fails for a comparison that
// merely looks each entry up in the other list. The second needs trimming, folding and sorting
// together.
TEST(EqualStringSets, Cases) {
  struct Case {
    std::vector<std::string> a, b;
    bool equal;
  } cases[] = {
      {{}, {}, true},
      {{"A", " b "}, {"B", "a"}, true},
      {{"x", "x", "y"}, {"x", "y", "y"}, false},
      {{"x"}, {"x", "x"}, false},
      {{"10 Mail.Example.COM."}, {"10 mail.example.com."}, true},
      {{"a"}, {"b"}, false},
  };
  // The message prints the two sizes, which is enough to find the failing row.
  for (const Case& c : cases) EXPECT_EQ(equalStringSets(c.a, c.b), c.equal) << c.a.size() << " " << c.b.size();
}

// The repeats are deliberate: "ns2.example.net" is both nameserver and secondary, and the account
// names "ns1.example.net" again. A knownNames that removed repeats would fail here.
TEST(KnownNames, OrderWithRepeats) {
  kelvra::testing::ScopedRoot root;
  state::NodeState node;
  node.Hostname = "node1.example.net";
  state::DNSState st;
  st.Nameservers = {"ns1.example.net", "ns2.example.net"};
  st.Secondaries = {{.Host = "ns2.example.net"}, {.Host = "ns3.example.org"}};
  state::Domain a{.Name = "a.test"};
  a.Aliases = {{.Name = "www.a.test"}, {.Name = "a2.test"}};
  ASSERT_TRUE(a.Save());
  ASSERT_TRUE(state::Domain{.Name = "b.test"}.Save());
  state::Account r;
  r.Username = "res1";
  r.Nameservers = {"ns1.reseller.test", "ns1.example.net"};
  ASSERT_TRUE(r.Save());
  EXPECT_EQ(knownNames(node, st),
            (std::vector<std::string>{"node1.example.net", "ns1.example.net", "ns2.example.net", "ns2.example.net",
                                      "ns3.example.org", "a.test", "www.a.test", "a2.test", "b.test",
                                      "ns1.reseller.test", "ns1.example.net"}));
  // A listing that fails is left out, the rest stays.
  kelvra::testing::WriteFile(paths::Etc() + "/domains/bad.yaml", "name: [unclosed\n");
  // One unreadable file makes the whole listing of websites fail, so all four website names go,
  // not just the broken one: 11 names become 7. The account's nameservers still follow, which the
  // last name proves.
  auto names = knownNames(node, st);
  EXPECT_EQ(names.size(), 7u);
  EXPECT_EQ(names.back(), "ns1.example.net");
}

// ---- the scan --------------------------------------------------------------------------

class ScriptedWire : public ::testing::Test {
 protected:
  // Replaces the single query with a table lookup and notes server and question on the way. The
  // lambda holds a pointer to the fixture, so it must not outlive the test.
  void SetUp() override {
    importWire().query = [this](std::string_view server, std::string_view name,
                                std::string_view type) -> base::Result<std::vector<dns::DNSRR>> {
      servers.insert(std::string(server));
      // The name is noted in the spelling it was asked in, but looked up in lower case; a test can
      // thus check the spelling without scripting each variant.
      asked.push_back(std::string(name) + " " + std::string(type));
      auto it = answers.find(base::ascii::ToLower(name) + " " + std::string(type));
      // A question without a script fails like one to a refusing server. A scan has to pass over
      // it, so tests script just the answers they need.
      if (it == answers.end()) return base::Fail(base::New("REFUSED"));
      return it->second;
    };
  }
  // Empties both members, the transfer as well as the query, so later tests do not call into a
  // fixture that is gone.
  void TearDown() override { importWire() = {}; }

  // The name must be lower case and without a final dot, because the lookup folds the question but
  // not the stored key.
  void answer(const std::string& name, const std::string& type, std::vector<dns::DNSRR> rrs) {
    answers[name + " " + type] = std::move(rrs);
  }
  // Counts by prefix. Ending the prefix with a space pins the whole name; without it, longer names
  // that start the same way count too.
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& a : asked) n += a.starts_with(prefix);
    return n;
  }

  std::map<std::string, std::vector<dns::DNSRR>> answers;
  // A list and not a set, so that order and repeated questions stay visible.
  std::vector<std::string> asked;
  std::set<std::string> servers;
};

TEST_F(ScriptedWire, ScanOfARefusingServerAsksTheCatalogueOnce) {
  // The extra names are the apex in two spellings and a name outside the zone. The first two were
  // already asked through "@", the last is ignored.
  auto found = scanZone("192.0.2.53", "example.com", {"EXAMPLE.com.", "example.com", "other.org"});
  EXPECT_TRUE(found.empty());
  // 7 at the apex, 4 for each of 115 host labels, 3 for each of 21 underscore
  // labels, 2 for each of 37 selectors; the extra names add nothing.
  EXPECT_EQ(asked.size(), 7u + 460u + 63u + 74u);
  // Equal sizes of set and list mean that no pair of name and type was asked twice.
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), asked.size());
  // Twelve questions cover the seven apex types, the four types of "www" and the first of "mail",
  // which fixes both the order of names and the order of types.
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 12),
            (std::vector<std::string>{"example.com A", "example.com AAAA", "example.com MX", "example.com TXT",
                                      "example.com CAA", "example.com NS", "example.com SRV", "www.example.com A",
                                      "www.example.com AAAA", "www.example.com CNAME", "www.example.com TXT",
                                      "mail.example.com A"}));
  EXPECT_EQ(count("server1.example.com "), 4u);
  EXPECT_EQ(count("vps.example.com "), 4u);
  // The offsets are the sizes of the passes before: underscore labels start after 7 + 460
  // questions, selectors 63 later.
  EXPECT_EQ(asked[7 + 460], "_dmarc.example.com TXT");
  EXPECT_EQ(asked[7 + 460 + 63], "kelvra._domainkey.example.com TXT");
  EXPECT_EQ(asked.back(), "key1._domainkey.example.com CNAME");
  // The selector goes out with its capital letter, although the record of asked names is kept in
  // lower case.
  EXPECT_EQ(count("mtaX._domainkey.example.com "), 2u);
  EXPECT_EQ(servers, std::set<std::string>{"192.0.2.53"});
}

// Each scripted answer stands for one way to find a name: by catalogue, by extra name, by target,
// or as a mail name below a found owner.
TEST_F(ScriptedWire, ScanFollowsTargetsAndSubNamesOnce) {
  answer("example.com", "MX", {rr("example.com.", "MX", 300, {"10", "mx.example.com."})});
  answer("example.com", "NS", {rr("example.com.", "NS", 300, {"ns.outside.net."})});
  answer("www.example.com", "A", {rr("www.example.com.", "A", 300, {"192.0.2.1"})});
  answer("www.example.com", "TXT", {rr("www.example.com.", "TXT", 300, {"\"v\""})});
  answer("shop.example.com", "CNAME", {rr("shop.example.com.", "CNAME", 300, {"shops.cdn.other.net."})});
  answer("_sip._tls.example.com", "SRV",
         {rr("_sip._tls.example.com.", "SRV", 300, {"10", "5", "5061", "sipgate.example.com."})});
  // Found while following a target: its own target is not followed.
  answer("sipgate.example.com", "CNAME", {rr("sipgate.example.com.", "CNAME", 300, {"deeper.example.com."})});
  answer("portal2.example.com", "A", {rr("portal2.example.com.", "A", 300, {"192.0.2.7"})});
  // The same record twice is kept once.
  answer("_dmarc.www.example.com", "TXT",
         {rr("_dmarc.www.example.com.", "TXT", 300, {"\"v=DMARC1\""}),
          rr("_dmarc.www.example.com.", "TXT", 300, {"\"v=DMARC1\""})});

  // "Portal2.Example.com." tests that an extra name is accepted with a final dot and capitals; its
  // script is stored in lower case.
  auto found = scanZone("192.0.2.53", "example.com", {"Portal2.Example.com.", "elsewhere.org"});
  std::vector<std::string> owners;
  for (const dns::DNSRR& r : found) owners.push_back(r.Name + " " + r.Type);
  // The order shows the passes: catalogue finds first, then the extra name, then the SRV target,
  // then the mail name. The doubled DMARC record appears once.
  EXPECT_EQ(owners, (std::vector<std::string>{"example.com. MX", "example.com. NS", "www.example.com. A",
                                              "www.example.com. TXT", "shop.example.com. CNAME",
                                              "_sip._tls.example.com. SRV", "portal2.example.com. A",
                                              "sipgate.example.com. CNAME", "_dmarc.www.example.com. TXT"}));
  EXPECT_EQ(count("sipgate.example.com "), 4u);
  // "deeper" is the target of a record that was itself found through a target, and following stops
  // after one step.
  EXPECT_EQ(count("deeper.example.com "), 0u);
  // A target outside the zone is not asked, however it was found.
  EXPECT_EQ(count("shops.cdn.other.net"), 0u);
  EXPECT_EQ(count("mx.example.com "), 4u);  // a catalogue name, asked once
  EXPECT_EQ(count("elsewhere.org"), 0u);
  // Every found name below the apex that does not begin with "_" gets the
  // mail names: 1 + 2 + 74 queries each.
  for (const char* sub : {"www", "shop", "portal2", "sipgate"}) {
    std::string s = std::string(sub) + ".example.com";
    EXPECT_EQ(count("_dmarc." + s + " "), 1u) << s;
    EXPECT_EQ(count("_acme-challenge." + s + " "), 2u) << s;
    EXPECT_EQ(count("selector1._domainkey." + s + " "), 2u) << s;
  }
  // The owner "_sip._tls" was found but begins with "_", so it gets no mail names.
  EXPECT_EQ(count("_dmarc._sip._tls.example.com"), 0u);
  EXPECT_EQ(asked.size(), std::set<std::string>(asked.begin(), asked.end()).size());
  // 604 catalogue questions, 4 each for two new names, and 77 for each of four found owners: 604 +
  // 8 + 308 = 920. The MX target adds nothing, being a catalogue name.
  EXPECT_EQ(asked.size(), 604u + 4u /*portal2*/ + 4u /*sipgate*/ + 4u * 77u);
}

// An empty server list is the error case; an unanswered scan is not one.
TEST_F(ScriptedWire, ImportViaScanUsesTheFirstServerAndSaysSo) {
  ASSERT_FALSE(importViaScan({}, "example.com", {}));
  EXPECT_EQ(importViaScan({}, "example.com", {}).error().Message(), "no nameservers to scan");
  answer("www.example.com", "A", {rr("www.example.com.", "A", 0, {"192.0.2.1"})});
  ::testing::internal::CaptureStdout();
  auto sets = importViaScan({"192.0.2.53", "192.0.2.54"}, "example.com", {});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(sets);
  // The scripted TTL is 0 and the result 3600, so the scan goes through the same grouping as the
  // other importers.
  EXPECT_EQ(summary(*sets), std::vector<std::string>{"www.example.com. A 3600 [192.0.2.1]"});
  // The second address is not contacted, even though nearly all questions to the first one fail.
  EXPECT_EQ(servers, std::set<std::string>{"192.0.2.53"});
  // The whole output is compared, so a change of wording in importViaScan must be repeated here.
  EXPECT_EQ(out,
            "[kelvra] scan of example.com via 192.0.2.53: 1 rrsets found\n"
            "[kelvra] a scan cannot enumerate a zone — anything with an unusual name is\n"
            "[kelvra] missed. Check it against the old provider before switching the\n"
            "[kelvra] delegation: kelvctl dns zone diff example.com\n");
}

// ---- the comparison -------------------------------------------------------------------

// A backend that serves one zone from memory.
class OneZone : public dns::Provider {
 public:
  dns::Zone zone;
  bool fails = false;
  base::Result<void> Apply(std::string_view, const std::vector<dns::RRSet>&) override { return base::Ok(); }
  base::Result<dns::Zone> CreateZone(const dns::NewZone&) override { return zone; }
  base::Result<dns::DNSSECState> DNSSEC(std::string_view) override { return dns::DNSSECState{}; }
  base::Result<void> DeleteZone(std::string_view) override { return base::Ok(); }
  base::Result<std::string> Export(std::string_view) override { return std::string(); }
  // The one method zoneDiff calls. The others return fixed values so that the class can be
  // instantiated, and "fails" switches this one to an error.
  base::Result<dns::Zone> GetZone(std::string_view) override {
    if (fails) return base::Fail(base::New("powerdns api: Could not find domain 'x.'"));
    return zone;
  }
  base::Result<std::vector<dns::Zone>> ListZones() override { return std::vector<dns::Zone>{}; }
  bool ManagesApex() const override { return false; }
  std::string Name() const override { return "powerdns"; }
  base::Result<void> Notify(std::string_view) override { return base::Ok(); }
  base::Result<dns::DNSSECState> SetDNSSEC(std::string_view, bool, bool) override { return dns::DNSSECState{}; }
  bool SupportsNotify() const override { return true; }
  bool SupportsProxied() const override { return false; }
  base::Result<bool> ZoneExists(std::string_view) override { return true; }
};

// The flag applies to all records of the set. The TTL is 300 while the other copy uses 60, and the
// tests still expect equal sets: the comparison looks at contents, not at TTLs.
dns::RRSet set(std::string name, std::string type, std::vector<std::string> contents, bool disabled = false) {
  dns::RRSet s{.Name = std::move(name), .Type = std::move(type), .TTL = 300};
  for (std::string& c : contents) s.Records.push_back({std::move(c), disabled});
  return s;
}

// A served zone and another server's copy that differ in known ways; the tests choose whether the
// copy arrives by transfer or has to be scanned.
class Diff : public ScriptedWire {
 protected:
  void SetUp() override {
    // The base set-up has to run as well, or a scan would go to the real network. The inherited
    // tear-down later clears the transfer too.
    ScriptedWire::SetUp();
    served.zone.Name = "example.com";
    // Each set probes one rule: the MX differs in letter case alone, "old" is disabled, SOA and
    // DNSKEY are types the comparison leaves out, and WEIRD is a type the library does not know.
    served.zone.RRsets = {
        set("example.com.", "SOA", {"ns1.example.net. h.example.net. 5 1 1 1 1"}),
        set("example.com.", "NS", {"ns1.example.net.", "ns2.example.net."}),
        set("example.com.", "MX", {"10 Mail.example.com."}),
        set("www.example.com.", "A", {"192.0.2.1"}),
        set("old.example.com.", "A", {"192.0.2.5"}, true),
        set("example.com.", "DNSKEY", {"257 3 13 key"}),
        set("x.example.com.", "WEIRD", {"something"}),
    };
    // The SOA stands at both ends, as in a real zone transfer. Both are filtered out, so neither
    // may appear among the differences.
    theirs = {
        rr("example.com.", "SOA", 60, {"ns1.old.net.", "h.old.net.", "9", "1", "1", "1", "1"}),
        rr("example.com.", "NS", 60, {"ns1.old.net."}),
        rr("example.com.", "MX", 60, {"10", "mail.example.com."}),
        rr("www.example.com.", "A", 60, {"192.0.2.1"}),
        rr("example.com.", "SOA", 60, {"ns1.old.net.", "h.old.net.", "9", "1", "1", "1", "1"}),
    };
  }
  OneZone served;
  std::vector<dns::DNSRR> theirs;
};

TEST_F(Diff, ACopyEqualButForTheApexNSHasOneEntry) {
  std::vector<std::string> transfers;
  // The lambda refers to a local list, which is fine because the calls are made within this test
  // and the tear-down drops the lambda afterwards.
  importWire().axfr = [&](std::string_view server, std::string_view zone) -> base::Result<std::vector<dns::DNSRR>> {
    transfers.push_back(std::string(server) + " " + std::string(zone));
    return theirs;
  };
  auto d = zoneDiff(served, "example.com", "192.0.2.53", {});
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_TRUE(d->Transferred);
  EXPECT_EQ(transfers, std::vector<std::string>{"192.0.2.53 example.com"});
  // With a transfer in hand no single query may be sent.
  EXPECT_TRUE(asked.empty());
  // The disabled record counts as absent; a type the library does not know
  // is compared like any other.
  ASSERT_EQ(d->Entries.size(), 2u);
  EXPECT_EQ(d->Entries[0].Name, "example.com.");
  EXPECT_EQ(d->Entries[0].Type, "NS");
  EXPECT_EQ(d->Entries[0].Ours, (std::vector<std::string>{"ns1.example.net.", "ns2.example.net."}));
  // The other server does have an apex NS, but the grouping drops it, so their side is empty
  // instead of showing "ns1.old.net.".
  EXPECT_TRUE(d->Entries[0].Theirs.empty());
  EXPECT_EQ(d->Entries[1].Name, "x.example.com.");
  EXPECT_EQ(d->Entries[1].Type, "WEIRD");

  // The backend's error must come through unchanged, without a prefix.
  served.fails = true;
  auto failed = zoneDiff(served, "example.com", "192.0.2.53", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "powerdns api: Could not find domain 'x.'");
}

// The scan has to find by question what the transfer would have listed, so each expected entry
// depends on which names and types are asked.
TEST_F(Diff, ARefusedTransferTurnsIntoAScanOfTheServedNames) {
  importWire().axfr = [](std::string_view server, std::string_view) -> base::Result<std::vector<dns::DNSRR>> {
    return base::Fail(base::Errorf("AXFR from %s: transfer answered REFUSED", server));
  };
  // This name is in no catalogue. It is asked because zoneDiff adds the served names to the scan,
  // and the changed text is what makes it an entry.
  served.zone.RRsets.push_back(set("rare-name.example.com.", "TXT", {"\"kept\""}));
  answer("rare-name.example.com", "TXT", {rr("rare-name.example.com.", "TXT", 60, {"\"changed\""})});
  // The same address as served here, so "www" must not appear among the entries.
  answer("www.example.com", "A", {rr("www.example.com.", "A", 60, {"192.0.2.1"})});
  // Not served here but a catalogue name: the scan finds it, and it becomes an entry with nothing
  // on our side.
  answer("ftp.example.com", "A", {rr("ftp.example.com.", "A", 60, {"192.0.2.9"})});
  ::testing::internal::CaptureStdout();
  auto d = zoneDiff(served, "example.com", "192.0.2.53", {"extra.example.com"});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->Transferred);
  // The refusal itself is not returned as an error; this line and the false flag above are what
  // tells of it.
  EXPECT_EQ(out, "[kelvra] 192.0.2.53 does not allow AXFR — scanning it instead\n");
  EXPECT_EQ(count("extra.example.com "), 4u);
  std::vector<std::string> keys;
  for (const diffEntry& e : d->Entries) keys.push_back(e.Name + " " + e.Type);
  // The MX appears because its question has no script and so counts as missing there. WEIRD
  // appears because a scan asks "x.example.com" for the four host types alone. The disabled "old"
  // is empty on both sides and gives no entry.
  EXPECT_EQ(keys, (std::vector<std::string>{"example.com. MX", "example.com. NS", "ftp.example.com. A",
                                            "rare-name.example.com. TXT", "x.example.com. WEIRD"}));
}

// Checks the text for the cases without and with differences, each for a complete and an
// incomplete comparison.
TEST(DiffText, EntriesNoteAndNoDifferences) {
  DNSZoneDiffResult r{.Zone = "example.com", .ComparedTo = "192.0.2.53", .Complete = true};
  EXPECT_EQ(r.Text(),
            "[kelvra] no differences found — switching the delegation of example.com changes no answer we could "
            "check");
  // An incomplete comparison may not end on the good news: the note about scans has to follow even
  // when nothing differs.
  r.Complete = false;
  EXPECT_TRUE(r.Text().ends_with(
      "could check\nThis comparison is based on a scan, not a zone transfer: a record with an\nunusual name exists at "
      "the old provider without showing up here. Ask them for\na zone export or AXFR access if this zone matters "
      "(kelvctl dns zone add\n--import-file), and keep the old zone in place for a few days after switching."))
      << r.Text();

  // One entry for each shape of a row: present here, present there, and present on both sides with
  // other contents. Several contents are joined with a bar.
  r.Diffs = {{"example.com", "NS", {"ns1.example.net.", "ns2.example.net."}, {}},
             {"ftp.example.com", "A", {}, {"192.0.2.9"}},
             {"www.example.com", "A", {"192.0.2.1"}, {"192.0.2.2", "192.0.2.3"}}};
  // Name and type fill 41 and 9 columns, so the difference begins after 50. The second line of a
  // two-sided row is indented by the same 50 spaces.
  std::string want = std::string("\n") +
                     "NAME                                     TYPE     DIFFERENCE\n"
                     "example.com                              NS       only here:    ns1.example.net. | ns2.example.net.\n"
                     "ftp.example.com                          A        missing here: 192.0.2.9\n"
                     "www.example.com                          A        here: 192.0.2.1\n" +
                     std::string(50, ' ') + "there: 192.0.2.2 | 192.0.2.3\n" +
                     "\n3 difference(s). Records only present at the old provider are the ones to worry about.\n" +
                     "\nThis comparison is based on a scan, not a zone transfer: a record with an\n"
                     "unusual name exists at the old provider without showing up here. Ask them for\n"
                     "a zone export or AXFR access if this zone matters (kelvctl dns zone add\n"
                     "--import-file), and keep the old zone in place for a few days after switching.";
  EXPECT_EQ(r.Text(), want);
  // The same differences with a complete comparison: the text now ends at the count, without the
  // note about scans.
  r.Complete = true;
  EXPECT_TRUE(r.Text().ends_with("the ones to worry about.")) << r.Text();
}

// ---- master files ---------------------------------------------------------------------

class MasterFile : public ::testing::Test {
 protected:
  // Returns the full path because the reader repeats it in its messages, and tests build the
  // expected text from it.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir.path() + "/" + name;
    kelvra::testing::WriteFile(path, text);
    return path;
  }
  kelvra::testing::TempDir dir;
};

// Covers the shorthand of master files: a blank owner repeats the last one, brackets carry the SOA
// over several lines, "@" is the origin, and "$ORIGIN sub" is itself relative. The second $TTL
// applies to the records after it, so "_dmarc" alone gets 60.
const char* kZoneFile =
    "$TTL 900\n"
    "@\tIN SOA ns1.example.com. hostmaster.example.com. (\n"
    "\t\t2026010101 ; serial\n"
    "\t\t3600 900 604800 300 )\n"
    "\t\tNS ns1.example.com.\n"
    "\t\tNS ns2.other.net.\n"
    "\t\tMX 10 mail\n"
    "\t\tTXT \"v=spf1 mx -all\"\n"
    "www\t\tA 192.0.2.1\n"
    "\t300\tAAAA 2001:db8::1\n"
    "WWW\t\tA 192.0.2.2 ; same set, other spelling\n"
    "ns1\t\tA 192.0.2.53\n"
    "mail.example.com.\tA 192.0.2.25\n"
    "shop\t\tCNAME www\n"
    "$ORIGIN sub\n"
    "@\t\tNS ns1.example.com.\n"
    "\t\tDS 12345 13 2 ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789\n"
    "host\t\tA 192.0.2.7\n"
    "$ORIGIN example.com.\n"
    "$TTL 60\n"
    "_dmarc\t\tTXT \"v=DMARC1; p=none\"\n"
    "; the end\n";

TEST_F(MasterFile, RelativeAbsoluteOriginAndTTL) {
  std::string path = write("example.com.zone", kZoneFile);
  // The zone is given with capitals and a final dot here and plainly below; both forms must work.
  auto rrs = readZoneFileRRs(path, "Example.COM.");
  ASSERT_TRUE(rrs) << rrs.error().Message();
  // The reader returns everything, SOA and apex NS included; leaving them out is the work of the
  // grouping.
  ASSERT_EQ(rrs->size(), 15u);
  EXPECT_EQ((*rrs)[0].Type, "SOA");
  EXPECT_EQ((*rrs)[0].Data(), "ns1.example.com. hostmaster.example.com. 2026010101 3600 900 604800 300");
  EXPECT_EQ((*rrs)[0].TTL, 900u);
  ::testing::internal::CaptureStdout();
  auto sets = importFromFile(path, "example.com");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(sets);
  // The SOA and two apex NS go, which leaves 12 records, and the two addresses of "www" share a
  // set: 11 sets.
  EXPECT_EQ(out, "[kelvra] " + path + ": 15 records in 11 rrsets\n");
  // The AAAA keeps its own TTL of 300 against the default of 900. "host" stands below "sub"
  // because of the origin in force there, and the DS digest comes back in lower case.
  EXPECT_EQ(summary(*sets),
            (std::vector<std::string>{
                "_dmarc.example.com. TXT 60 [\"v=DMARC1; p=none\"]",
                "example.com. MX 900 [10 mail.example.com.]",
                "example.com. TXT 900 [\"v=spf1 mx -all\"]",
                "host.sub.example.com. A 900 [192.0.2.7]",
                "mail.example.com. A 900 [192.0.2.25]",
                "ns1.example.com. A 900 [192.0.2.53]",
                "shop.example.com. CNAME 900 [www.example.com.]",
                "sub.example.com. DS 900 [12345 13 2 abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789]",
                "sub.example.com. NS 900 [ns1.example.com.]",
                "www.example.com. A 900 [192.0.2.1] [192.0.2.2]",
                "www.example.com. AAAA 300 [2001:db8::1]",
            }));
}

// BIND's own checker reads the same file and dumps it with all names and TTLs written out.
// Importing the dump must give the same sets, which tests the shorthand rules against a second
// reader.
TEST_F(MasterFile, GroupingMatchesNamedCheckzone) {
  std::string path = write("example.com.zone", kZoneFile);
  // The dump goes to a file of its own through "-o", so that it can be read back like any other
  // zone file. The test needs the program to be installed.
  sys::Command c{.program = "named-checkzone", .args = {"-q", "-D", "-o", dir.path() + "/dump", "example.com", path}};
  sys::Completed done = sys::Execute(c);
  ASSERT_FALSE(done.err) << done.err.Message() << "\n(named-checkzone comes with bind9-utils)";
  auto ours = importFromFile(path, "example.com");
  auto theirs = importFromFile(dir.path() + "/dump", "example.com");
  ASSERT_TRUE(ours);
  ASSERT_TRUE(theirs) << theirs.error().Message();
  // The oracle writes names in lower case: compare the sets that way.
  auto lower = [](std::vector<dns::RRSet> sets) {
    for (dns::RRSet& s : sets) s.Name = base::ascii::ToLower(s.Name);
    for (dns::RRSet& s : sets) std::sort(s.Records.begin(), s.Records.end(), [](auto& a, auto& b) { return a.Content < b.Content; });
    return summary(sets);
  };
  EXPECT_EQ(lower(*ours), lower(*theirs));
}

TEST_F(MasterFile, IncludeSyntaxErrorsAndMissingFiles) {
  // The refused line stands between two valid records, so the test also shows that the good record
  // before it is not returned.
  std::string inc = write("inc.zone", "$TTL 60\nwww A 192.0.2.1\n$INCLUDE /etc/passwd\nftp A 192.0.2.2\n");
  auto r = readZoneFileRRs(inc, "example.com");
  ASSERT_FALSE(r);
  // The path appears twice: once from readZoneFileRRs, which names the file it was parsing, and
  // once from the parser as part of the position.
  EXPECT_EQ(r.error().Message(), "parsing " + inc + ": " + inc + ":3: $INCLUDE is not allowed");

  std::string bad = write("bad.zone", "www A 192.0.2.1\nftp A not-an-address\n");
  r = readZoneFileRRs(bad, "example.com");
  ASSERT_FALSE(r);
  // The reason after the position is left open, because here it is worded by the record library.
  EXPECT_TRUE(r.error().Message().starts_with("parsing " + bad + ": " + bad + ":2: ")) << r.error().Message();
  // The importer has to hand the same failure on instead of returning the one good record as a
  // set.
  auto sets = importFromFile(bad, "example.com");
  ASSERT_FALSE(sets);

  std::string missing = dir.path() + "/missing.zone";
  r = readZoneFileRRs(missing, "example.com");
  ASSERT_FALSE(r);
  // No "parsing" prefix here: the file was never read, so the error of opening it stands alone.
  EXPECT_EQ(r.error().Message(), "open " + missing + ": no such file or directory");

  // No $TTL and a last line without a line feed.
  std::string bare = write("bare.zone", "www IN A 192.0.2.1");
  // The record must survive the missing line feed, and a missing $TTL must not count as an error.
  r = readZoneFileRRs(bare, "example.com");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Name, "www.example.com.");
}

}  // namespace
}  // namespace kelvra::zone
