/*
 * Covers the glue logic from the inside out: first the composed texts, the outcome table and the
 * reading of packets built in memory, then glueCheck, create and delete. The operations run on
 * configuration files written under a temporary root. The resolver is pointed at a loopback port
 * where no answer is expected, so they follow the paths in which no zone here holds the name and
 * the parent cannot be asked. Messages are compared in full where their wording is fixed, and by
 * prefix where a network error ends them.
 */
#include "zone/vanity.hpp"

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include "base/paths.hpp"
#include "dns/query.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "testsupport/testsupport.hpp"
#include "zone/zone_testing.hpp"

namespace kelvra::zone {
namespace {

using testing::failureCode;
using testing::failureField;

using Strings = std::vector<std::string>;

// Stops after the host line, so each test appends the addresses line it expects.
const std::string kInstr =
    "At the registrar of the domain, register the nameserver (the screen is called\n\"register a nameserver\", "
    "\"child host\" or \"glue record\") with:\n\n  host       ns1.brand.test\n";

TEST(GlueText, InstructionsAndRecords) {
  EXPECT_EQ(glueInstructions("ns1.brand.test", {"192.0.2.1", "2001:db8::1"}),
            kInstr + "  addresses  192.0.2.1, 2001:db8::1\n");
  // An empty list still gives an addresses line, with a phrase in place of the values.
  EXPECT_EQ(glueInstructions("ns1.brand.test", {}), kInstr + "  addresses  (this node's DNS addresses)\n");
  // The owner is 15 characters long and padded to 30, and the format adds one more space, which
  // makes 16 spaces before IN. IPv4 rows come before IPv6 rows.
  EXPECT_EQ(nameserverRecordText("ns1.brand.test", {"192.0.2.1", "192.0.2.2"}, {"2001:db8::1"}),
            "Add these records to the zone of brand.test, wherever it is served:\n\n"
            "  ns1.brand.test.                IN A     192.0.2.1\n"
            "  ns1.brand.test.                IN A     192.0.2.2\n"
            "  ns1.brand.test.                IN AAAA  2001:db8::1\n");
}

// Each row runs one branch of classifyGlue, and the last two separate "no address in common" from
// "some in common": both are warnings, but matched differs.
TEST(GlueClassification, TheOutcomeTable) {
  // The messages are spelled out here instead of being built with the production helpers, so a
  // change in wording makes the test fail.
  const std::string noDelegation =
      "test does not delegate brand.test to ns1.brand.test, so no glue record is needed: a resolver looks the name "
      "up the ordinary way";
  const std::string noGlue =
      "test publishes no addresses for ns1.brand.test. Resolvers cannot find ns1.brand.test without them, because "
      "the name lives inside the very zone it serves — this is the chicken-and-egg\nglue records exist for. Nothing "
      "is broken while another nameserver of brand.test still\nanswers; register the addresses below at the "
      "registrar of brand.test.";
  // Takes the addresses already joined, in the sorted order in which classifyGlue prints them.
  auto stale = [](const std::string& at, const std::string& ours) {
    return "test hands out " + at + " for ns1.brand.test, and we publish " + ours +
           ". A stale glue address sends part of the\ninternet to a machine that no longer answers — correct it at "
           "the registrar of brand.test.";
  };
  struct Case {
    const char* what;
    bool delegated;
    Strings at, expected;
    std::string status;
    bool matched;
    Strings warnings;
    std::string instructions;
  } cases[] = {
      {"not delegated, glue anyway", false, {"192.0.2.9"}, {"192.0.2.1"}, "ok", true, {noDelegation}, ""},
      {"delegated without glue", true, {}, {"192.0.2.1"}, "warning", false, {noGlue},
       kInstr + "  addresses  192.0.2.1\n"},
      {"same addresses in another order", true, {"2001:db8::1", "192.0.2.1"}, {"192.0.2.1", "2001:db8::1"}, "ok",
       true, {}, ""},
      {"nothing expected", true, {"192.0.2.1"}, {}, "ok", true, {}, ""},
      {"stale", true, {"192.0.2.9"}, {"192.0.2.1"}, "warning", false, {stale("192.0.2.9", "192.0.2.1")},
       kInstr + "  addresses  192.0.2.1\n"},
      {"one of two", true, {"192.0.2.1"}, {"2001:db8::1", "192.0.2.1"}, "warning", true,
       {stale("192.0.2.1", "192.0.2.1, 2001:db8::1")}, kInstr + "  addresses  192.0.2.1, 2001:db8::1\n"},
  };
  for (const Case& c : cases) {
    // The three names are the same for every row, so the rows differ just in the delegation flag
    // and the two address lists.
    glueOutcome o = classifyGlue("ns1.brand.test", "brand.test", "test", c.delegated, c.at, c.expected);
    EXPECT_EQ(o.status, c.status) << c.what;
    EXPECT_EQ(o.matched, c.matched) << c.what;
    EXPECT_EQ(o.warnings, c.warnings) << c.what;
    EXPECT_EQ(o.instructions, c.instructions) << c.what;
  }
}

// Builds a reply from records in zone-file notation. The sections are separate arguments because
// the code under test treats the same record differently depending on where it stands.
dns::Message response(int rcode, const Strings& authority, const Strings& additional, const Strings& answer = {}) {
  ldns_pkt* p = ldns_pkt_new();
  ldns_pkt_set_qr(p, true);
  ldns_pkt_set_rcode(p, static_cast<uint8_t>(rcode));
  auto add = [&](const Strings& rrs, ldns_pkt_section section) {
    for (const std::string& text : rrs) {
      ldns_rr* rr = nullptr;
      // The TTL of 3600 is the default for texts that carry none. No origin is passed, so the
      // names have to be written out in full with their trailing dot.
      EXPECT_EQ(ldns_rr_new_frm_str(&rr, text.c_str(), 3600, nullptr, nullptr), LDNS_STATUS_OK) << text;
      // The packet keeps the pointer itself, so the record must not be freed here.
      ldns_pkt_push_rr(p, section, rr);
    }
  };
  add(authority, LDNS_SECTION_AUTHORITY);
  add(additional, LDNS_SECTION_ADDITIONAL);
  add(answer, LDNS_SECTION_ANSWER);
  return dns::Message(p);
}

TEST(GlueResponse, ReferralAnswerAndRefusal) {
  // A referral: NS in the authority section, glue beside it; only the name's
  // own usable addresses count, duplicates kept.
  serverGlue g = glueFromResponse(
      response(0, {"brand.test. NS ns2.other.test.", "brand.test. NS NS1.Brand.Test."},
               {"ns1.brand.test. A 192.0.2.1", "ns2.other.test. A 192.0.2.2", "ns1.brand.test. AAAA 2001:db8::1",
                "ns1.brand.test. A 127.0.0.1", "ns1.brand.test. A 192.0.2.1"}),
      "ns1.brand.test");
  EXPECT_TRUE(g.answered);
  // The matching NS record is written "NS1.Brand.Test." and comes second, so this also shows that
  // case is ignored and that the other nameserver does not get in the way.
  EXPECT_TRUE(g.delegated);
  EXPECT_EQ(g.addresses, (Strings{"192.0.2.1", "2001:db8::1", "192.0.2.1"}));

  // An authoritative answer carries both in the answer section.
  g = glueFromResponse(response(0, {}, {}, {"brand.test. NS ns1.brand.test.", "ns1.brand.test. A 192.0.2.7"}),
                       "ns1.brand.test.");
  // This call passes the name with its trailing dot, while the others leave it off; both forms
  // must match.
  EXPECT_TRUE(g.delegated);
  EXPECT_EQ(g.addresses, Strings{"192.0.2.7"});

  // Delegated elsewhere: answered, not delegated to this name.
  g = glueFromResponse(response(3, {"brand.test. NS ns9.other.test."}, {}), "ns1.brand.test");
  // Response code 3 is NXDOMAIN, which counts as an answer just as 0 does.
  EXPECT_TRUE(g.answered);
  EXPECT_FALSE(g.delegated);

  // The refused reply does contain a matching NS record. Delegated must stay false all the same,
  // because the response code is tested before any section is read.
  g = glueFromResponse(response(LDNS_RCODE_REFUSED, {"brand.test. NS ns1.brand.test."}, {}), "ns1.brand.test");
  EXPECT_FALSE(g.answered);
  EXPECT_FALSE(g.delegated);
}

TEST(GlueCheckText, Forms) {
  DNSGlueCheck c{.Name = "ns1.brand.test", .Zone = "brand.test", .Parent = "test", .ParentServers = {"192.0.2.53"},
                 .AtParent = {"192.0.2.9"}, .Expected = {"192.0.2.1"}, .Status = "warning",
                 .Warnings = {"stale"}, .Instructions = kInstr};
  // kInstr ends in a newline that Text trims, hence the substr that drops its last character. The
  // status "warning" appears as RED.
  EXPECT_EQ(c.Text(),
            "glue for ns1.brand.test at test: RED\n  asked      192.0.2.53\n  at parent  192.0.2.9\n  expected   "
            "192.0.2.1\n\nstale\n\n" + kInstr.substr(0, kInstr.size() - 1));
  // Without servers or addresses the asked, at parent and expected lines disappear entirely
  // instead of being printed empty.
  DNSGlueCheck unknown{.Name = "ns1.brand.test", .Parent = "test", .Status = "unknown", .Warnings = {"nobody"}};
  EXPECT_EQ(unknown.Text(), "glue for ns1.brand.test at test: unknown\n\nnobody");

  DNSNameserverName n{.Name = "ns1.brand.test", .Zone = "brand.test", .IPv4 = {"192.0.2.1", "192.0.2.2"},
                      .IPv6 = {"2001:db8::1"}, .Account = "res1", .Published = true,
                      .Glue = DNSGlueCheck{.Name = "ns1.brand.test", .Parent = "test", .Status = "ok"}};
  // The glue text is nested after a blank line, and its own trimmed end leaves no stray newline
  // behind.
  EXPECT_EQ(n.Text(),
            "ns1.brand.test\n  A      192.0.2.1, 192.0.2.2\n  AAAA   2001:db8::1\n  zone   published in brand.test\n"
            "  set    account res1\n\nglue for ns1.brand.test at test: green");
  // Neither Published nor Account is set, so the zone and account lines are absent and the
  // instructions follow the addresses directly.
  DNSNameserverName outside{.Name = "ns1.brand.test", .IPv4 = {"192.0.2.1"}, .Instructions = "add these\n"};
  EXPECT_EQ(outside.Text(), "ns1.brand.test\n  A      192.0.2.1\n\nadd these");
}

TEST(GlueCheck, NamesWithoutAParentAndAnUnreachableRegistry) {
  // A name without a dot has no zone, so the check ends before any server is looked up and needs
  // no resolver override.
  DNSGlueCheck one = glueCheck("localhost", {"192.0.2.1", "127.0.0.1"});
  EXPECT_EQ(one.Status, "unknown");
  // The expected list is filled before that early return, and the loopback address is already
  // filtered out of it.
  EXPECT_EQ(one.Expected, Strings{"192.0.2.1"});
  EXPECT_EQ(one.Warnings, Strings{"localhost has no domain under it to check"});

  dns::setResolverForTest("127.0.0.1:9");
  // Two labels are the shortest name that gets past the first test: the zone is "brand" and its
  // parent falls back to the root.
  DNSGlueCheck two = glueCheck("ns1.brand", {"2001:db8::1", "192.0.2.1"});
  // The override is process-wide state, so it is undone before the assertions: a failing ASSERT
  // returns at once and would otherwise leave it set for later tests.
  dns::setResolverForTest("");
  EXPECT_EQ(two.Zone, "brand");
  EXPECT_EQ(two.Parent, ".");
  EXPECT_TRUE(two.InZone);
  EXPECT_EQ(two.Status, "unknown");
  // The input had the IPv6 address first; the expected list comes out sorted.
  EXPECT_EQ(two.Expected, (Strings{"192.0.2.1", "2001:db8::1"}));
  // ASSERT, not EXPECT, because the next check indexes the first element.
  ASSERT_EQ(two.Warnings.size(), 1u);
  // Compares the beginning alone, since the rest is the text of the network error.
  EXPECT_TRUE(two.Warnings[0].starts_with(
      "the nameservers of . could not be reached, so the glue could not be checked (query to 127.0.0.1:9: "))
      << two.Warnings[0];
}

// Gives each test its own root, captured log and warning lines, and a resolver that leads nowhere.
// Call node() before an operation: it writes the node and DNS settings that the operations read.
class VanityOps : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
    ctx.Warn = [this](const std::string& l) { warnings.push_back(l); };
    dns::setResolverForTest("127.0.0.1:9");
  }
  void TearDown() override { dns::setResolverForTest(""); }
  // The argument is raw YAML added to the end of node.yaml, so it needs its own newline. An empty
  // string describes a node without addresses.
  void node(const std::string& addresses) {
    kelvra::testing::WriteFile(paths::Etc() + "/node.yaml",
                               "hostname: node1.example.net\nroles: [dns]\n" + addresses);
    // The two nameservers are what the delete test runs into when it tries to remove one of the
    // node's own names.
    kelvra::testing::WriteFile(paths::Etc() + "/dns.yaml",
                               "mode: primary\nnameservers: [ns1.example.net, ns2.example.net]\nttl: 600\n");
  }
  void account(const std::string& name, const std::string& type, const Strings& ns = {}) {
    state::Account a;
    a.Username = name;
    a.Type = type;
    a.Nameservers = ns;
    // ASSERT in a helper returns from the helper alone; the test that called it carries on, marked
    // as failed.
    ASSERT_TRUE(a.Save());
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  kelvra::testing::ScopedRoot root;
  opreg::Ctx ctx;
  Strings logs, warnings;
};

// Every row names user1, an end-user account that would be refused anyway. That the earlier rows
// fail with their own codes proves that the name and address checks run before the account check.
TEST_F(VanityOps, CreateRefusalsInOrderWithNothingWritten) {
  node("");
  account("user1", "user");
  // Keeps the file's content from before the calls, to compare at the end.
  std::string before = kelvra::testing::ReadFile(paths::Etc() + "/accounts/user1.yaml");
  struct Case {
    const char* what;
    DNSNameserverCreateParams p;
    std::string code, field, message;
  } cases[] = {
      {"no dot", {"NS1.", "192.0.2.1", "user1"}, "invalid_parameter", "name",
       "\"NS1.\" is not a nameserver name — it needs a domain under it, e.g. ns1.brand-hosting.com"},
      {"no address on the node", {"ns1.brand.test", "", "user1"}, "invalid_state", "ip",
       "this node has no address to point ns1.brand.test at"},
      {"loopback", {"ns1.brand.test", "192.0.2.1 127.0.0.1", "user1"}, "invalid_parameter", "ip", ""},
      {"unspecified", {"ns1.brand.test", "::", "user1"}, "invalid_parameter", "ip", ""},
      {"end user", {"ns1.brand.test", "192.0.2.1", "user1"}, "not_permitted", "account",
       "user1 is an end-user account. Vanity nameservers belong to a reseller or the platform: they are a brand "
       "their customers' zones carry, and an end user has no customers. An address of their own is `kelvctl ip "
       "account set user1 --ip <address>`"},
  };
  for (const Case& c : cases) {
    // In the loopback row the first address is fine and the second is not, so a single bad entry
    // must refuse the whole list.
    auto r = dnsNameserverCreate(ctx, c.p);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(failureCode(r.error()), c.code) << c.what;
    EXPECT_EQ(failureField(r.error()), c.field) << c.what;
    // Rows with an empty message check the code and field alone, as that text comes from
    // NormalizeIP.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().Message(), c.message) << c.what;
    }
  }
  auto missing = dnsNameserverCreate(ctx, {"ns1.brand.test", "192.0.2.1", "nobody"});
  ASSERT_FALSE(missing);
  // An account that does not exist is reported with the loader's own error, passed on unchanged.
  EXPECT_EQ(missing.error().Message(), "account \"nobody\" does not exist");
  EXPECT_EQ(kelvra::testing::ReadFile(paths::Etc() + "/accounts/user1.yaml"), before);
  // The glue check turns its findings into warnings, so an empty list shows that no refused call
  // got that far.
  EXPECT_TRUE(warnings.empty());
}

