/*
 * Checks how record additions and removals are planned, worded, held back and carried out. The
 * planning tests build a zone in memory, call planRecord or planRemoval and compare the plan, or
 * the code, field and message of the refusal; no server takes part. The text and impact tests feed
 * hand-made previews and findings to the formatting and to the gate that stops blocking findings.
 * The hosted tests then run the complete operations through one context against an in-process
 * provider, and look at what it holds, which requests it got and what was logged.
 */
#include "dnsrecord/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/paths.hpp"
#include "dns/credentials.hpp"
#include "dnsrecord/impact_testing.hpp"
#include "opreg/failure.hpp"
#include "state/dns.hpp"
#include "testsupport/testsupport.hpp"
#include "zone/hosted_testing.hpp"
#include "zone/powerdns.hpp"
#include "zone/zone_testing.hpp"

namespace kelvra::dnsrecord {
namespace {

using fixture::Set;
using fixture::zoneOf;
using zone::testing::failureCode;
using zone::testing::failureField;

// Flattens records to their content and marks the disabled ones, so that a comparison also fails
// when a plan loses the disabled flag or changes the order.
std::vector<std::string> contents(const std::vector<dns::Record>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.Content + (r.Disabled ? " (disabled)" : ""));
  return out;
}

// A planning call refused with this failure.
struct Refusal {
  // The first three fields are the arguments of the call; the others are what its error must
  // carry.
  const char* name;
  const char* type;
  const char* content;
  const char* code;
  const char* field;
  const char* message;  // null: the content checker's own text
};

// Shared by the tests of planRecord and planRemoval. The trace names the arguments, since the
// checks below run outside the caller's loop.
void expectRefused(const base::Error& err, const Refusal& tc) {
  SCOPED_TRACE(std::string(tc.name) + " " + tc.type + " " + tc.content);
  EXPECT_EQ(failureCode(err), tc.code);
  EXPECT_EQ(failureField(err), tc.field);
  // Code and field are compared for each case, the message only where the case gives one.
  if (tc.message) {
    EXPECT_EQ(err.Message(), tc.message);
  }
}

TEST(PlanRecord, NamesAreMadeAbsoluteInTheZone) {
  dns::Zone z = zoneOf({});
  struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"@", "example.com."},          {"", "example.com."},
      {"example.com", "example.com."}, {"EXAMPLE.com.", "EXAMPLE.com."},
      {"www", "www.example.com."},     {"Www.Example.COM", "Www.Example.COM."},
      {"other.net.", "other.net."},    {"www.other.net", "www.other.net.example.com."},
  };
  for (const auto& tc : cases) {
    auto p = planRecord(z, "example.com", tc.name, "a", "192.0.2.1", 0, 0, false);
    ASSERT_TRUE(p) << tc.name << ": " << p.error().Message();
    EXPECT_EQ(p->Name, tc.want) << tc.name;
    EXPECT_EQ(p->Type, "A");
  }
}

// The owner name is held to what DNS carries once it is made absolute: the
// zone's own length counts.
TEST(PlanRecord, NamesDNSCannotCarryAreRefused) {
  dns::Zone z = zoneOf({});
  const std::string l63(63, 'a');
  // "example.com." is 12 octets: 63 + 1 + 63 + 1 + 63 + 1 + 49 + 1 + 11 = 253.
  const std::string longest = l63 + "." + l63 + "." + l63 + "." + std::string(49, 'a');
  // The other cases test single labels: 64 octets is one too many, a leading underscore is
  // accepted because service names need it, and a label starting with xn-- has to decode to a
  // valid name.
  struct {
    std::string name, refusal;  // empty: accepted
  } cases[] = {
      {longest, ""},
      {longest + "a", "record name \"" + longest + "a.example.com\": the name is 254 octets; DNS carries 253"},
      {std::string(64, 'w'), "record name \"" + std::string(64, 'w') + ".example.com\": the label \"" +
                                 std::string(64, 'w') + "\" is 64 octets; DNS carries 63"},
      {"_dmarc", ""},
      {"xn--bcher-kva", ""},
      {"xn--a", "record name \"xn--a.example.com\": \"xn--a\" is not a valid A-label (domain label has character "
                "forbidden in non-transitional mode (TR46))"},
  };
  for (const auto& tc : cases) {
    auto p = planRecord(z, "example.com", tc.name, "A", "192.0.2.1", 0, 0, false);
    // An accepted name ends its case here; the checks below need an error to look at.
    if (tc.refusal.empty()) {
      EXPECT_TRUE(p) << tc.name << ": " << p.error().Message();
      continue;
    }
    ASSERT_FALSE(p) << tc.name;
    EXPECT_EQ(failureCode(p.error()), "invalid_parameter");
    EXPECT_EQ(failureField(p.error()), "name");
    EXPECT_EQ(p.error().Message(), tc.refusal);
  }
}

