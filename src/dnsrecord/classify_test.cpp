/*
 * Checks how a finished preflight measurement is turned into a verdict, a reason and a list of
 * findings, without any network access: each case fills a preflightMeasurement by hand and passes
 * it to classifyPreflight. Most cases start from measured(), a complete result with nothing wrong,
 * and change just the fields that should alter the answer; expectAnswer then compares the outcome.
 * Some cases go on from the measurement the previous one left behind, so their order within a test
 * matters. compareNS and the text and JSON forms of the results are tested separately.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "dnsrecord/impact_testing.hpp"
#include "dnsrecord/preflight.hpp"

namespace kelvra::dnsrecord {
namespace {

using namespace kelvra::dnsrecord::fixture;

// A name measured to its end: new, DNS served here, delegated to our two
// servers, answering the node's address.
preflightMeasurement measured() {
  // The values agree with each other: delegated equals expected, the address is one of nodeIPs,
  // and both answer counts are 2. A case that changes one field therefore shows the effect of that
  // field alone.
  preflightMeasurement m;
  m.name = "www.shop.test";
  m.zone = "shop.test";
  m.parent = "test";
  m.dnsHere = true;
  m.hosted = true;
  m.expected = {"ns1.kelvra.net", "ns2.kelvra.net"};
  m.expectedNSAddrs = {"192.0.2.53", "192.0.2.54"};
  m.expectedAddrs = {"192.0.2.10"};
  m.nodeIPs = {"192.0.2.10", "2001:db8::10"};
  m.parentAsked = true;
  m.answered = 2;
  m.delegated = {"ns1.kelvra.net", "ns2.kelvra.net"};
  m.delegatedAddrs = {"192.0.2.53", "192.0.2.54"};
  m.addrAnswered = 2;
  m.addresses = {"192.0.2.10"};
  return m;
}

// Names are compared first, without regard to case, and full agreement there is enough: the second
// row matches although its address is foreign. Otherwise addresses decide, in any order. One
// foreign server beside one of ours leaves partial true and match false. With nothing expected,
// both are false even for our own names.
TEST(ComparePreflightNS, NamesThenAddresses) {
  std::vector<std::string> ours = {"ns1.kelvra.net", "ns2.kelvra.net"}, ourAddrs = {"192.0.2.53", "192.0.2.54"};
  struct {
    std::vector<std::string> names, addrs, expected;
    bool match, partial;
  } cases[] = {
      {{"NS1.kelvra.net", "ns2.kelvra.net"}, {}, ours, true, true},
      {{"ns1.kelvra.net"}, {"198.51.100.1"}, ours, true, true},
      {{"ns1.shop.test", "ns2.shop.test"}, {"192.0.2.54", "192.0.2.53"}, ours, true, true},  // vanity names
      {{"ns1.kelvra.net", "ns.elsewhere.net"}, {"192.0.2.53", "198.51.100.1"}, ours, false, true},
      {{"ns1.shop.test", "ns.elsewhere.net"}, {"192.0.2.53", "198.51.100.1"}, ours, false, true},
      {{"ns.elsewhere.net"}, {"198.51.100.1"}, ours, false, false},
      {{"ns.elsewhere.net"}, {}, ours, false, false},
      {{"ns1.kelvra.net"}, {"192.0.2.53"}, {}, false, false},
  };
  for (const auto& c : cases) {
    auto got = compareNS(c.names, c.addrs, c.expected, c.expected.empty() ? std::vector<std::string>{} : ourAddrs);
    // The first name labels a failure, so each row needs at least one name.
    EXPECT_EQ(got.match, c.match) << c.names[0];
    EXPECT_EQ(got.partial, c.partial) << c.names[0];
  }
}

struct Want {
  std::string verdict, reason;
  Keys findings;
  std::vector<std::string> messages;  // whole, in order; empty: not compared
};

void expectAnswer(const preflightMeasurement& m, const Want& w, const std::string& label) {
  DNSPreflight got = classifyPreflight(m);
  EXPECT_EQ(got.Verdict, w.verdict) << label;
  EXPECT_EQ(got.Reason, w.reason) << label;
  EXPECT_EQ(keys(got.Impacts), w.findings) << label;
  if (!w.messages.empty()) {
    std::vector<std::string> msgs;
    for (const auto& f : got.Impacts) msgs.push_back(f.Message);
    EXPECT_EQ(msgs, w.messages) << label;
  }
}

// These cases stop before delegation and address are judged, and each yields a single info
// finding. The last one is the counterpart: a partial NXDOMAIN must not stop the judgement.
TEST(ClassifyPreflight, EarlyCasesEndWithOneFinding) {
  auto m = measured();
  // The rest of the measurement still matches this platform, which shows that a named provider
  // takes precedence over a delegation that would otherwise be judged as ours.
  m.provider = "cloudflare";
  expectAnswer(m,
               {"provider", "", {"info delegation_at_provider [shop.test]"},
                {"shop.test is served by cloudflare. Its nameservers are assigned there, and an address it proxies is "
                 "the provider's by design, so there is nothing here to compare it with."}},
               "provider");
  // The provider verdict judges nothing, but the measured nameservers and addresses must still be
  // handed on to the reader.
  auto kept = classifyPreflight(m);
  EXPECT_EQ(kept.Delegated, m.delegated);
  EXPECT_EQ(kept.Addresses, m.addresses);

  // Built from an empty measurement because nothing was asked: the parent zone is served here, so
  // the delegation will be written on adding. As expectedAddrs stays empty, the message says "its
  // address" instead of listing one.
  preflightMeasurement child;
  child.name = child.zone = "new.shop.test";
  child.parent = "shop.test";
  child.parentHere = child.dnsHere = true;
  child.expected = {"ns1.kelvra.net", "ns2.kelvra.net"};
  expectAnswer(child,
               {"here", "", {"info delegation_published_on_add [new.shop.test]"},
                {"shop.test is served on this platform, so adding new.shop.test writes its delegation there: it will "
                 "be served by ns1.kelvra.net, ns2.kelvra.net and answer with this server's address (its address)."}},
               "parent here");

  // A preset reason means that measuring never began. DNSHere and Hosted then stay false, and the
  // finding names the zone, which here equals the name.
  preflightMeasurement busy;
  busy.name = busy.zone = "www.shop.test";
  busy.reason = "busy";
  auto b = classifyPreflight(busy);
  EXPECT_FALSE(b.DNSHere);
  EXPECT_FALSE(b.Hosted);
  expectAnswer(busy,
               {"unmeasured", "busy", {"info preflight_not_measured [www.shop.test]"},
                {"this server was already running as many preflights as it takes at once, so www.shop.test was not "
                 "measured. Nothing is concluded from that; ask again in a moment."}},
               "busy");

  preflightMeasurement top;
  top.name = top.zone = "test";
  top.reason = "no_parent";
  expectAnswer(top, {"unmeasured", "no_parent", {"info preflight_not_measured [test]"},
                     {"test has no parent zone to ask for its delegation."}},
               "no parent");

  m = measured();
  // Two ways of not reaching the parent share the reason parent_unreachable but differ in wording:
  // here its nameservers were never found, while in the next case they were asked and answered was
  // 0.
  m.parentAsked = false;
  expectAnswer(m,
               {"unmeasured", "parent_unreachable", {"info preflight_not_measured [shop.test]"},
                {"the nameservers of test could not be found, so the delegation of shop.test was not measured. Nothing "
                 "is concluded from that; ask again later."}},
               "parent not found");
  m = measured();
  m.answered = 0;
  expectAnswer(m,
               {"unmeasured", "parent_unreachable", {"info preflight_not_measured [shop.test]"},
                {"none of the nameservers of test answered, so the delegation of shop.test was not measured. Nothing is "
                 "concluded from that; ask again later."}},
               "parent silent");
  m = measured();
  m.delegated.clear();
  // Both of the two answers were NXDOMAIN and no delegation came back, which is what makes the
  // zone count as not registered.
  m.nxdomain = 2;
  expectAnswer(m,
               {"unmeasured", "not_registered", {"info preflight_not_measured [shop.test]"},
                {"the nameservers of test answer that shop.test does not exist: it is not registered, or the "
                 "registration has not reached them yet. Nothing is concluded from that; ask again once the domain is "
                 "registered."}},
               "not registered");
  // Continues with the cleared delegation from above. Without NXDOMAIN the same empty result reads
  // as nameservers_silent, since nothing says the zone does not exist.
  m.nxdomain = 0;
  expectAnswer(m, {"unmeasured", "nameservers_silent", {"info preflight_not_measured [shop.test]"},
                   {"the nameservers of test gave no delegation for shop.test, so it was not measured."}},
               "no delegation");
  // One parent server says NXDOMAIN, another delegates: judged normally.
  m = measured();
  m.nxdomain = 1;
  expectAnswer(m, {"here", "", {"info name_points_here [www.shop.test]"}, {}}, "mixed parent answers");
}

// From here on a delegation was found, so two questions are judged: whether the nameservers are
// ours and whether the address they give is this server. A warning on either one makes the verdict
// "elsewhere".
TEST(ClassifyPreflight, JudgedDelegationAndAddress) {
  auto m = measured();
  expectAnswer(m,
               {"here", "", {"info name_points_here [www.shop.test]"},
                {"the nameservers ns1.kelvra.net, ns2.kelvra.net answer 192.0.2.10 for www.shop.test: this server."}},
               "ours, points here");

  // One nameserver of two is ours by name and address, giving delegation_mixed. The foreign
  // address adds a second warning, and the delegation finding comes before the address finding.
  m = measured();
  m.delegated = {"ns1.kelvra.net", "ns9.elsewhere.net"};
  m.delegatedAddrs = {"192.0.2.53", "198.51.100.9"};
  m.addresses = {"198.51.100.80"};
  expectAnswer(m,
               {"elsewhere", "",
                {"warning delegation_mixed [shop.test]", "warning address_elsewhere [www.shop.test]"},
                {"shop.test is delegated to ns1.kelvra.net, ns9.elsewhere.net, and only some of those serve it here. A "
                 "resolver that picks one of the others gets a different answer. The nameservers that belong here: "
                 "ns1.kelvra.net, ns2.kelvra.net.",
                 "the nameservers ns1.kelvra.net, ns9.elsewhere.net answer 198.51.100.80 for www.shop.test, which is "
                 "not this server. It should answer 192.0.2.10."}},
               "mixed");

  // The address is still the right one, yet the verdict is "elsewhere" because edits made here
  // would have no effect on what resolvers read. The address finding drops to info and tells the
  // reader that visitors are not affected.
  m = measured();
  m.delegated = {"ns1.elsewhere.net"};
  m.delegatedAddrs = {"198.51.100.9"};
  expectAnswer(m,
               {"elsewhere", "",
                {"warning delegation_elsewhere [shop.test]", "info address_points_here [www.shop.test]"},
                {"shop.test is delegated to ns1.elsewhere.net, not to this platform, so the records edited here are "
                 "not what the internet reads. At the registrar of shop.test, set the nameservers to: ns1.kelvra.net, "
                 "ns2.kelvra.net.",
                 "visitors still reach this server: the other nameservers answer 192.0.2.10 for www.shop.test."}},
               "elsewhere, still reaches");

  // DNS served elsewhere: only the address counts; warnings sort first.
  m = measured();
  // With DNS served elsewhere a foreign delegation is no fault, so it is reported as info and the
  // address alone sets the verdict.
  m.dnsHere = false;
  m.expected.clear();
  m.delegated = {"ns1.elsewhere.net"};
  expectAnswer(m,
               {"here", "", {"info dns_served_elsewhere [shop.test]", "info name_points_here [www.shop.test]"},
                {"this platform does not serve DNS for shop.test; it is delegated to ns1.elsewhere.net. Only the "
                 "address is checked, and that is set where the zone lives.",
                 "the nameservers ns1.elsewhere.net answer 192.0.2.10 for www.shop.test: this server."}},
               "dns elsewhere, here");
  // Same measurement with a foreign address: the address warning now moves ahead of the DNS info
  // finding, the reverse of the order just above.
  m.addresses = {"198.51.100.80"};
  expectAnswer(m,
               {"elsewhere", "", {"warning address_elsewhere [www.shop.test]", "info dns_served_elsewhere [shop.test]"},
                {}},
               "dns elsewhere, elsewhere");

  // A new name already delegated here: "once the website is added", whatever was answered.
  m = measured();
  // An unhosted name has no records here yet, so the foreign address is disregarded and the
  // delegation alone gives "here".
  m.hosted = false;
  m.addresses = {"198.51.100.80"};
  expectAnswer(m,
               {"here", "", {"info name_points_here [www.shop.test]"},
                {"shop.test is delegated to ns1.kelvra.net, ns2.kelvra.net, which serve it here: once the website is "
                 "added they answer with this server's address (192.0.2.10)."}},
               "new, delegated here");

  m = measured();
  // The nameservers did answer, as addrAnswered is still 2, but held no address. That is a
  // measured fault and gives a warning, unlike the silence tested next. With expectedAddrs empty
  // the advice falls back to "this server's address".
  m.addresses.clear();
  m.expectedAddrs.clear();
  expectAnswer(m,
               {"elsewhere", "", {"warning no_address [www.shop.test]"},
                {"the nameservers ns1.kelvra.net, ns2.kelvra.net answer no address for www.shop.test, so no visitor "
                 "reaches this platform through it. It should answer this server's address."}},
               "no address");

  m = measured();
  // No server answered the address question, so even a correct delegation ends as unmeasured
  // rather than as no_address.
  m.addrAnswered = 0;
  m.addresses.clear();
  expectAnswer(m,
               {"unmeasured", "nameservers_silent", {"info preflight_not_measured [shop.test]"},
                {"the nameservers ns1.kelvra.net, ns2.kelvra.net did not answer for www.shop.test, so its address was "
                 "not measured."}},
               "ours, silent");
  // Still silent about the address, but the foreign delegation is a known fact and enough for
  // "elsewhere"; the silence adds no finding of its own.
  m.delegated = {"ns1.elsewhere.net"};
  m.delegatedAddrs = {"198.51.100.9"};
  expectAnswer(m, {"elsewhere", "", {"warning delegation_elsewhere [shop.test]"}, {}}, "elsewhere, silent");
}

TEST(PreflightList, TextAndJSON) {
  // The empty second item reserves the slot that is assigned below once the busy measurement
  // exists.
  DNSPreflightList list{{classifyPreflight(measured()), {}}};
  preflightMeasurement busy;
  busy.name = busy.zone = "b.test";
  busy.reason = "busy";
  list.Items[1] = classifyPreflight(busy);
  // Verdicts are padded to the width of "unmeasured", ten characters, so names line up. Items are
  // separated by a blank line, the text has no final newline, and the busy item shows no belongs,
  // delegated or answers lines because those lists are empty.
  EXPECT_EQ(list.Text(),
            "here       www.shop.test\n"
            "  belongs    ns1.kelvra.net, ns2.kelvra.net\n"
            "  delegated  ns1.kelvra.net, ns2.kelvra.net\n"
            "  answers    192.0.2.10\n"
            "  info      the nameservers ns1.kelvra.net, ns2.kelvra.net answer 192.0.2.10 for www.shop.test: this "
            "server.\n"
            "\n"
            "unmeasured b.test\n"
            "  info      this server was already running as many preflights as it takes at once, so b.test was not "
            "measured. Nothing is concluded from that; ask again in a moment.");
  // The list is written as a bare array, not as an object with an Items member.
  EXPECT_EQ(base::ToJSON(list).substr(0, 1), "[");
  // Unset fields such as the reason and the addresses are left out of the JSON, while false flags
  // and an empty impacts list are still written, so a client can count on finding them.
  DNSPreflight empty{.Name = "x.test", .Verdict = "unmeasured", .Zone = "x.test"};
  EXPECT_EQ(base::ToJSON(empty),
            R"({"name":"x.test","verdict":"unmeasured","zone":"x.test","dns_here":false,"hosted":false,"impacts":[]})");
}

}  // namespace
}  // namespace kelvra::dnsrecord