// No zone here holds the name (no server answers): only instructions, the
// reseller's set still gains the name once, and the glue check cannot ask.
TEST_F(VanityOps, CreateOutsideAnyZoneHere) {
  // The node has an IPv4 address only, so the default fills one family and leaves the other empty.
  node("ipv4: 198.51.100.7\n");
  account("res1", "reseller", {"ns0.brand.test"});
  // Mixed case and a trailing dot go in; the result, the log lines and the stored set must all
  // carry the normalised name.
  auto r = dnsNameserverCreate(ctx, {"NS1.Brand.Test.", "", "res1"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Name, "ns1.brand.test");
  EXPECT_EQ(r->IPv4, Strings{"198.51.100.7"});
  EXPECT_TRUE(r->IPv6.empty());
  EXPECT_FALSE(r->Published);
  EXPECT_EQ(r->Zone, "");
  EXPECT_EQ(r->Account, "res1");
  EXPECT_EQ(r->Instructions, nameserverRecordText("ns1.brand.test", {"198.51.100.7"}, {}));
  // Guards the indexes 0 to 4 used below, and lets further log lines follow without breaking the
  // test.
  ASSERT_GE(logs.size(), 5u);
  EXPECT_EQ(logs[0], "no address given, so ns1.brand.test points at this node's own: 198.51.100.7");
  EXPECT_EQ(logs[1], "ns1.brand.test is not in a zone we serve, so the records have to be added where it is:");
  EXPECT_EQ(logs[2], r->Instructions);
  EXPECT_EQ(logs[3], "account res1 now hands out ns0.brand.test ns1.brand.test");
  EXPECT_EQ(logs[4], "existing zones keep their current NS records until: kelvctl reconcile");
  EXPECT_EQ(state::LoadAccount("res1")->Nameservers, (Strings{"ns0.brand.test", "ns1.brand.test"}));
  ASSERT_TRUE(r->Glue);
  EXPECT_EQ(r->Glue->Status, "unknown");
  EXPECT_EQ(r->Glue->Parent, "test");
  // With no provider involved, the one warning is that of the glue check, which failed without
  // failing the create.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("[kelvra] warning: the nameservers of test could not be reached"))
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("\n"));

  // Again, with both families given: the set is not touched twice.
  logs.clear();
  r = dnsNameserverCreate(ctx, {"ns1.brand.test", "2001:db8::53 192.0.2.53", "res1"});
  ASSERT_TRUE(r) << r.error().Message();
  // The addresses were given IPv6 first and separated by a space; each lands in the list of its
  // family.
  EXPECT_EQ(r->IPv4, Strings{"192.0.2.53"});
  EXPECT_EQ(r->IPv6, Strings{"2001:db8::53"});
  // The log line about the set is written after a save, so its absence shows that the save was
  // skipped.
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const std::string& l) { return l.starts_with("account "); }),
            0);
  EXPECT_EQ(state::LoadAccount("res1")->Nameservers, (Strings{"ns0.brand.test", "ns1.brand.test"}));
}