TEST(PlanRecord, TTLAndTheSetItBecomes) {
  dns::Zone z = zoneOf({{"www.example.com.", "A", {"192.0.2.1", "192.0.2.2"}, 300}});
  // The disabled value has to stay in the extended set and stay disabled; an addition must not
  // switch it on.
  z.RRsets[0].Records[1].Disabled = true;
  struct {
    const char* name;
    // A TTL of 0 means not given, both for the request and for the node's default.
    int64_t asked, node;
    bool replace;
    int64_t ttl;
    // Here replace is what the caller asks for and replaces is what the plan reports. They differ
    // for a new set, which is reported as replacing even when nobody asked for it.
    bool replaces;
    std::vector<std::string> records, existing;
  } cases[] = {
      // A new set: the TTL asked, else the node TTL, else 3600.
      {"new", 0, 600, false, 600, true, {"192.0.2.9"}, {}},
      {"new", 0, 0, false, 3600, true, {"192.0.2.9"}, {}},
      {"new", 120, 600, true, 120, true, {"192.0.2.9"}, {}},
      // Extending a set keeps its TTL, or gives every value the one asked.
      {"www", 0, 600, false, 300, false, {"192.0.2.1", "192.0.2.2 (disabled)", "192.0.2.9"},
       {"192.0.2.1", "192.0.2.2 (disabled)"}},
      {"WWW", 60, 600, false, 60, false, {"192.0.2.1", "192.0.2.2 (disabled)", "192.0.2.9"},
       {"192.0.2.1", "192.0.2.2 (disabled)"}},
      // Replacing takes the TTL of a new set.
      {"www", 0, 600, true, 600, true, {"192.0.2.9"}, {"192.0.2.1", "192.0.2.2 (disabled)"}},
  };
  for (const auto& tc : cases) {
    // The spaces around the content must not reach the plan, or the value would be stored and
    // compared with them. The case "WWW" finds the set of www, as owner names are matched without
    // regard to letter case.
    auto p = planRecord(z, "example.com", tc.name, "A", " 192.0.2.9 ", tc.asked, tc.node, tc.replace);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->TTL, tc.ttl) << tc.name << " " << tc.asked;
    EXPECT_EQ(p->Replaces, tc.replaces) << tc.name;
    EXPECT_EQ(contents(p->Records), tc.records) << tc.name;
    EXPECT_EQ(contents(p->Existing), tc.existing) << tc.name;
    // Current is set exactly when the name already has records of this type.
    EXPECT_EQ(p->Current.has_value(), !tc.existing.empty()) << tc.name;
    EXPECT_EQ(p->Content, "192.0.2.9");
  }
}

