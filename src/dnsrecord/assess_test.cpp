// The removal rules and the two assessments, with removals planned the way
// the record operations plan them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "base/paths.hpp"
#include "dnsrecord/impact.hpp"
#include "dnsrecord/impact_testing.hpp"
#include "dnsrecord/records.hpp"
#include "dnsrecord/text.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::dnsrecord {
namespace {

using namespace kelvra::dnsrecord::fixture;

// Level and code as keys() writes them, without the bracketed subject. withoutPropagation appends
// the subject, since that part changes with the name and type assessed.
constexpr const char* kPropagation = "info cached_answers_outlive_the_change";

// Builds contexts and removals for the tests below. GoogleTest constructs the fixture anew for
// each test, so root is fresh each time, but several ctx() calls inside one test share it, and
// with it the website file that an earlier call wrote.
class Assess : public ::testing::Test {
 protected:
  kelvra::testing::ScopedRoot root;

  // site: the website record's extra lines, or null for no website.
  impactContext ctx(const std::vector<Set>& sets, const char* site = nullptr, std::string profile = "") {
    // An empty string still writes a website record, just without extra lines; only null skips the
    // write. Skipping does not delete a file left by an earlier call, so a test that goes from a
    // website to none has to remove the file itself.
    if (site)
      kelvra::testing::WriteFile(paths::Etc() + "/domains/example.com.yaml",
                                 std::string("name: example.com\naccount: alice\n") + site);
    state::NodeState node;
    node.ACME.Profile = std::move(profile);
    return newImpactContext("example.com", zoneOf(sets), nullptr, node, std::nullopt);
  }
  // Plans against the same zone content the context holds, so Removed, Keep and Whole come from
  // planRemoval and not from the test. Empty content asks for the whole set. When planning fails,
  // the test is marked as failed and an empty removal comes back, so the caller can go on to its
  // next case.
  static plannedRemoval removal(const impactContext& c, const std::string& name, const std::string& type,
                                const std::string& content = "") {
    auto p = planRemoval(c.Content, "example.com", name, type, content);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : plannedRemoval{};
  }
};

// The keys of the findings without the propagation finding, which every
// assessment holds exactly once, for the name and type assessed.
Keys withoutPropagation(const std::vector<DNSImpact>& fs, const std::string& subject) {
  // Works on a copy of the keys. The count is checked before the erase, because std::erase drops
  // every match and would hide a duplicate. What is left keeps its order, so callers compare the
  // order of the findings as well as their presence.
  Keys all = keys(fs);
  std::string prop = std::string(kPropagation) + " [" + subject + "]";
  EXPECT_EQ(std::count(all.begin(), all.end(), prop), 1) << subject;
  std::erase(all, prop);
  return all;
}

// Runs each row through planning and the full assessment, so a row covers the type rule, the
// wildcard rule, the whole-set warning and the sorting together. Rows that share a name and type
// differ in one input, such as the website lines, the ACME profile or the value removed, to show
// which input changes the level or silences the finding.
TEST_F(Assess, RemovalFindingsPerType) {
  const std::vector<Set> zone = {
      {"example.com.", "A", {"192.0.2.1", "192.0.2.2"}},
      {"www.example.com.", "A", {"192.0.2.1"}},
      {"shop.example.com.", "AAAA", {"2001:db8::1"}},
      {"example.com.", "MX", {"10 mx1.example.com.", "20 mx2.example.com."}},
      {"example.com.", "NS", {"ns1.example.net.", "ns2.example.net."}},
      {"child.example.com.", "NS", {"ns1.child.net.", "ns2.child.net."}},
      {"child.example.com.", "DS", {"12345 13 2 abcdef"}},
      {"example.com.", "CAA", {"0 issue \"letsencrypt.org\"", "0 issue \"sectigo.com\""}},
      {"twice.example.com.", "CAA", {"0 issue \"letsencrypt.org\"", "0 issuewild \"letsencrypt.org; x=y\""}},
      {"short.example.com.", "CAA", {"0 issue", "0 issue \"letsencrypt.org\""}},
      {"example.com.", "TXT", {"\"v=spf1 mx -all\"", "\"google-site-verification=abc\""}},
      {"_dmarc.example.com.", "TXT", {"\"v=DMARC1; p=none\""}},
      {"sel._domainkey.example.com.", "TXT", {"\"v=DKIM1; k=rsa; p=MIIB\""}},
      {"token.example.com.", "TXT", {"\"abc\""}},
      {"old.example.com.", "SPF", {"\"v=spf1 -all\""}},
      {"www2.example.com.", "CNAME", {"example.com."}},
      {"_443._tcp.example.com.", "TLSA", {"3 1 1 " + std::string(64, 'a')}},
      {"_sip._tcp.example.com.", "SRV", {"10 5 5060 sip.example.com."}},
      {"*.example.com.", "A", {"192.0.2.9", "192.0.2.10"}},
  };
  // One removal and the findings expected from it. The rows use names as an operator would type
  // them, so "@" stands for the apex and "child" for child.example.com, and the content may lack
  // the final dot: "10 mx1.example.com" takes out the stored "10 mx1.example.com.".
  struct Case {
    const char* site;  // website record lines, or null
    const char* profile;
    const char* name;
    const char* type;
    // Empty takes out the whole set, which is why those rows also expect name_stops_answering; a
    // value takes out that record only.
    const char* content;
    // In the order sortImpacts leaves them, blocking before warning before info, without the
    // propagation finding. An empty list means that the propagation finding is the only one.
    Keys want;
  } cases[] = {
      {"", "", "@", "A", "", {"blocking website_loses_its_address [example.com]",
                              "warning name_stops_answering [example.com A]"}},
      {"ipv4: 192.0.2.7\n", "", "WWW", "A", "", {"blocking website_loses_its_address [WWW.example.com]",
                                                   "warning name_stops_answering [WWW.example.com A]"}},
      {"", "", "@", "A", "192.0.2.1", {}},
      {nullptr, "", "@", "A", "", {"warning name_stops_answering [example.com A]"}},
      {"", "", "shop", "AAAA", "", {"warning name_stops_answering [shop.example.com AAAA]"}},
      {"mail: local\n", "", "@", "MX", "", {"blocking last_mx_removed [example.com]",
                                             "warning name_stops_answering [example.com MX]"}},
      {"", "", "@", "MX", "", {"warning last_mx_removed [example.com]",
                               "warning name_stops_answering [example.com MX]"}},
      {nullptr, "", "@", "MX", "", {"warning last_mx_removed [example.com]",
                                    "warning name_stops_answering [example.com MX]"}},
      {"mail: local\n", "", "@", "MX", "10 mx1.example.com", {"warning mail_route_removed [example.com]"}},
      {"", "", "@", "NS", "ns1.example.net", {"blocking apex_nameservers_are_the_zone_spine [example.com]"}},
      {"", "", "child", "NS", "", {"warning delegation_withdrawn [child.example.com]",
                                   "warning name_stops_answering [child.example.com NS]"}},
      {"", "", "child", "NS", "ns1.child.net.", {}},
      {"", "", "child", "DS", "", {"warning ds_removal_breaks_the_chain [child.example.com]",
                                   "warning name_stops_answering [child.example.com DS]"}},
      {"", "letsencrypt", "@", "CAA", "0 issue \"letsencrypt.org\"",
       {"blocking caa_locks_out_the_issuer_this_node_uses [example.com]"}},
      {"", "letsencrypt", "@", "CAA", "0 issue \"sectigo.com\"", {}},
      {"", "letsencrypt", "@", "CAA", "", {"warning name_stops_answering [example.com CAA]",
                                          "info caa_removed_restores_any_issuer [example.com]"}},
      {"", "letsencrypt", "twice", "CAA", "0 issue \"letsencrypt.org\"", {}},
      {"", "zerossl", "@", "CAA", "0 issue \"letsencrypt.org\"", {}},
      {"", "letsencrypt", "short", "CAA", "0 issue \"letsencrypt.org\"",
       {"blocking caa_locks_out_the_issuer_this_node_uses [short.example.com]"}},
      {"", "", "@", "TXT", "", {"warning spf_policy_withdrawn [example.com]",
                                "warning name_stops_answering [example.com TXT]"}},
      {"", "", "@", "TXT", "google-site-verification=abc", {"info txt_value_withdrawn [example.com]"}},
      {"", "", "_dmarc", "TXT", "", {"warning dmarc_policy_withdrawn [_dmarc.example.com]",
                                     "warning name_stops_answering [_dmarc.example.com TXT]"}},
      {"", "", "sel._domainkey", "TXT", "", {"blocking dkim_key_withdrawn [sel._domainkey.example.com]",
                                            "warning name_stops_answering [sel._domainkey.example.com TXT]"}},
      {"", "", "token", "TXT", "", {"warning name_stops_answering [token.example.com TXT]",
                                    "info txt_value_withdrawn [token.example.com]"}},
      {"", "", "old", "SPF", "", {"warning spf_policy_withdrawn [old.example.com]",
                                  "warning name_stops_answering [old.example.com SPF]"}},
      {"", "", "www2", "CNAME", "", {"warning name_loses_its_target [www2.example.com]",
                                     "warning name_stops_answering [www2.example.com CNAME]"}},
      {"", "", "_443._tcp", "TLSA", "", {"warning name_stops_answering [_443._tcp.example.com TLSA]",
                                         "info pin_removed [_443._tcp.example.com TLSA]"}},
      {"", "", "_sip._tcp", "SRV", "", {"warning name_stops_answering [_sip._tcp.example.com SRV]",
                                        "info clients_stop_finding_this_record [_sip._tcp.example.com SRV]"}},
      {"", "", "*", "A", "192.0.2.9", {"warning wildcard_stops_covering [*.example.com A]"}},
  };
  for (const Case& tc : cases) {
    std::string label = std::string(tc.name) + " " + tc.type + " " + tc.content + " site=" +
                        (tc.site ? tc.site : "none") + " profile=" + tc.profile;
    // The rows share one root, so the website file of the row before has to go first; otherwise a
    // row with a null site would still be assessed as a hosted website. The result is ignored
    // because the file may not exist.
    std::remove((paths::Etc() + "/domains/example.com.yaml").c_str());
    auto c = ctx(zone, tc.site, tc.profile);
    auto p = removal(c, tc.name, tc.type, tc.content);
    auto got = assessRemoval(c, p);
    EXPECT_EQ(withoutPropagation(got, nameAndType(p.Name, p.Type)), tc.want) << label;
  }
}

// Pins the exact wording operators read. The type messages are taken straight from
// removalTypeImpacts, while the whole-set message needs assessRemoval, which is where it is added.
TEST_F(Assess, RemovalMessages) {
  // The apex has a single MX, so removing that type takes the last one, while its two CAA values
  // let one go and one stay. The staging profile has to lead to the same issuer name,
  // letsencrypt.org, in the CAA message.
  auto c = ctx({{"example.com.", "MX", {"10 mx1.example.com."}},
                {"example.com.", "A", {"192.0.2.1"}},
                {"example.com.", "CAA", {"0 issue \"letsencrypt.org\"", "0 issue \"sectigo.com\""}},
                {"child.example.com.", "NS", {"ns1.child.net."}}},
               "mail: local\n", "letsencrypt-staging");
  // Reads the first finding before any sorting, so each call here has to be a removal whose type
  // rule reports the wanted finding first. With no finding, at(0) throws and the test fails
  // instead of reading past the end.
  auto msg = [&](const std::string& name, const std::string& type, const std::string& content = "") {
    return c.removalTypeImpacts(removal(c, name, type, content)).at(0).Message;
  };
  EXPECT_EQ(msg("@", "A"),
            "example.com is a website hosted on this node. Without an A record visitors cannot reach it, and HTTP "
            "certificate validation fails at the next renewal");
  EXPECT_EQ(msg("@", "MX"),
            "this node holds the mailboxes for example.com. Removing the last MX leaves senders falling back to the "
            "zone's A record, and mail that arrives anywhere else is not delivered to those mailboxes");
  EXPECT_EQ(msg("@", "CAA", "0 issue \"letsencrypt.org\""),
            "this was the record that permitted letsencrypt.org, and other CAA records stay behind. Renewal on this "
            "node is refused at the CA from the moment it reads what is left");
  EXPECT_EQ(msg("child", "NS"),
            "child.example.com is no longer delegated. Any records for it that live in this zone start being served "
            "again, and if there are none the name stops resolving");
  auto whole = assessRemoval(c, removal(c, "@", "MX"));
  auto stops = std::find_if(whole.begin(), whole.end(), [](const DNSImpact& f) { return f.Code == "name_stops_answering"; });
  // Has to be an ASSERT, since the next check dereferences the iterator.
  ASSERT_NE(stops, whole.end());
  EXPECT_EQ(stops->Message, "example.com stops answering for MX: this takes out the last 1 value(s)");
  // The MX removal gives a blocking finding, a warning and the propagation finding at info level,
  // so the last one has to be the propagation finding after sorting.
  EXPECT_EQ(whole.back().Code, "cached_answers_outlive_the_change");
}

// Checks the CAA predicate on hand-built removals, without a zone or an ACME profile. The rows
// vary both sides: the removed value has to name the issuer in an issue or issuewild record, and
// the kept values have to be there without naming it. The second row also needs the tag and the
// domain matched without regard to case and the parameters after the semicolon left out.
TEST(CAALockOut, OnlyWhenThePermittingRecordGoesAndNoneStays) {
  auto recs = [](std::vector<std::string> contents) {
    std::vector<dns::Record> out;
    for (auto& c : contents) out.push_back({.Content = c});
    return out;
  };
  struct Case {
    std::vector<std::string> removed, keep;
    bool want;
  } cases[] = {
      {{"0 issue \"letsencrypt.org\""}, {"0 issue \"sectigo.com\""}, true},
      {{"0 ISSUEWILD \"LetsEncrypt.org; validationmethods=dns-01\""}, {"0 iodef \"mailto:a@b\""}, true},
      {{"0 issue \"letsencrypt.org\""}, {}, false},  // whole: nothing stays behind
      {{"0 issue \"letsencrypt.org\""}, {"0 issuewild \"letsencrypt.org\""}, false},
      {{"0 issue \"sectigo.com\""}, {"0 issue \"letsencrypt.org\""}, false},
      {{"0 issue"}, {"0 issue \"sectigo.com\""}, false},  // too few fields to permit anything
      {{"0 iodef \"letsencrypt.org\""}, {"0 issue \"sectigo.com\""}, false},
  };
  for (const Case& tc : cases) {
    // Whole keeps its default in every row, so the rows differ in nothing but the records in
    // Removed and Keep.
    plannedRemoval p{.Name = "example.com.", .Type = "CAA", .Removed = recs(tc.removed), .Keep = recs(tc.keep)};
    EXPECT_EQ(caaRemovalWouldLockOut(p, "letsencrypt.org"), tc.want) << tc.removed[0];
  }
}

// One TXT set can mix several uses, but gives one finding. The last removed record with a known
// class decides it, and the unclassed values "token" and "other" do not displace it. The test
// shortens the same plan step by step, so the deciding record moves from DMARC to SPF to DKIM.
TEST_F(Assess, TXTClassIsTheLastClassedRemovedRecord) {
  auto c = ctx({{"example.com.", "TXT",
                 {"\"v=DKIM1; p=abc\"", "\"token\"", "\"v=spf1 -all\"", "\"other\"", "\"V=DMARC1; p=none\""}}});
  plannedRemoval p = removal(c, "@", "TXT");
  // Calls the TXT rule directly, so neither the whole-set warning nor the propagation finding
  // appears. The stored value begins with "V=DMARC1", so the class has to be found without regard
  // to case.
  EXPECT_EQ(keys(c.removalTXTImpacts(p)), Keys{"warning dmarc_policy_withdrawn [example.com]"});
  p.Removed.pop_back();
  EXPECT_EQ(keys(c.removalTXTImpacts(p)), Keys{"warning spf_policy_withdrawn [example.com]"});
  // Index 2 is the SPF value: the DKIM value is at 0, "token" at 1, and pop_back took only the
  // DMARC value from the end. DKIM is then the one classed record left, with "token" and "other"
  // after it.
  p.Removed.erase(p.Removed.begin() + 2);
  EXPECT_EQ(keys(c.removalTXTImpacts(p)), Keys{"blocking dkim_key_withdrawn [example.com]"});
}

// Each write is picked to bring in other rule families, and all of them share one context. Reusing
// it shows that an assessment leaves nothing behind for the next one.
TEST_F(Assess, WriteRunsEveryFamilyOnItsOwnCopy) {
  auto c = ctx({{"example.com.", "A", {"192.0.2.1", "192.0.2.2"}},
                {"shop.example.com.", "CNAME", {"shops.provider.net."}},
                {"*.example.com.", "A", {"192.0.2.9"}}},
               "ipv4: 192.0.2.1\n");
  // Set on the finished context to bring in the provider rules. Their two findings show up only in
  // the write below that passes proxied as true.
  c.Provider = "cloudflare";
  // Plans and assesses in one go, with the same numbers for every write, so the calls differ only
  // in record, replace and proxied.
  auto assess = [&](std::string name, std::string type, std::string content, bool replace, bool proxied = false) {
    auto p = planRecord(c.Content, "example.com", name, type, content, 0, 600, replace);
    EXPECT_TRUE(p) << p.error().Message();
    return assessWrite(c, *p, proxied);
  };
  // Adding to a set replaces nothing; replacing it says how many values go.
  auto added = assess("@", "A", "192.0.2.3", false);
  EXPECT_EQ(withoutPropagation(added, "example.com A"),
            Keys{"warning site_address_moves_away [example.com]"});
  auto replaced = assess("@", "A", "192.0.2.1", true, true);
  EXPECT_EQ(withoutPropagation(replaced, "example.com A"),
            (Keys{"warning proxied_hides_the_origin [example.com]",
                  "warning provider_fixes_ttl_when_proxied [example.com]",
                  "warning replaces_existing_values [example.com A]",
                  "info site_address_is_the_front_door [example.com]"}));
  auto rep = std::find_if(replaced.begin(), replaced.end(),
                          [](const DNSImpact& f) { return f.Code == "replaces_existing_values"; });
  EXPECT_EQ(rep->Message, "this replaces the 2 value(s) already at example.com A");
  // A new set counts as replacing but has nothing to replace.
  auto fresh = assess("new", "TXT", "hello", false);
  EXPECT_EQ(withoutPropagation(fresh, "new.example.com TXT"),
            (Keys{"advice a_name_shadows_the_wildcard [new.example.com]",
                  "info txt_is_read_by_whoever_asked_for_it [new.example.com]"}));
  // Families in order, then sorted by level: shape and chain findings block.
  auto loop = assess("shop", "MX", "10 shop.example.com", false);
  EXPECT_EQ(withoutPropagation(loop, "shop.example.com MX"),
            (Keys{"blocking other_data_beside_a_cname [shop.example.com]",
                  "blocking mx_target_is_an_alias [shop.example.com]",
                  "blocking record_points_at_itself [shop.example.com MX]",
                  "warning mail_delivery_follows_this_record [example.com]",
                  "advice a_name_shadows_the_wildcard [shop.example.com]"}));
  // assessWrite sets Planned on its own copy, so four assessments later this one is still empty.
  EXPECT_FALSE(c.Planned);  // the caller's context is left as it was
}

// The waiting time told to the operator depends on whether the set exists already. An existing set
// is described by the TTL it is served with, a new one by the TTL passed to planRecord.
TEST_F(Assess, PropagationFindingSpeaksOfTheServedTTL) {
  // The third member is the TTL of the stored set. It differs from the 600 passed below, so the
  // message shows which of the two was used.
  auto c = ctx({{"example.com.", "A", {"192.0.2.1"}, 300}});
  auto p = planRecord(c.Content, "example.com", "@", "A", "192.0.2.2", 0, 600, false);
  ASSERT_TRUE(p);
  auto served = assessWrite(c, *p, false).back();
  // Confirms that back() really is the propagation finding before its text is searched.
  EXPECT_EQ(served.Code, "cached_answers_outlive_the_change");
  EXPECT_NE(served.Message.find("300 seconds (5 minutes)"), std::string::npos) << served.Message;
  auto q = planRecord(c.Content, "example.com", "new", "A", "192.0.2.2", 0, 600, false);
  ASSERT_TRUE(q);
  auto none = assessWrite(c, *q, false).back();
  // No set exists at new.example.com, so the plan has no Current and the finding says so; the 600
  // seconds then come from the plan.
  EXPECT_NE(none.Message.find("answer nothing today"), std::string::npos) << none.Message;
  EXPECT_NE(none.Message.find("600 seconds (10 minutes)"), std::string::npos) << none.Message;
}

}  // namespace
}  // namespace kelvra::dnsrecord