TEST_F(VanityOps, DeleteRefusedWhileASetHoldsTheName) {
  node("ipv4: 198.51.100.7\n");
  account("res2", "reseller", {"ns3.brand.test"});
  // The name is stored in upper case here and still has to be found, because sets are compared
  // without regard to case.
  account("res1", "reseller", {"NS3.brand.test", "ns4.brand.test"});
  account("u1", "user");

  // The name matches ns1.example.net from dns.yaml once case and the trailing dot are normalised.
  auto nodeSet = dnsNameserverDelete(ctx, {"NS1.example.net."});
  ASSERT_FALSE(nodeSet);
  EXPECT_EQ(failureCode(nodeSet.error()), "in_use");
  EXPECT_EQ(failureField(nodeSet.error()), "name");
  EXPECT_EQ(nodeSet.error().Message(),
            "ns1.example.net is one of this node's nameservers — change the set first: kelvctl dns nameserver set "
            "<ns1> <ns2>");

  auto sets = dnsNameserverDelete(ctx, {"ns3.brand.test"});
  ASSERT_FALSE(sets);
  EXPECT_EQ(failureCode(sets.error()), "in_use");
  // Lists both accounts, res1 first although res2 was saved first. The end user u1 has an empty
  // set and is not named.
  EXPECT_EQ(sets.error().Message(),
            "ns3.brand.test is in the nameserver set of account(s) res1, res2 — every zone under them points at it. "
            "Change those sets first: kelvctl dns nameserver set <ns1> <ns2> --account <name>");

  // In no zone served here: nothing changes, and the result carries the name.
  auto free = dnsNameserverDelete(ctx, {"ns9.brand.test"});
  ASSERT_TRUE(free) << free.error().Message();
  EXPECT_EQ(free->Name, "ns9.brand.test");
  EXPECT_EQ(free->Zone, "");
  // Neither the two refusals nor the delete without a zone writes a log line; "withdrawn" is
  // logged after a provider has applied the change.
  EXPECT_TRUE(logs.empty());
}

}  // namespace
}  // namespace kelvra::zone