// Each case is refused for its type, for its content or for a clash with what the zone holds. The
// type is trimmed and put in upper case before it is judged, so " txt2 " is reported as TXT2.
TEST(PlanRecord, Refusals) {
  // The MX value differs from the one asked for only in letter case and the final dot, and that
  // counts as the same record. The message repeats the caller's spelling with the dot added. A
  // name holds one CNAME, so a second one is refused even when it is the same target.
  dns::Zone z = zoneOf({{"www.example.com.", "A", {"192.0.2.1", "192.0.2.2"}},
                        {"example.com.", "MX", {"10 MX.example.com."}},
                        {"alias.example.com.", "CNAME", {"target.example.net."}}});
  z.RRsets[0].Records[1].Disabled = true;
  Refusal cases[] = {
      {"www", " txt2 ", "x", "unsupported_record_type", "type", "unsupported record type \"TXT2\""},
      {"www", "A", "300.1.1.1", "invalid_parameter", "content", nullptr},
      {"www", "A", "192.0.2.2", "record_exists", "content", "www.example.com A 192.0.2.2 already exists"},
      {"@", "mx", "10 mx.EXAMPLE.com", "record_exists", "content", "example.com MX 10 mx.EXAMPLE.com. already exists"},
      {"alias", "CNAME", "elsewhere.example.net", "record_exists", "content",
       "alias.example.com already has a CNAME (target.example.net.) — use --replace"},
      {"alias", "CNAME", "target.example.net.", "record_exists", "content",
       "alias.example.com already has a CNAME (target.example.net.) — use --replace"},
  };
  for (const Refusal& tc : cases) {
    auto p = planRecord(z, "example.com", tc.name, tc.type, tc.content, 0, 0, false);
    ASSERT_FALSE(p) << tc.name << " " << tc.type;
    expectRefused(p.error(), tc);
  }
  // With --replace the CNAME value is exchanged.
  auto swapped = planRecord(z, "example.com", "alias", "CNAME", "elsewhere.example.net", 0, 0, true);
  ASSERT_TRUE(swapped) << swapped.error().Message();
  EXPECT_EQ(contents(swapped->Records), std::vector<std::string>{"elsewhere.example.net."});
}

// A set without records holds no value that could clash, so the addition goes through without
// replace. The plan treats it as a new set: there is no Current, and the TTL is the node's 600,
// not the 60 of the empty set.
TEST(PlanRecord, ACNAMESetWithoutRecordsIsNoCNAME) {
  dns::Zone z = zoneOf({{"alias.example.com.", "CNAME", {}, 60}});
  auto p = planRecord(z, "example.com", "alias", "CNAME", "target.example.net", 0, 600, false);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(p->Replaces);
  EXPECT_FALSE(p->Current);
  EXPECT_EQ(p->TTL, 600);
  EXPECT_EQ(contents(p->Records), std::vector<std::string>{"target.example.net."});
}

