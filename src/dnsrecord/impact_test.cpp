/*
 * Pins what a planned DNS write or removal is reported to cause: the findings' codes, levels and
 * order, and often the exact message text. The Findings tests call free functions directly, while
 * the Impact tests describe a zone as a list of sets, build an impactContext from it and pass a
 * planned record, or its parts, to one group of rules at a time. Results mostly go through keys(),
 * which flattens a finding to "level code [subject]", so one expectation covers a whole list. The
 * site file on disk is read while the context is built, so a test that needs one calls site()
 * before ctx().
 */
#include "dnsrecord/impact.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "dnsrecord/impact_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::dnsrecord {
namespace {

using namespace kelvra::dnsrecord::fixture;

// GoogleTest builds a new fixture object for each TEST_F, so root lives for one test. The site
// file goes below paths::Etc(), which is why tests that build a context use this fixture while the
// Findings tests do without it.
class Impact : public ::testing::Test {
 protected:
  kelvra::testing::ScopedRoot root;

  // The provider is set after construction, so a test picks it by name without any node state. The
  // empty default is a case of its own: ProviderRules expects no finding for it, even for a
  // proxied A record.
  impactContext ctx(const std::vector<Set>& sets, std::string provider = "") {
    auto c = newImpactContext("example.com", zoneOf(sets), nullptr, std::nullopt, std::nullopt);
    c.Provider = std::move(provider);
    return c;
  }
  // Supplies the name and account keys, so body holds just the extra YAML lines, each ending in a
  // newline. A context that already exists keeps the Site it was built with.
  void site(const std::string& body) {
    kelvra::testing::WriteFile(paths::Etc() + "/domains/example.com.yaml", "name: example.com\naccount: alice\n" + body);
  }
};

// Returns the planned record and leaves the context unchanged, since c is const. A test that wants
// the context itself to know about the write has to store the result in Planned, as WildcardRules
// does.
plannedRecord write(std::string name, std::string type, std::string content, const impactContext& c) {
  return plan(c, std::move(name), std::move(type), std::move(content));
}

// Nine findings go in and eight come out. Two count as the same when level, code and subject
// match; the message plays no part. So "warning w" survives for both x and y, while the second
// "info i [x]" is dropped. The unknown level "odd" is kept and lands above blocking, so an
// unexpected level is not buried at the end of the list.
TEST(Findings, DeduplicatedAndOrderedByLevel) {
  std::vector<DNSImpact> in = {
      {"info", "i", "x", "first"},      {"warning", "w", "x", "w1"}, {"blocking", "b", "x", "b1"},
      {"info", "i", "x", "second"},     {"advice", "a", "", "a1"},   {"error", "e", "", "e1"},
      {"warning", "w", "y", "other"},   {"odd", "o", "", "o1"},      {"blocking", "b2", "x", "b2"},
  };
  auto got = sortImpacts(in);
  EXPECT_EQ(keys(got), (Keys{"error e []", "odd o []", "blocking b [x]", "blocking b2 [x]", "warning w [x]",
                             "warning w [y]", "advice a []", "info i [x]"}));
  // The earlier duplicate wins: "first" stays and "second" is gone, so the caller's input order
  // decides which text is shown.
  EXPECT_EQ(got.back().Message, "first");
  EXPECT_TRUE(DNSImpact{.Level = "error"}.Blocking());
  EXPECT_TRUE(DNSImpact{.Level = "blocking"}.Blocking());
  EXPECT_FALSE(DNSImpact{.Level = "warning"}.Blocking());
  // Codes are listed once each, whatever their level or subject: "a" occurs as blocking and as
  // info but appears a single time. An empty list gives an empty string, with no stray separator.
  EXPECT_EQ(impactCodes({{"blocking", "a", "", ""}, {"blocking", "b", "", ""}, {"info", "a", "x", ""}}), "a, b");
  EXPECT_EQ(impactCodes({}), "");
}

// Zero and negative values mean the time is unknown. From 60 up, a rounded-down reading is added
// in brackets: 3599 / 60 is 59 and the remaining 59 seconds are dropped. From 3600 it switches to
// hours and minutes, so 5400 is 1 hour and 1800 / 60 = 30 minutes. There is no unit for days,
// hence 24 hours for 86400, and the plural is used even for 1.
TEST(Findings, HumanSeconds) {
  struct {
    int64_t s;
    const char* want;
  } cases[] = {{-5, "an unknown time"},
               {0, "an unknown time"},
               {45, "45 seconds"},
               {59, "59 seconds"},
               {60, "60 seconds (1 minutes)"},
               {300, "300 seconds (5 minutes)"},
               {3599, "3599 seconds (59 minutes)"},
               {3600, "3600 seconds (1 hours 0 minutes)"},
               {5400, "5400 seconds (1 hours 30 minutes)"},
               {86400, "86400 seconds (24 hours 0 minutes)"}};
  for (const auto& c : cases) EXPECT_EQ(humanSeconds(c.s), c.want) << c.s;
}

// The wait depends on the TTL resolvers were given earlier, not on the new one. With 300 in the
// current set and 3600 planned, the text must say 300; quoting 3600 would overstate how long old
// answers can last.
TEST(Findings, PropagationSpeaksOfTheServedTTL) {
  dns::RRSet cur{.Name = "www.example.com.", .Type = "A", .TTL = 300};
  auto f = propagationImpact("www.example.com.", "A", 3600, &cur);
  EXPECT_EQ(keys({f}), Keys{"info cached_answers_outlive_the_change [www.example.com A]"});
  EXPECT_EQ(f.Message,
            "this nameserver answers with the new value from the moment it is saved. A resolver that already asked "
            "keeps the answer it has for up to 300 seconds (5 minutes) — the TTL that was being served — and this "
            "node cannot see what any resolver holds.");
  // A current set whose TTL is 0 is treated like no set at all, so both passes of the loop expect
  // the same text, which then quotes the new TTL of 60.
  cur.TTL = 0;
  // The casts give both list elements one type. A bare nullptr beside &cur would leave the type of
  // the braced list undeducible and the loop would not compile.
  for (const dns::RRSet* c : {static_cast<const dns::RRSet*>(nullptr), static_cast<const dns::RRSet*>(&cur)})
    EXPECT_EQ(propagationImpact("new.example.com.", "TXT", 60, c).Message,
              "this name and type answer nothing today, so there is no earlier answer to expire; a resolver that asks "
              "after the save is served the new value with a TTL of 60 seconds (1 minutes). What any individual "
              "resolver holds is not visible from here.");
}

// Apex comparison ignores letter case and a trailing dot on either argument, but needs the whole
// name to match, so a name below the zone is not the apex.
TEST(Findings, ApexAndCAACoverage) {
  EXPECT_TRUE(apexOf("example.com", "EXAMPLE.COM."));
  EXPECT_TRUE(apexOf("example.com.", "example.com"));
  EXPECT_FALSE(apexOf("example.com", "www.example.com."));
  // The issuer is the part of a CAA value before the first semicolon, compared without quotes,
  // surrounding spaces or case. Parameters such as accounturi therefore don't matter, ";" leaves
  // an empty issuer that covers nobody, and "letsencrypt.org.evil" fails because a matching prefix
  // is not enough.
  struct {
    const char* value;
    bool covers;
  } cases[] = {{"\"letsencrypt.org; accounturi=https://acme/acct/1\"", true},
               {" LetsEncrypt.org ", true},
               {"\"letsencrypt.org;\"", true},
               {";", false},
               {"\"\"", false},
               {"\"pki.goog\"", false},
               {"letsencrypt.org.evil", false}};
  for (const auto& c : cases) EXPECT_EQ(caaValueCovers(c.value, "letsencrypt.org"), c.covers) << c.value;
}

TEST_F(Impact, ContextReadsTheSiteAndTheProfile) {
  site("mail: local\nipv4: 192.0.2.10\n");
  // The zone name is lowercased and loses its trailing dot before use. That is also what lets
  // "Example.COM." find example.com.yaml. With no node state given, the ACME profile falls back to
  // letsencrypt.
  auto c = newImpactContext("Example.COM.", zoneOf({}), nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(c.Zone, "example.com");
  ASSERT_TRUE(c.Site);
  EXPECT_EQ(c.Site->IPv4, "192.0.2.10");
  EXPECT_EQ(c.Provider, "");
  EXPECT_FALSE(c.Planned);
  EXPECT_EQ(c.acmeProfileName(), "letsencrypt");
  EXPECT_EQ(c.caaIssuer(), "letsencrypt.org");

  // A site file that doesn't parse leaves Site empty instead of failing the construction, the same
  // result as for other.test, which has no file. Code that uses Site must therefore check it
  // first.
  kelvra::testing::WriteFile(paths::Etc() + "/domains/example.com.yaml", "name: [unclosed\n");
  EXPECT_FALSE(newImpactContext("example.com", zoneOf({}), nullptr, std::nullopt, std::nullopt).Site);
  EXPECT_FALSE(newImpactContext("other.test", zoneOf({}), nullptr, std::nullopt, std::nullopt).Site);

  // Profile names are trimmed and lowercased, and an empty one means letsencrypt. The staging
  // profile shares the production issuer. For a profile without a known CAA issuer, caaIssuer()
  // returns an empty string, so callers must be ready for that.
  struct {
    const char* profile;
    const char* name;
    const char* issuer;
  } cases[] = {{"", "letsencrypt", "letsencrypt.org"},
               {"  LetsEncrypt-Staging ", "letsencrypt-staging", "letsencrypt.org"},
               {"internal", "internal", ""},
               {"ZeroSSL", "zerossl", ""}};
  for (const auto& k : cases) {
    state::NodeState node;
    node.ACME.Profile = k.profile;
    // Node is replaced on a context that has already answered these questions, so both methods
    // have to work from the current Node; a value remembered from construction would fail here.
    c.Node = node;
    EXPECT_EQ(c.acmeProfileName(), k.name) << k.profile;
    EXPECT_EQ(c.caaIssuer(), k.issuer) << k.profile;
  }
}

TEST_F(Impact, RecordsAfterPrefersThePlannedWrite) {
  auto c = ctx({{"www.example.com.", "A", {"192.0.2.1"}}, {"www.example.com.", "TXT", {"\"t\""}}});
  c.Planned = plannedRecord{.Name = "WWW.example.com.", .Type = "A", .Records = {{.Content = "192.0.2.9"}}};
  auto after = c.recordsAfter("www.Example.com", "a");
  // ASSERT rather than EXPECT, because the next line reads after[0] and must not run on an empty
  // result.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Content, "192.0.2.9");
  ASSERT_EQ(c.recordsAfter("www.example.com.", "TXT").size(), 1u);
  EXPECT_TRUE(c.recordsAfter("mail.example.com.", "A").empty());
}

TEST_F(Impact, NameQueries) {
  // The sets mix spellings, a signature, sets without records and two CNAME sets at one name, so
  // the queries below have to normalise names and types and ignore entries that answer nothing.
  auto c = ctx({{"Www.Example.com.", "A", {"192.0.2.1"}},
                {"www.example.com.", "TXT", {"\"t\""}},
                {"www.example.com.", "RRSIG", {"A 13 3 3600 x"}},
                {"www.example.com.", "MX", {}},
                {"www.example.com.", "aaaa", {"2001:db8::1"}},
                {"a.example.com.", "CNAME", {}},
                {"a.example.com.", "CNAME", {"b.example.com."}},
                {"b.example.com.", "ALIAS", {"c.example.com"}},
                {"*.empty.example.com.", "A", {}}});
  // The result is uppercased and sorted. RRSIG is left out because signatures may sit beside a
  // CNAME, and MX because its set has no records. The stored order A, TXT, aaaa thus becomes A,
  // AAAA, TXT.
  EXPECT_EQ(c.otherTypesAt("www.example.com", "CNAME"), (std::vector<std::string>{"A", "AAAA", "TXT"}));
  EXPECT_EQ(c.otherTypesAt("WWW.example.com.", "txt"), (std::vector<std::string>{"A", "AAAA"}));
  // The first CNAME set at a name is the zone's, even without records.
  EXPECT_EQ(c.aliasTargetOf("a.example.com."), "");
  // An ALIAS counts as an alias target just like a CNAME, and the stored "c.example.com" comes
  // back with a trailing dot, so callers can compare targets in one form.
  EXPECT_EQ(c.aliasTargetOf("B.example.com"), "c.example.com.");
  EXPECT_EQ(c.aliasTargetOf("nowhere.example.com."), "");
  EXPECT_FALSE(c.hasWildcard());  // a wildcard set without records does not count
  EXPECT_TRUE(ctx({{"*.dev.example.com.", "A", {"192.0.2.1"}}}).hasWildcard());
  // b has no A or AAAA set; its ALIAS is enough, since that is answered as an address. A CNAME is
  // not: a points at b and still has no address of its own.
  EXPECT_TRUE(c.hasAddress("b.example.com."));
  EXPECT_TRUE(c.hasAddress("www.example.com."));
  EXPECT_FALSE(c.hasAddress("a.example.com."));
  EXPECT_TRUE(c.inThisZone("Mail.Example.com."));
  EXPECT_TRUE(c.inThisZone("example.com"));
  // The match is made on whole labels. "badexample.com" ends in the same letters as the zone, so a
  // plain suffix test would wrongly accept it.
  EXPECT_FALSE(c.inThisZone("badexample.com."));
}

TEST_F(Impact, NamesUnderCountsEachNameOnceAndKeepsFive) {
  // Neither of these may be counted: the first is the queried name itself, the second shares the
  // letters "sub" but not the label.
  std::vector<Set> sets = {{"sub.example.com.", "NS", {"ns1.other.net."}}, {"subway.example.com.", "A", {"192.0.2.7"}}};
  // Added from h down to a, so the expected a to e shows that the names are sorted before the list
  // is cut to five.
  for (const char* n : {"h", "g", "f", "e", "d", "c", "b", "a"}) sets.push_back({std::string(n) + ".sub.example.com.", "A", {"192.0.2.1"}});
  // Differs from a.sub.example.com in case and type only, so it must not raise the total.
  sets.push_back({"A.SUB.example.com.", "TXT", {"\"same name\""}});
  sets.push_back({"z.sub.example.com.", "A", {}});  // no records: not a name that lives here
  auto c = ctx(sets);
  int total = 0;
  // The full count goes out through the pointer while the list is shortened: 8 names give five
  // entries plus "and 3 more". Code that needs the number must use total, not the list's size,
  // which is 6 here.
  auto names = c.namesUnder("Sub.example.com", &total);
  EXPECT_EQ(total, 8);
  EXPECT_EQ(names, (std::vector<std::string>{"a.sub.example.com", "b.sub.example.com", "c.sub.example.com",
                                             "d.sub.example.com", "e.sub.example.com", "and 3 more"}));
  // total still holds 8 from the previous call, so this also checks that it is reset to 0 when
  // nothing is found. The name exists with records, but a name does not lie under itself.
  EXPECT_TRUE(c.namesUnder("a.sub.example.com.", &total).empty());
  EXPECT_EQ(total, 0);
}

TEST_F(Impact, ProviderRules) {
  struct Case {
    std::string provider, type, name;
    int64_t ttl;
    bool proxied;
    Keys want;
  };
  // The zone is empty in each row, so the outcome rests on the provider and the arguments. A
  // proxied A with TTL 3600 draws two findings, while the proxied CNAME with 300 draws one,
  // because that already equals the fixed TTL. NS is refused at the apex but allowed on a
  // subdomain, and "Example.com." still counts as the apex while the finding keeps the spelling it
  // was given.
  std::vector<Case> cases = {
      {"cloudflare", "ALIAS", "example.com.", 3600, false, {"blocking provider_cannot_carry_type [ALIAS]"}},
      {"cloudflare", "SPF", "example.com.", 3600, false, {"advice provider_type_unverified [SPF]"}},
      {"cloudflare", "A", "www.example.com.", 3600, true,
       {"warning proxied_hides_the_origin [www.example.com]", "warning provider_fixes_ttl_when_proxied [www.example.com]"}},
      {"cloudflare", "CNAME", "www.example.com.", 300, true, {"warning proxied_hides_the_origin [www.example.com]"}},
      {"cloudflare", "A", "www.example.com.", 3600, false, {}},
      {"cloudflare", "MX", "example.com.", 3600, true, {"advice proxy_not_available_for_type [MX]"}},
      {"cloudflare", "NS", "Example.com.", 3600, false, {"blocking provider_owns_the_apex [Example.com NS]"}},
      {"cloudflare", "NS", "sub.example.com.", 3600, false, {}},
      {"powerdns", "A", "www.example.com.", 3600, true, {"advice proxy_not_available_here [PowerDNS]"}},
      {"powerdns", "ALIAS", "example.com.", 3600, false, {}},
      {"powerdns", "NS", "example.com.", 3600, false, {}},
      {"", "A", "www.example.com.", 3600, true, {}},
  };
  for (const auto& k : cases)
    EXPECT_EQ(keys(ctx({}, k.provider).providerImpacts(k.type, k.name, k.ttl, k.proxied)), k.want)
        << k.provider << " " << k.type << " " << k.name;

  auto cf = ctx({}, "cloudflare");
  // The order matters to the indexes below: the origin finding comes first, the TTL finding
  // second.
  auto fixed = cf.providerImpacts("A", "www.example.com.", 3600, true);
  EXPECT_EQ(fixed[0].Message,
            "behind the edge this name answers with Cloudflare addresses instead of yours. Anything that has to reach "
            "the origin by name — an MX target, an SSH host, a mail client — must use a name that is not proxied");
  EXPECT_EQ(fixed[1].Message,
            "a proxied record at Cloudflare is served with a fixed TTL of 300 seconds; the 3600 you gave is not used");
  EXPECT_EQ(cf.providerImpacts("MX", "example.com.", 3600, true)[0].Message,
            "Cloudflare proxies only A, AAAA, CNAME; a MX record is always answered directly");
  EXPECT_EQ(cf.providerImpacts("NS", "example.com.", 3600, false)[0].Message,
            "Cloudflare owns the NS set at the apex of a zone it hosts; it cannot be written from here");
  // Just the opening of this text is pinned, and of the SPF text after it, so the explanation that
  // follows can be reworded without touching the test.
  EXPECT_TRUE(cf.providerImpacts("ALIAS", "x.example.com.", 1, false)[0].Message.starts_with(
      "Cloudflare does not carry ALIAS records: Cloudflare has no ALIAS type"));
  EXPECT_TRUE(cf.providerImpacts("SPF", "x.example.com.", 1, false)[0].Message.starts_with(
      "Kelvra has never measured a SPF record being accepted by Cloudflare. RFC 7208"));
  EXPECT_EQ(ctx({}, "powerdns").providerImpacts("A", "x.example.com.", 1, true)[0].Message,
            "PowerDNS has no edge proxy; the record is written as it is and answers with the address you gave it");
}

TEST_F(Impact, ShapeRules) {
  // The apex holds its NS and SOA, www holds ordinary data, signed has nothing but a signature,
  // shop is a live CNAME and old is a CNAME set without records.
  auto c = ctx({{"example.com.", "NS", {"ns1.example.net."}},
                {"example.com.", "SOA", {"ns1.example.net. hostmaster.example.com. 1 2 3 4 5"}},
                {"www.example.com.", "TXT", {"\"t\""}},
                {"www.example.com.", "A", {"192.0.2.1"}},
                {"signed.example.com.", "RRSIG", {"A 13 3 3600 x"}},
                {"shop.example.com.", "CNAME", {"shops.provider.net."}},
                {"old.example.com.", "CNAME", {}}});
  // Two rules fire on one write: the name is the apex, and it already holds NS and SOA. The apex
  // finding comes first, which the check on element 0 further down relies on.
  EXPECT_EQ(keys(c.shapeImpacts(write("example.com.", "CNAME", "www.example.com.", c))),
            (Keys{"blocking cname_at_the_apex [example.com]", "blocking cname_beside_other_data [example.com]"}));
  // TXT is stored before A, yet the message says "A, TXT": the types are sorted, so the text does
  // not depend on the order of sets in the zone.
  auto beside = c.shapeImpacts(write("www.example.com.", "CNAME", "shop.example.com.", c));
  ASSERT_EQ(beside.size(), 1u);
  EXPECT_EQ(beside[0].Message,
            "www.example.com already answers A, TXT. A name with a CNAME may carry nothing else (RFC 1034 §3.6.2); "
            "remove the other records first");
  EXPECT_EQ(c.shapeImpacts(write("example.com.", "CNAME", "x.", c))[0].Message,
            "the apex of a zone carries its SOA and its NS set, and a name with a CNAME may carry nothing else — this "
            "would make the zone answer inconsistently. Use an ALIAS record, or an A record with the address itself");
  // A signature alone does not stand in the way of a CNAME, in line with otherTypesAt() leaving
  // RRSIG out.
  EXPECT_TRUE(c.shapeImpacts(write("signed.example.com.", "CNAME", "x.", c)).empty());
  // The same conflict from the other side: the CNAME is already there and other data is being
  // added.
  auto other = c.shapeImpacts(write("shop.example.com.", "TXT", "\"v\"", c));
  EXPECT_EQ(keys(other), Keys{"blocking other_data_beside_a_cname [shop.example.com]"});
  EXPECT_EQ(other[0].Message,
            "shop.example.com is a CNAME to shops.provider.net, and a name with a CNAME may carry nothing else (RFC "
            "1034 §3.6.2). Remove the CNAME first, or use a different name");
  // A CNAME set without records answers nothing, so it must not block a new record at that name.
  EXPECT_TRUE(c.shapeImpacts(write("old.example.com.", "TXT", "\"v\"", c)).empty());
}

TEST_F(Impact, WildcardRules) {
  auto c = ctx({{"*.dev.example.com.", "A", {"192.0.2.1"}}, {"api.example.com.", "A", {"192.0.2.2"}},
                {"api.example.com.", "TXT", {"\"t\""}}});
  // Works on a copy of the context, so the Planned value of one case cannot leak into the next or
  // into the removal checks on c at the end. The last argument, false here, marks a write; true
  // marks a removal.
  auto rule = [&](std::string name, std::string type) {
    auto p = write(name, type, "192.0.2.3", c);
    impactContext w = c;
    w.Planned = p;
    return w.wildcardImpacts(p.Name, p.Type, false);
  };
  auto star = rule("*.example.com.", "A");
  EXPECT_EQ(keys(star), Keys{"warning wildcard_answers_every_unclaimed_name [*.example.com A]"});
  EXPECT_EQ(star[0].Message,
            "this answers A for every name under example.com that has no record of its own — typos, staging names "
            "and subdomains nobody has created yet included");
  // A bare "*" is recognised as a wildcard as well as the fully written form.
  EXPECT_EQ(keys(rule("*", "AAAA")), Keys{"warning wildcard_answers_every_unclaimed_name [* AAAA]"});
  auto shadow = rule("new.example.com.", "A");
  EXPECT_EQ(keys(shadow), Keys{"advice a_name_shadows_the_wildcard [new.example.com]"});
  EXPECT_EQ(shadow[0].Message,
            "this zone has a wildcard. Once new.example.com exists it answers for itself, and the wildcard no longer "
            "covers it for any type — including the types you are not adding here");
  // api already exists, but a type it does not have yet still raises the advice. What silences it
  // is an existing set of the same name and type.
  EXPECT_EQ(keys(rule("api.example.com.", "AAAA")), Keys{"advice a_name_shadows_the_wildcard [api.example.com]"});
  EXPECT_TRUE(rule("api.example.com.", "A").empty());  // the A set exists already
  EXPECT_TRUE(rule("example.com.", "A").empty());
  // Without a wildcard in the zone there is nothing to shadow, so a new name raises no finding.
  EXPECT_TRUE(ctx({}).wildcardImpacts("new.example.com.", "A", false).empty());

  // A removal is judged by the name and type alone, with no planned record in the context.
  // Removing an ordinary name, as in the last check, gives no wildcard finding.
  auto removal = c.wildcardImpacts("*.dev.example.com.", "A", true);
  EXPECT_EQ(keys(removal), Keys{"warning wildcard_stops_covering [*.dev.example.com A]"});
  EXPECT_EQ(removal[0].Message,
            "every name under example.com that has no A record of its own stops answering A — including names "
            "nobody has written down");
  EXPECT_TRUE(c.wildcardImpacts("api.example.com.", "A", true).empty());
}

TEST_F(Impact, ChainRules) {
  std::vector<Set> chain;
  // Eight links, c0 to c1 and on to c7 to c8. Starting from the new record, start to c0 is the
  // first hop and the stored links add eight, which makes nine and crosses the limit.
  for (int i = 0; i < 8; i++)
    chain.push_back({"c" + std::to_string(i) + ".example.com.", "CNAME", {"c" + std::to_string(i + 1) + ".example.com."}});
  auto nine = ctx(chain);
  auto longChain = nine.loopImpacts("start.example.com.", "CNAME", "c0.example.com.");
  EXPECT_EQ(keys(longChain), Keys{"warning alias_chain_is_long [start.example.com CNAME]"});
  EXPECT_EQ(longChain[0].Message,
            "following c0.example.com is more than eight hops inside this zone; resolvers stop following long chains "
            "and answer nothing");
  // Without the last link the chain ends at c7: one hop to c0 plus seven stored ones is exactly
  // eight, which is still allowed.
  chain.pop_back();
  EXPECT_TRUE(ctx(chain).loopImpacts("start.example.com.", "CNAME", "c0.example.com.").empty());

  // Name and target differ in case and in the trailing dot and must still be seen as equal. The
  // message keeps each one as it was typed.
  auto self = ctx({}).loopImpacts("Loop.example.com.", "CNAME", "loop.example.com");
  EXPECT_EQ(keys(self), Keys{"blocking record_points_at_itself [Loop.example.com CNAME]"});
  EXPECT_EQ(self[0].Message,
            "Loop.example.com CNAME points at loop.example.com — a resolver following it comes straight back here and "
            "gives up");
  // The target has to be taken from behind the MX preference; comparing the whole content "10
  // example.com." with the name would miss this.
  EXPECT_EQ(keys(ctx({}).loopImpacts("example.com.", "MX", "10 example.com.")),
            Keys{"blocking record_points_at_itself [example.com MX]"});

  // b points back at a, the name being written.
  auto pair = ctx({{"b.example.com.", "CNAME", {"A.example.com."}}});
  // The record for a is not in the zone yet, so the walk from b has to compare each step with the
  // name being written, not just with stored sets.
  auto back = pair.loopImpacts("a.example.com.", "CNAME", "b.example.com.");
  EXPECT_EQ(keys(back), Keys{"blocking alias_chain_loops [a.example.com CNAME]"});
  EXPECT_EQ(back[0].Message,
            "following b.example.com leads back to A.example.com: the chain in this zone is a loop and resolves to "
            "nothing");
  // The loop lies wholly between x and y and never returns to the written name, so comparing with
  // that name alone would not find it. It also mixes ALIAS and CNAME, and the SRV target is the
  // fourth field of its content.
  auto inner = ctx({{"x.example.com.", "ALIAS", {"y.example.com."}}, {"y.example.com.", "CNAME", {"x.example.com."}}});
  EXPECT_EQ(keys(inner.loopImpacts("_sip._tcp.example.com.", "SRV", "1 1 5060 x.example.com.")),
            Keys{"blocking alias_chain_loops [_sip._tcp.example.com SRV]"});
  // TXT content is not a target, even when the text is a name that sits in a loop.
  EXPECT_TRUE(inner.loopImpacts("x.example.com.", "TXT", "\"x.example.com.\"").empty());
}

TEST_F(Impact, SingleFindingTypes) {
  auto c = ctx({});
  // Each row must give exactly one finding at a name that is neither the apex nor already in the
  // zone. Where one code serves two types, as with TLSA and SMIMEA, the subject carries the type
  // too; otherwise both at one name would look like duplicates to sortImpacts().
  struct {
    const char* type;
    const char* content;
    const char* key;
    const char* message;
  } cases[] = {
      {"CNAME", "shops.provider.net.", "info cname_hands_the_name_over [x.example.com]",
       "everything at x.example.com — web, mail, certificates — follows shops.provider.net from here on"},
      {"HTTPS", "1 . alpn=h2", "info service_binding_is_advisory [x.example.com HTTPS]",
       "HTTPS tells clients that support it how to reach this service. Clients that do not fall back to the A/AAAA "
       "records, so those still have to be right"},
      {"SVCB", "1 .", "info service_binding_is_advisory [x.example.com SVCB]",
       "SVCB tells clients that support it how to reach this service. Clients that do not fall back to the A/AAAA "
       "records, so those still have to be right"},
      {"LOC", "52 0 0.000 N 4 0 0.000 E 0.00m 1.00m 10000.00m 10.00m", "info loc_is_public [x.example.com]",
       "a LOC record publishes a physical position to anyone who asks this zone. It is not used by anything on this "
       "platform"},
      {"NAPTR", "1 1 \"\" \"\" \"\" .", "info naptr_rewrites_a_lookup [x.example.com]",
       "NAPTR rewrites a lookup for the applications that use it (SIP, ENUM). Nothing on this platform reads it; it "
       "is published for those clients"},
      {"PTR", "host.example.com.", "advice ptr_is_answered_by_the_address_holder [x.example.com]",
       "reverse lookups are answered by whoever holds the IP range — your hosting provider or ISP. A PTR in a "
       "forward zone like this one is never consulted for the reverse of an address; ask the address holder to set "
       "it"},
      {"TLSA", "3 1 1 ab", "warning record_pins_a_certificate [x.example.com TLSA]",
       "TLSA pins a certificate. Every renewal that changes the key or the certificate must change this record in "
       "the same window, or validating clients refuse the connection"},
      {"SMIMEA", "3 1 1 ab", "warning record_pins_a_certificate [x.example.com SMIMEA]",
       "SMIMEA pins a certificate. Every renewal that changes the key or the certificate must change this record in "
       "the same window, or validating clients refuse the connection"},
      {"SPF", "\"v=spf1 -all\"", "advice spf_record_type_is_deprecated [x.example.com]",
       "RFC 7208 §3.1 withdrew the SPF record type in 2014 and senders look the policy up as TXT. This record is "
       "written, and on its own it protects nothing — publish the same value as a TXT record"},
      {"SSHFP", "4 2 ab", "warning record_pins_a_host_key [x.example.com]",
       "SSHFP pins this host's key fingerprint. Reinstalling the machine or regenerating its host keys makes this "
       "record wrong, and clients that check it will refuse to connect"},
      {"URI", "10 1 \"https://x\"", "info uri_is_read_by_its_own_clients [x.example.com]",
       "a URI record is found by the applications that look for its service name. Browsers do not consult it, so "
       "it does not redirect a website"},
  };
  for (const auto& k : cases) {
    auto got = c.typeImpacts(write("x.example.com.", k.type, k.content, c));
    // Guards the element access below. A wrong count ends the whole test, so later rows are not
    // run until it is corrected.
    ASSERT_EQ(got.size(), 1u) << k.type;
    EXPECT_EQ(keys(got)[0], k.key);
    EXPECT_EQ(got[0].Message, k.message) << k.type;
  }
}

TEST_F(Impact, AddressRules) {
  site("ipv4: 192.0.2.10\n");
  auto c = ctx({});
  auto moves = c.typeImpacts(write("example.com.", "A", "192.0.2.99", c));
  EXPECT_EQ(keys(moves), Keys{"warning site_address_moves_away [example.com]"});
  EXPECT_EQ(moves[0].Message,
            "example.com is served from 192.0.2.10 on this node. Pointing example.com somewhere else sends visitors — "
            "and every certificate renewal that validates over HTTP — to that other address");
  EXPECT_EQ(keys(c.typeImpacts(write("WWW.example.com.", "A", "192.0.2.99", c))),
            Keys{"warning site_address_moves_away [WWW.example.com]"});
  auto door = c.typeImpacts(write("example.com.", "A", "192.0.2.10", c));
  EXPECT_EQ(keys(door), Keys{"info site_address_is_the_front_door [example.com]"});
  EXPECT_EQ(door[0].Message, "example.com is what visitors and HTTP certificate validation resolve for this website");
  // No pinned IPv6 address: the front door.
  EXPECT_EQ(keys(c.typeImpacts(write("www.example.com.", "AAAA", "2001:db8::1", c))),
            Keys{"info site_address_is_the_front_door [www.example.com]"});
  // api is not one of the site's own names, so a differing address is no move away and gets the
  // plain finding.
  auto other = c.typeImpacts(write("api.example.com.", "A", "192.0.2.99", c));
  EXPECT_EQ(keys(other), Keys{"info address_record_is_the_answer_for_this_name [api.example.com]"});
  EXPECT_EQ(other[0].Message, "api.example.com answers A with this address; nothing else on the node changes");

  // No site file exists for other.test, so even its apex is treated as an ordinary name.
  auto nosite = newImpactContext("other.test", zoneOf({}), nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(keys(nosite.typeImpacts(write("other.test.", "A", "192.0.2.99", nosite))),
            Keys{"info address_record_is_the_answer_for_this_name [other.test]"});
}

TEST_F(Impact, AliasNSSRVAndDSRules) {
  // sub has an address of its own and two names below it, for the delegation count; alias is a
  // CNAME, for the SRV target check.
  auto c = ctx({{"sub.example.com.", "A", {"192.0.2.1"}},
                {"a.sub.example.com.", "A", {"192.0.2.1"}},
                {"b.sub.example.com.", "TXT", {"\"t\""}},
                {"alias.example.com.", "CNAME", {"host.example.net."}}});
  auto apexAlias = c.typeImpacts(write("example.com.", "ALIAS", "lb.provider.net.", c));
  EXPECT_EQ(keys(apexAlias), Keys{"warning alias_is_resolved_by_this_server [example.com]"});
  EXPECT_EQ(apexAlias[0].Message,
            "an ALIAS is looked up by this nameserver on every query and answered as an address. If lb.provider.net "
            "stops resolving, example.com answers nothing — and a secondary that receives this zone must expand it "
            "too");
  // The advice is added after the warning, and only below the apex, because a CNAME is no option
  // at the apex itself.
  auto below = c.typeImpacts(write("www.example.com.", "ALIAS", "lb.provider.net.", c));
  EXPECT_EQ(keys(below), (Keys{"warning alias_is_resolved_by_this_server [www.example.com]",
                               "advice alias_below_the_apex_could_be_a_cname [www.example.com]"}));
  EXPECT_EQ(below[1].Message,
            "ALIAS exists because the apex cannot hold a CNAME. Below the apex a plain CNAME does the same thing "
            "without a lookup on every query");

  auto spine = c.typeImpacts(write("example.com.", "NS", "ns9.example.net.", c));
  EXPECT_EQ(keys(spine), Keys{"blocking apex_nameservers_are_the_zone_spine [example.com]"});
  EXPECT_EQ(spine[0].Message,
            "the NS set at the apex of example.com says which servers are authoritative for it. It is written when the "
            "zone is created and kept in step by reconcile; editing it as a record is how a zone stops answering");
  // The count covers names below the delegated one: a.sub and b.sub make 2, and the A set at sub
  // itself is not included.
  EXPECT_EQ(c.typeImpacts(write("sub.example.com.", "NS", "ns1.other.net.", c))[0].Message,
            "sub.example.com and everything below it is answered by ns1.other.net from here on; this nameserver stops "
            "answering for that subtree. 2 record(s) that live here under that name (a.sub.example.com, "
            "b.sub.example.com) stay in the zone and stop being served");
  // Nothing lives under dev, so the sentence about records left behind is dropped instead of
  // reporting zero.
  auto bare = c.typeImpacts(write("dev.example.com.", "NS", "ns1.other.net.", c));
  EXPECT_EQ(keys(bare), Keys{"warning subtree_is_delegated_away [dev.example.com]"});
  EXPECT_EQ(bare[0].Message,
            "dev.example.com and everything below it is answered by ns1.other.net from here on; this nameserver stops "
            "answering for that subtree");

  EXPECT_EQ(keys(c.typeImpacts(write("_sip._tcp.example.com.", "SRV", "10 5 5060 sip.example.com.", c))),
            Keys{"info srv_advertises_a_service [_sip._tcp.example.com]"});
  // Two separate checks fail here: the owner name lacks the _service._proto labels, and the fourth
  // field is a CNAME in this zone. The warnings take the place of the informational finding, and
  // the target is looked up regardless of case.
  auto srv = c.typeImpacts(write("sip.example.com.", "SRV", "10 5 5060 Alias.example.com.", c));
  EXPECT_EQ(keys(srv), (Keys{"warning srv_name_is_not_a_service_name [sip.example.com]",
                             "warning srv_target_is_an_alias [Alias.example.com]"}));
  EXPECT_EQ(srv[0].Message,
            "an SRV record is only ever looked up as _service._proto.name. At a name without those two labels no "
            "client will find it");
  EXPECT_EQ(srv[1].Message,
            "RFC 2782 requires the SRV target to be a hostname with its own address; Alias.example.com is a CNAME");
  // Content with three fields has no target. The rule must cope with that and still report on the
  // name, without reading a fourth field.
  EXPECT_EQ(c.typeImpacts(write("_sip._tcp.example.com.", "SRV", "1 1 1", c))[0].Code, "srv_advertises_a_service");

  // The same type gives opposite advice depending on the name: at the apex a DS is blocked because
  // it belongs to the parent, while below it the record is legitimate and draws a warning.
  auto apexDS = c.typeImpacts(write("example.com.", "DS", "1 13 2 ab", c));
  EXPECT_EQ(keys(apexDS), Keys{"blocking apex_ds_belongs_to_the_parent [example.com]"});
  EXPECT_EQ(apexDS[0].Message,
            "the DS that secures example.com lives in its parent zone, at the registrar. A DS published here is never "
            "consulted, and the copy that matters is managed with `dns dnssec`");
  auto child = c.typeImpacts(write("sub.example.com.", "DS", "1 13 2 ab", c));
  EXPECT_EQ(keys(child), Keys{"warning ds_secures_a_delegated_child [sub.example.com]"});
  EXPECT_EQ(child[0].Message,
            "this splices the DNSSEC chain onto sub.example.com. If its key does not match, validating resolvers stop "
            "answering for that name entirely — not just for the records that changed");
}

}  // namespace
}  // namespace kelvra::dnsrecord