// Covers the three outcomes of a removal plan: some values go, the whole set goes, or the request
// is refused.
TEST(PlanRemoval, ValuesWholeSetsAndRefusals) {
  dns::Zone z = zoneOf({{"example.com.", "SOA", {"ns1.example.net. h.example.net. 1 2 3 4 5"}},
                        {"example.com.", "MX", {"10 mx.example.com.", "20 b.example.com.", "10 MX.Example.com.",
                                                "30 c.example.com."}, 300}});
  // The fourth value is disabled, so the plan has to carry that flag over to the values it keeps.
  z.RRsets[1].Records[3].Disabled = true;
  // The content is compared without regard to letter case or the final dot, so this one request
  // takes out both spellings of mx.example.com. The other two stay in their old order.
  auto some = planRemoval(z, "example.com", "@", "mx", "10 mx.example.com");
  ASSERT_TRUE(some) << some.error().Message();
  EXPECT_EQ(some->Type, "MX");
  EXPECT_EQ(some->TTL, 300);
  EXPECT_EQ(contents(some->Removed), (std::vector<std::string>{"10 mx.example.com.", "10 MX.Example.com."}));
  EXPECT_EQ(contents(some->Keep), (std::vector<std::string>{"20 b.example.com.", "30 c.example.com. (disabled)"}));
  EXPECT_FALSE(some->Whole);
  // Current still holds all four records: the plan describes the change and leaves the set it
  // started from intact.
  EXPECT_EQ(some->Current.Records.size(), 4u);

  // A content of only blanks means the same as none: all four values go, the disabled one
  // included.
  auto whole = planRemoval(z, "example.com", "", "MX", " \t ");
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->Whole);
  EXPECT_EQ(whole->Removed.size(), 4u);
  EXPECT_TRUE(whole->Keep.empty());

  dns::Zone one = zoneOf({{"www.example.com.", "A", {"192.0.2.1"}}});
  // Naming the last remaining value also empties the set, so Whole is true here too although a
  // content was given. The removal rules depend on that.
  auto last = planRemoval(one, "example.com", "www", "A", "192.0.2.1");
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->Whole);

  // The zone is held by reference, so z and one have to outlive the table.
  struct {
    const dns::Zone& zone;
    Refusal refusal;
  } cases[] = {
      {z, {"@", "SOA", "", "invalid_parameter", "type", "the SOA record cannot be removed"}},
      {one, {"@", "soa", "", "not_found", "type", "example.com has no SOA record"}},
      {z, {"@", "BOGUS", "", "unsupported_record_type", "type", "unsupported record type \"BOGUS\""}},
      {z, {"www", "A", "", "not_found", "type", "www.example.com has no A record"}},
      {z, {"@", "MX", "40 d.example.com", "not_found", "content", "example.com MX 40 d.example.com. not found"}},
      {z, {"@", "MX", "nonsense", "invalid_parameter", "content", nullptr}},
  };
  // The SOA record is refused as not removable only where it exists; a zone without one answers
  // that it has none. An unknown type is reported as such, not as a missing set, and an MX content
  // that cannot be read is invalid, not merely not found.
  for (const auto& tc : cases) {
    const Refusal& r = tc.refusal;
    auto p = planRemoval(tc.zone, "example.com", r.name, r.type, r.content);
    ASSERT_FALSE(p) << r.type << " " << r.content;
    expectRefused(p.error(), r);
  }
}

// The owner name loses its final dot in a zone line, while the content keeps its own.
TEST(RecordText, ZoneLineAndOneLine) {
  EXPECT_EQ(zoneLine("www.example.com.", 300, "A", "192.0.2.1"), "www.example.com 300 IN A 192.0.2.1");
  EXPECT_EQ(zoneLine("example.com", 60, "MX", "10 mx.example.com."), "example.com 60 IN MX 10 mx.example.com.");
  // Runs of white space and control characters, line ends included, become one space, and those at
  // either end vanish. The no-break, em and ideographic spaces and the next-line character count
  // as white space as well. Other text passes unchanged, even a byte that is not valid UTF-8. The
  // em space literal is split in two because the "e" after it would be read as another hex digit.
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\x01\x7f ", ""},
      {"moving  mail\nto the\r\nnew\thost", "moving mail to the new host"},
      {"bell\x07here", "bell here"},
      {"\xc2\xa0nbsp\xe2\x80\x83" "em\xe3\x80\x80ideographic\xc2\x85next", "nbsp em ideographic next"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
      {"bad\xff byte", "bad\xff byte"},
  };
  for (const auto& tc : cases) EXPECT_EQ(oneLine(tc.in), tc.want) << tc.in;
}

// A name matches when it is the asked name or ends in it after a dot. So bigshop.example.com is
// left out although its text ends in shop.example.com. Letter case and the final dot make no
// difference, and the sets come back in their old order.
TEST(RecordText, RrsetsUnderAName) {
  // Only the names decide here, so the contents are mere numbers.
  std::vector<dns::RRSet> sets = zoneOf({{"example.com.", "A", {"1"}},
                                         {"Shop.example.com.", "A", {"2"}},
                                         {"a.shop.example.com.", "TXT", {"3"}},
                                         {"bigshop.example.com.", "A", {"4"}},
                                         {"x.b.SHOP.example.com", "A", {"5"}}})
                                     .RRsets;
  std::vector<std::string> names;
  for (const auto& s : rrsetsUnder(sets, "shop.EXAMPLE.com")) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Shop.example.com.", "a.shop.example.com.", "x.b.SHOP.example.com"}));
  // Asking for the apex returns the entire zone.
  EXPECT_EQ(rrsetsUnder(sets, "example.com.").size(), 5u);
}

// Both texts pad the label to nine columns and use the severity of a finding as its label. The
// last line has no line end.
TEST(RecordText, PreviewTexts) {
  DNSRecordPreview add{.Zone = "example.com", .Name = "www.example.com", .Type = "A", .TTL = 300,
                       .After = {"www.example.com 300 IN A 192.0.2.1"},
                       .Impacts = {{"blocking", "b", "x", "it blocks"}, {"info", "i", "x", "for your information"}}};
  EXPECT_EQ(add.Text(),
            "zone     example.com\n"
            "before   (nothing at this name and type)\n"
            "after    www.example.com 300 IN A 192.0.2.1\n"
            "blocking it blocks\n"
            "info     for your information");
  // Of the two findings only the blocking one stops a write.
  EXPECT_EQ(add.Blocked().size(), 1u);
  // With earlier records present their lines take the place of the bracketed note, and without
  // findings the text ends at the after line.
  add.Before = {"www.example.com 60 IN A 192.0.2.9"};
  add.Impacts.clear();
  EXPECT_EQ(add.Text(),
            "zone     example.com\nbefore   www.example.com 60 IN A 192.0.2.9\nafter    www.example.com 300 IN A "
            "192.0.2.1");

  // A removal text lists what goes and what stays, but not the Before lines, which are filled in
  // here and do not appear.
  DNSRecordRemovePreview whole{.Zone = "example.com", .Name = "example.com", .Type = "MX",
                               .Before = {"example.com 300 IN MX 10 mx.example.com."},
                               .Removes = {"example.com 300 IN MX 10 mx.example.com."}, .Whole = true,
                               .Impacts = {{"error", "e", "", "broken"}, {"warning", "w", "", "careful"}}};
  EXPECT_EQ(whole.Text(),
            "zone     example.com\nremoves  example.com 300 IN MX 10 mx.example.com.\n"
            "after    (nothing left at example.com MX)\nerror    broken\nwarning  careful");
  // The severity "error" stops a removal just as "blocking" does, while "warning" does not.
  EXPECT_EQ(whole.Blocked().size(), 1u);
  DNSRecordRemovePreview part{.Zone = "example.com", .Name = "example.com", .Type = "MX",
                              .After = {"example.com 300 IN MX 20 b.example.com."},
                              .Removes = {"example.com 300 IN MX 10 mx.example.com."}};
  EXPECT_EQ(part.Text(),
            "zone     example.com\nremoves  example.com 300 IN MX 10 mx.example.com.\n"
            "after    example.com 300 IN MX 20 b.example.com.");
}

// The gate and the report get the same findings, so the test shows which severities each of them
// acts on.
TEST(RecordImpacts, RefusalOverrideAndReport) {
  std::vector<std::string> logs, warnings;
  opreg::Ctx ctx;
  // Both sinks write into local vectors, so that the exact lines, and their absence, can be
  // compared.
  ctx.Log = [&](const std::string& l) { logs.push_back(l); };
  ctx.Warn = [&](const std::string& l) { warnings.push_back(l); };
  // Code a comes twice with different texts. The refusal keeps all three texts in their order but
  // names each code once, which gives (a, b).
  std::vector<DNSImpact> findings = {{"blocking", "a", "x", "first reason"},
                                     {"warning", "w", "x", "mind this"},
                                     {"error", "b", "y", "second reason"},
                                     {"blocking", "a", "z", "first again"},
                                     {"advice", "v", "", "consider that"},
                                     {"info", "i", "", "just so you know"}};
  const char* refusal =
      "first reason. second reason. first again. Pass --override with --override-reason to save this anyway (a, b)";
  // Both reasons shrink to nothing once white space and control characters are taken out, so the
  // refusal is the same with and without the override flag.
  for (const char* reason : {"", " \t\r\n\x01 "}) {
    for (bool override : {false, true}) {
      auto r = refuseOnBlocking(ctx, findings, override, reason);
      ASSERT_FALSE(r);
      EXPECT_EQ(failureCode(r.error()), "impact_blocked");
      EXPECT_EQ(failureField(r.error()), "");
      EXPECT_EQ(r.error().Message(), refusal);
    }
  }
  // A good reason without the flag is not enough either: the caller has to give both.
  auto refused = refuseOnBlocking(ctx, findings, false, "a good reason");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(logs.empty());

  // The reason spans several lines and must end up as one log line, so its line ends and tab
  // become single spaces.
  auto accepted = refuseOnBlocking(ctx, findings, true, "ticket 42:\nmoving mail\r\n\tfor good");
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(*accepted, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(logs, std::vector<std::string>{"[kelvra] override accepted for a, b — reason: ticket 42: moving mail for good"});

  logs.clear();
  // From index 4 on only advice and info are left. With nothing to override, the flag has no
  // effect and no override is logged.
  std::vector<DNSImpact> mild(findings.begin() + 4, findings.end());
  auto none = refuseOnBlocking(ctx, mild, true, "no need");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(logs.empty());

  // Of the six findings only the warning and the advice reach Warn. The blocking ones belong to
  // the refusal, and the info finding is not reported here.
  reportImpacts(ctx, findings);
  EXPECT_EQ(warnings, (std::vector<std::string>{"[kelvra] warning: mind this", "[kelvra] advice: consider that"}));
}

// Decides the proxied flag that goes with a write from the two request flags and the set now in
// place.
TEST(RecordImpacts, ProxiedFlagToWrite) {
  dns::testing::FakeCF fake;
  auto cf = dns::NewCloudflare("tok", "", "http://cf.invalid/client/v4", fake.transport());
  opreg::Ctx ctx;
  zone::powerdnsProvider pdns(ctx, dns::pdnsClient("http://127.0.0.1:9/api/v1/servers/localhost", "k"), {}, {});
  dns::RRSet on{.Name = "www.example.com.", .Type = "A", .Proxied = true};
  dns::RRSet off{.Name = "www.example.com.", .Type = "A"};
  // A request for proxying wins even when both flags are set. With neither flag the current set's
  // value is kept, so an edit does not change how the name is served. A null current is a new set
  // and starts unproxied.
  struct {
    bool proxied, notProxied;
    const dns::RRSet* current;
    bool want;
  } cases[] = {
      {false, false, nullptr, false}, {true, false, nullptr, true}, {true, true, &off, true},
      {false, false, &on, true},      {false, true, &on, false},    {false, false, &off, false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(proxiedFor(*cf, tc.proxied, tc.notProxied, tc.current), tc.want) << tc.proxied << tc.notProxied;
    // For the node's own PowerDNS the answer is false whatever was asked.
    EXPECT_FALSE(proxiedFor(pdns, tc.proxied, tc.notProxied, tc.current));
  }
}

// The operations on a zone at the hosted provider: the real client over the
// in-process provider stand-in.
class HostedRecords : public zone::testing::HostedNodeTest {
 protected:
  // The node is a secondary on purpose: its own zones cannot be edited there, yet a zone at the
  // hosted provider can, and the tests of this fixture rely on that.
  void SetUp() override {
    HostedNodeTest::SetUp();
    node("secondary");
    // The zone's state below names this credential, so the two names have to agree for the
    // operations to reach the provider.
    ASSERT_TRUE(dns::Store().Put("default", "cloudflare", "tok", "", "", ""));
    ASSERT_TRUE(state::DNSZone({.Zone = "hosted.test", .Provider = "cloudflare", .Credential = "default"}).Save());
    z = &fake.addZone("hosted.test");
    fake.addRecord(*z, R"({"type":"A","name":"www.hosted.test","content":"192.0.2.1","ttl":300,"proxied":true})");
    fake.addRecord(*z, R"({"type":"MX","name":"hosted.test","content":"mx.hosted.test","priority":10,"ttl":300})");
  }
  // The ttl of 900 is the default for new sets. The three addresses are spread over two primaries,
  // and the refusal has to list them all.
  void node(const std::string& mode) {
    kelvra::testing::WriteFile(paths::Etc() + "/node.yaml",
                               "hostname: node1.example.net\nroles: [dns]\nipv4: 198.51.100.7\n");
    kelvra::testing::WriteFile(paths::Etc() + "/dns.yaml",
                               "mode: " + mode + "\nprimaries:\n  - host: ns1.primary.test\n    ips: [192.0.2.1, "
                               "192.0.2.2]\n  - host: ns2.primary.test\n    ips: [192.0.2.3]\nttl: 900\n");
  }
  // The provider's records at a name, as "type content proxied ttl".
  std::vector<std::string> served(const std::string& name) {
    std::vector<std::string> out;
    for (const base::Node& n : z->records)
      if (n.Find("name")->text == name) {
        // A record can come without the proxied field, as the MX record of the setup does, and
        // then counts as not proxied.
        const base::Node* p = n.Find("proxied");
        out.push_back(n.Find("type")->text + " " + n.Find("content")->text + (p && p->text == "true" ? " proxied" : "") + " " +
                      n.Find("ttl")->text);
      }
    // Sorted, so that the comparisons do not depend on the order in which the provider stores its
    // records.
    std::sort(out.begin(), out.end());
    return out;
  }

  dns::testing::FakeCF::FakeZone* z = nullptr;
};

TEST_F(HostedRecords, AddKeepsTheProxiedFlagAndSendsNoNotify) {
  // The request has neither proxied flag nor a TTL, so the new value takes both from the existing
  // set: proxied, and 300.
  auto added = dnsRecordAdd(ctx, {.Domain = "hosted.test", .Name = "www", .Type = "A", .Content = "192.0.2.2"});
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(added->Name, "www.hosted.test");
  EXPECT_EQ(added->TTL, 300);
  EXPECT_TRUE(added->Proxied);
  EXPECT_TRUE(added->Overridden.empty());
  // The provider serves proxied records with its automatic TTL (1).
  EXPECT_EQ(served("www.hosted.test"),
            (std::vector<std::string>{"A 192.0.2.1 proxied 1", "A 192.0.2.2 proxied 1"}));
  // The whole change goes out as one batch request, not as one request for each record.
  EXPECT_EQ(fake.count("POST /zones/" + z->id + "/dns_records/batch"), 1);
  EXPECT_NE(std::find(logs.begin(), logs.end(), "www.hosted.test 300 IN A 192.0.2.2"), logs.end());

  // A new set gets the node TTL; --no-proxied answers with the origin.
  auto api = dnsRecordAdd(ctx, {.Domain = "hosted.test", .Name = "api", .Type = "A", .Content = "192.0.2.5",
                                .Proxied = false, .NoProxied = true});
  ASSERT_TRUE(api) << api.error().Message();
  EXPECT_FALSE(api->Proxied);
  EXPECT_EQ(served("api.hosted.test"), std::vector<std::string>{"A 192.0.2.5 900"});

  // The name is given relative to the zone. The two www values come back and the api record stays
  // out, which makes two entries.
  auto list = dnsRecordList(ctx, {.Domain = "hosted.test", .Under = "www"});
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].Proxied);
  EXPECT_EQ((*list)[0].Name, "www.hosted.test");
}

TEST_F(HostedRecords, PreviewThenRemoveWithOverride) {
  // Emptied so that the check of the requests further down sees only what the preview sent.
  fake.requests.clear();
  auto pre = dnsRecordPreview(ctx, {.Domain = "hosted.test", .Name = "www", .Type = "A", .Content = "192.0.2.2",
                                    .TTL = 120});
  ASSERT_TRUE(pre) << pre.error().Message();
  EXPECT_EQ(pre->Before, std::vector<std::string>{"www.hosted.test 300 IN A 192.0.2.1"});
  // A TTL belongs to the whole set, so the 120 asked for the new value also applies to the one
  // already there.
  EXPECT_EQ(pre->After, (std::vector<std::string>{"www.hosted.test 120 IN A 192.0.2.1",
                                                  "www.hosted.test 120 IN A 192.0.2.2"}));
  EXPECT_EQ(pre->Line, "www.hosted.test 120 IN A 192.0.2.2");
  EXPECT_TRUE(pre->Proxied);
  EXPECT_FALSE(pre->Replaces);
  ASSERT_FALSE(pre->Impacts.empty());
  EXPECT_EQ(pre->Impacts.back().Code, "cached_answers_outlive_the_change");
  // A preview may read as much as it needs, but a request of any other kind would be a write.
  for (const std::string& r : fake.requests) EXPECT_TRUE(r.starts_with("GET ")) << r;

  // A website that gets its mail here: the last MX blocks.
  ASSERT_TRUE(state::Domain({.Name = "hosted.test", .Mail = "local"}).Save());
  auto rp = dnsRecordRemovePreview(ctx, {.Domain = "hosted.test", .Name = "@", .Type = "MX"});
  ASSERT_TRUE(rp) << rp.error().Message();
  EXPECT_TRUE(rp->Whole);
  EXPECT_EQ(rp->Removes, std::vector<std::string>{"hosted.test 300 IN MX 10 mx.hosted.test."});
  EXPECT_TRUE(rp->After.empty());
  ASSERT_EQ(rp->Blocked().size(), 1u);
  EXPECT_EQ(rp->Blocked()[0].Code, "last_mx_removed");

  // The override has no reason, so the removal is refused, and the check of the served records
  // shows the MX still in place.
  auto refused = dnsRecordRemove(ctx, {.Domain = "hosted.test", .Name = "@", .Type = "MX", .Override = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(failureCode(refused.error()), "impact_blocked");
  EXPECT_EQ(served("hosted.test").size(), 1u);

  auto removed = dnsRecordRemove(ctx, {.Domain = "hosted.test", .Name = "@", .Type = "MX", .Override = true,
                                       .OverrideReason = "mail moves\nto the new provider"});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(removed->Overridden, std::vector<std::string>{"last_mx_removed"});
  // The whole set went, so the result carries no single content and no TTL.
  EXPECT_EQ(removed->TTL, 0);
  EXPECT_EQ(removed->Content, "");
  EXPECT_TRUE(served("hosted.test").empty());
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "[kelvra] override accepted for last_mx_removed — reason: mail moves to the new provider"),
            logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "removed hosted.test MX"), logs.end());
}

// No zone local.test is set up in this fixture, and still the error is about the node's mode: that
// check comes before any lookup of the zone. Both operations run while the list is built, and each
// has to give the same refusal.
TEST_F(HostedRecords, LocalZonesOfASecondaryAreRefusedBeforeAnyRead) {
  for (auto err : {dnsRecordAdd(ctx, {.Domain = "local.test", .Name = "www", .Type = "A", .Content = "192.0.2.1"})
                       .error(),
                   dnsRecordRemove(ctx, {.Domain = "local.test", .Name = "www", .Type = "A"}).error()}) {
    EXPECT_EQ(failureCode(err), "not_a_primary");
    EXPECT_EQ(err.Message(),
              "this node is a dns secondary; its zones are transferred from 192.0.2.1, 192.0.2.2, 192.0.2.3 and "
              "cannot be edited here");
  }
}

}  // namespace
}  // namespace kelvra::dnsrecord
