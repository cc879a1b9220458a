/*
 * Checks the findings that the MX, TXT and CAA rules give for single record values. The fixture
 * builds an impactContext for example.com from a short list of record sets; a test then calls one
 * rule with a name and a content text and compares the findings as `level code [subject]` strings,
 * order included, with many messages compared in full. Rules that weigh a whole set need the write
 * on the context first, which planned() puts on a copy. The SPF lookup counter is a plain function
 * and is tested without a context.
 */
#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "dnsrecord/impact.hpp"
#include "dnsrecord/impact_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::dnsrecord {
namespace {

using namespace kelvra::dnsrecord::fixture;

// GoogleTest makes a new fixture object for each test, so no context or root object is carried
// from one test to the next.
class MailRules : public ::testing::Test {
 protected:
  // Held as a member so that it lives as long as the test, including while NullMX writes its site
  // files under paths::Etc().
  kelvra::testing::ScopedRoot root;

  // The profile is the one node setting the tests vary. Left empty, it gives letsencrypt.org as
  // the issuer, which the CAA messages below expect. The zone is named without a final dot, while
  // the sets and the names passed to the rules carry one. No write is planned on the result.
  impactContext ctx(const std::vector<Set>& sets, std::string profile = "") {
    state::NodeState node;
    node.ACME.Profile = profile;
    return newImpactContext("example.com", zoneOf(sets), nullptr, node, std::nullopt);
  }
  // The context with a write of `content` planned, as the record operations
  // build it: added to the set, or replacing it.
  static impactContext planned(impactContext c, std::string name, std::string type, std::string content,
                               bool replace = false) {
    // The context comes in by value, so the caller's stays without a plan and can serve as the
    // base for several writes. plan() looks up the existing set in the same context: with one
    // there and replace left false, the new value joins it; with none there, the plan counts as a
    // replacement.
    c.Planned = plan(c, std::move(name), std::move(type), std::move(content), replace);
    return c;
  }
};

// The same value is judged under two site files, so a change of level can come from nothing but
// the mail setting.
TEST_F(MailRules, NullMX) {
  // Written before ctx() is called, because mxImpacts reads the Site already on the context and
  // opens no file itself.
  kelvra::testing::WriteFile(paths::Etc() + "/domains/example.com.yaml", "name: example.com\nmail: local\n");
  auto local = ctx({}).mxImpacts("example.com.", "0 .");
  EXPECT_EQ(keys(local), Keys{"blocking null_mx_refuses_all_mail [example.com]"});
  EXPECT_EQ(local[0].Message,
            "this node delivers mail for example.com, and a null MX (RFC 7505) tells every sender that the domain "
            "accepts none. Mail to the mailboxes on this machine would be rejected at the sender");
  kelvra::testing::WriteFile(paths::Etc() + "/domains/example.com.yaml", "name: example.com\n");
  // A new context is built so that the changed site file is seen. The name is below the apex this
  // time, yet the subject stays example.com, since the rule speaks of the zone's mail whatever
  // name holds the set.
  auto remote = ctx({}).mxImpacts("sub.example.com.", "0 .");
  EXPECT_EQ(keys(remote), Keys{"warning null_mx_refuses_all_mail [example.com]"});
  EXPECT_EQ(remote[0].Message,
            "a null MX (RFC 7505) tells every sender that example.com accepts no mail. Senders stop trying immediately "
            "instead of queueing");
}

TEST_F(MailRules, MXTargets) {
  // One set for each way a target can look: a name with no address type, an ALIAS, a CNAME, and an
  // A set that holds no records.
  auto c = ctx({{"txtonly.example.com.", "TXT", {"\"t\""}},
                {"lb.example.com.", "ALIAS", {"lb.provider.net."}},
                {"mx.example.com.", "CNAME", {"mail.provider.net."}},
                {"empty.example.com.", "A", {}}});
  const std::string delivery =
      "mail for @example.com is delivered wherever the MX set points. Changing it moves incoming mail, and mail "
      "already in flight is delivered against whichever answer the sending server had";
  // The target's spelling differs in case from the set's name, and the finding has to keep the
  // spelling of the content.
  auto none = c.mxImpacts("example.com.", "10 TXTonly.example.com.");
  EXPECT_EQ(keys(none), (Keys{"warning mx_target_has_no_address_here [TXTonly.example.com]",
                              "warning mail_delivery_follows_this_record [example.com]"}));
  EXPECT_EQ(none[0].Message,
            "TXTonly.example.com is inside this zone and has no A or AAAA record. Until it gets one, senders resolve "
            "the MX and find nowhere to connect");
  EXPECT_EQ(none[1].Message, delivery);
  // An A set without records does not count as an address, so the warning is the same as for a
  // name with no A set at all.
  EXPECT_EQ(keys(c.mxImpacts("example.com.", "10 empty.example.com.")),
            (Keys{"warning mx_target_has_no_address_here [empty.example.com]",
                  "warning mail_delivery_follows_this_record [example.com]"}));
  // An ALIAS counts as an address, which leaves just the delivery warning.
  EXPECT_EQ(keys(c.mxImpacts("example.com.", "10 lb.example.com.")),
            Keys{"warning mail_delivery_follows_this_record [example.com]"});
  // A host outside the zone cannot be checked here, so nothing is said about its address.
  EXPECT_EQ(keys(c.mxImpacts("example.com.", "10 mx.other.net.")),
            Keys{"warning mail_delivery_follows_this_record [example.com]"});
  // With the preference alone there is no target to look up, and the delivery warning still has to
  // come.
  EXPECT_EQ(keys(c.mxImpacts("example.com.", "10")), Keys{"warning mail_delivery_follows_this_record [example.com]"});
  // The CNAME gives the alias finding alone, without a second one for the missing address.
  auto alias = c.mxImpacts("example.com.", "10 mx.example.com.");
  EXPECT_EQ(keys(alias), (Keys{"blocking mx_target_is_an_alias [mx.example.com]",
                               "warning mail_delivery_follows_this_record [example.com]"}));
  EXPECT_EQ(alias[0].Message,
            "mx.example.com is a CNAME to mail.provider.net. RFC 2181 §10.3 requires an MX to name a host with its own "
            "address, and mail servers that follow the rule will not deliver here");
}

// Each include, a, mx, ptr, exists and redirect term counts as one lookup, whatever qualifier
// stands before it. The first case has two includes and one of each other kind: 2 + 5 = 7. Terms
// such as ip4, ip6, all and exp add nothing, and `aa` or `mxx` must not pass for a or mx.
TEST(SPFLookups, Count) {
  struct {
    const char* policy;
    int want;
  } cases[] = {
      {"v=spf1 include:a.example include:b.example a mx ptr exists:%{i}.x.example redirect=_spf.example", 7},
      {"v=spf1 +a -mx ~include:x ?ptr:host -all", 4},
      {"v=spf1 ip4:192.0.2.0/24 ip6:2001:db8::/32 all", 0},
      {"v=spf1 a/24 mx/24 a:mail.example mx:mx.example/26", 4},
      {"v=spf1 aa mxx ~all exp=explain.example", 0},
      {"V=SPF1 INCLUDE:A.EXAMPLE", 1},
  };
  // The policy is streamed into the failure text, as the numbers alone would not tell which case
  // failed.
  for (const auto& c : cases) EXPECT_EQ(spfLookupCount(c.policy), c.want) << c.policy;
}

// Runs the SPF checks first, which depend on the planned write, then one value for each of the
// other TXT kinds.
TEST_F(MailRules, TXTPolicies) {
  const std::string decides =
      "warning spf_decides_who_may_send_as_you [example.com]";
  // The apex holds one SPF policy beside an unrelated token, so a count of all TXT values would
  // differ from a count of policies. The legacy name holds its policy in a set of type SPF.
  auto base = ctx({{"example.com.", "TXT", {"\"v=spf1 mx -all\"", "\"google-site-verification=x\""}},
                   {"legacy.example.com.", "SPF", {"\"v=spf1 a -all\""}}});
  // A second SPF value beside the one there: blocked. Replacing the set with one: not.
  auto second = planned(base, "example.com.", "TXT", "\"v=spf1 a -all\"");
  // The plan holds three values, the two there and the new one. Two of them are policies, which
  // reaches the limit of the duplicate check.
  auto got = second.txtImpacts("example.com.", "\"v=spf1 a -all\"");
  EXPECT_EQ(keys(got), (Keys{"blocking second_spf_policy_at_this_name [example.com]", decides}));
  EXPECT_EQ(got[0].Message,
            "example.com already publishes an SPF policy. Two of them is a permerror (RFC 7208 §4.5) and receivers "
            "then treat the domain as having no policy at all — merge them into one record instead");
  EXPECT_EQ(got[1].Message,
            "receivers use this to decide whether mail claiming to be from this domain is genuine. A sender left out "
            "of it — a newsletter service, a second mail server — starts landing in spam");
  // With replace set, the plan holds the new value alone. The count is one, and just the general
  // SPF warning is left.
  auto replaced = planned(base, "example.com.", "TXT", "\"v=spf1 a -all\"", true);
  EXPECT_EQ(keys(replaced.txtImpacts("example.com.", "\"v=spf1 a -all\"")), Keys{decides});
  // An SPF-type set at the name counts as well.
  auto beside = planned(base, "legacy.example.com.", "TXT", "\"v=spf1 -all\"");
  // There is no TXT set at this name, so the plan holds one policy; the second one counted is the
  // value in the SPF set, which a TXT write leaves in place.
  EXPECT_EQ(beside.txtImpacts("legacy.example.com.", "\"v=spf1 -all\"")[0].Code, "second_spf_policy_at_this_name");

  // Eleven includes put the policy one over the limit, and `+all` adds its own finding, so the
  // order of all three SPF warnings is fixed here. The quotes are part of the content, as in a
  // stored TXT value.
  std::string eleven = "\"v=spf1";
  for (int i = 0; i < 11; i++) eleven += " include:s" + std::to_string(i) + ".example";
  eleven += " +all\"";
  auto fresh = planned(ctx({}), "example.com.", "TXT", eleven);
  auto many = fresh.txtImpacts("example.com.", eleven);
  EXPECT_EQ(keys(many), (Keys{"warning spf_exceeds_the_lookup_limit [example.com]",
                              "warning spf_authorises_every_sender [example.com]", decides}));
  EXPECT_EQ(many[0].Message,
            "this policy needs 11 DNS lookups and RFC 7208 §4.6.4 allows ten. Receivers that count them return "
            "permerror, which is the same as no policy");
  EXPECT_EQ(many[1].Message,
            "`+all` authorises the whole internet to send as this domain, which is weaker than publishing nothing");
  // The boundary from the other side: exactly ten lookups must raise no limit warning.
  std::string ten = "\"v=spf1";
  for (int i = 0; i < 10; i++) ten += " include:s" + std::to_string(i) + ".example";
  ten += " -all\"";
  EXPECT_EQ(keys(planned(ctx({}), "example.com.", "TXT", ten).txtImpacts("example.com.", ten)), Keys{decides});

  // The DMARC, DKIM and fallback branches look at nothing but the name and the content, so a
  // context without a plan is enough for them.
  auto c = ctx({});
  auto dmarc = c.txtImpacts("_dmarc.example.com.", "\"v=DMARC1; p=reject\"");
  EXPECT_EQ(keys(dmarc), Keys{"warning dmarc_tells_receivers_what_to_do [_dmarc.example.com]"});
  EXPECT_EQ(dmarc[0].Message,
            "with p=quarantine or p=reject, mail from senders that fail SPF and DKIM is put aside or refused. Publish "
            "it after the legitimate senders pass, not before");
  // The same policy text as above; the missing _dmarc label alone turns the warning into a block.
  auto wrong = c.txtImpacts("example.com.", "\"v=DMARC1; p=reject\"");
  EXPECT_EQ(keys(wrong), Keys{"blocking dmarc_policy_at_the_wrong_name [example.com]"});
  EXPECT_EQ(wrong[0].Message,
            "a DMARC policy is only ever read at _dmarc.example.com. At example.com no receiver will find it, and the "
            "domain stays unprotected while the record looks right");
  // The version tag stands second and in capitals, so a test of the start of the text, or one that
  // minds case, would miss it.
  auto dkim = c.txtImpacts("mail._domainkey.example.com.", "\"k=rsa; V=DKIM1; p=MIIB\"");
  EXPECT_EQ(keys(dkim), Keys{"warning dkim_selector_signs_your_mail [mail._domainkey.example.com]"});
  EXPECT_EQ(dkim[0].Message,
            "this is a DKIM public key. Replacing it with a key the mail server does not hold makes every message it "
            "signs fail validation from the moment resolvers pick the new value up");
  // Matches none of the known tags and so reaches the fallback, the one TXT finding at info level.
  auto plain = c.txtImpacts("example.com.", "\"google-site-verification=abc\"");
  EXPECT_EQ(keys(plain), Keys{"info txt_is_read_by_whoever_asked_for_it [example.com]"});
  EXPECT_EQ(plain[0].Message,
            "a TXT record is published to anyone who asks. Verification tokens and policies live here; nothing on "
            "this platform acts on an unrecognised one");
}

// Walks through the branches of caaImpacts. Contexts from planned() are used where the outcome
// depends on the set or on the issuer.
TEST_F(MailRules, CAA) {
  auto le = ctx({});
  // The zone has no CAA set, so the plan is this one value, and the node's issuer is not in it.
  auto lockedApex = planned(le, "example.com.", "CAA", "0 issue \"pki.goog\"");
  auto got = lockedApex.caaImpacts("example.com.", "0 issue \"pki.goog\"");
  EXPECT_EQ(keys(got), Keys{"blocking caa_locks_out_the_issuer_this_node_uses [example.com]"});
  EXPECT_EQ(got[0].Message,
            "this node orders and renews certificates at letsencrypt.org, and the CAA set this produces permits only "
            "\"pki.goog\". Renewal is refused at the CA from the moment it reads this record — add a `0 issue "
            "\"letsencrypt.org\"` record as well");
  // The same value below the apex: the verdict is unchanged, with the advice placed before it.
  auto lockedBelow = planned(le, "www.example.com.", "CAA", "0 issue \"pki.goog\"");
  auto below = lockedBelow.caaImpacts("www.example.com.", "0 issue \"pki.goog\"");
  EXPECT_EQ(keys(below), (Keys{"advice caa_is_looked_up_upwards [www.example.com]",
                               "blocking caa_locks_out_the_issuer_this_node_uses [www.example.com]"}));
  EXPECT_EQ(below[0].Message,
            "a CA looks for CAA at the name it is issuing for and then walks up the tree. A record here governs "
            "www.example.com and everything below it, and is not consulted for other names in example.com");

  // Added beside a set that permits the node's issuer: narrows. Replacing it: locks out.
  auto permitting = ctx({{"example.com.", "CAA", {"0 issue \"letsencrypt.org; accounturi=https://x/1\""}}});
  // The resulting set names both authorities, so the issuer is still permitted although the new
  // value does not name it. The accounturi parameter of the existing value must not hide the
  // match.
  auto narrows = planned(permitting, "example.com.", "CAA", "0 issue \"pki.goog\"");
  auto n = narrows.caaImpacts("example.com.", "0 issue \"pki.goog\"");
  EXPECT_EQ(keys(n), Keys{"warning caa_narrows_who_may_issue [example.com]"});
  EXPECT_EQ(n[0].Message,
            "only the authorities named in the CAA set may issue for this name from now on. letsencrypt.org, which "
            "this node renews with, is still among them");
  auto replaces = planned(permitting, "example.com.", "CAA", "0 issue \"pki.goog\"", true);
  EXPECT_EQ(replaces.caaImpacts("example.com.", "0 issue \"pki.goog\"")[0].Code,
            "caa_locks_out_the_issuer_this_node_uses");
  // An issuewild value is enough to permit the issuer, and the capitals in the name must not
  // matter.
  auto wild = planned(le, "example.com.", "CAA", "0 issuewild \"LetsEncrypt.org\"");
  EXPECT_EQ(wild.caaImpacts("example.com.", "0 issuewild \"LetsEncrypt.org\"")[0].Code, "caa_narrows_who_may_issue");

  // The semicolon branch is tested before the set is looked at, so this gives its own code and not
  // the lock-out one.
  auto forbid = planned(le, "example.com.", "CAA", "0 issue \";\"");
  auto f = forbid.caaImpacts("example.com.", "0 issue \";\"");
  EXPECT_EQ(keys(f), Keys{"blocking caa_forbids_all_issuance [example.com]"});
  EXPECT_EQ(f[0].Message,
            "this forbids every authority from issuing, and this node renews certificates at letsencrypt.org. Renewal "
            "stops at the next attempt, and a certificate that is already installed keeps working only until it "
            "expires");

  // A profile with no CAA identifier leaves the issuer empty. The capital letter shows that the
  // message prints the profile in lower case.
  auto internal = ctx({}, "Internal");
  // The same value that is blocking for a known issuer is a warning here, and the message names no
  // authority.
  auto u = planned(internal, "example.com.", "CAA", "0 issue \";\"").caaImpacts("example.com.", "0 issue \";\"");
  EXPECT_EQ(keys(u), Keys{"warning caa_forbids_all_issuance [example.com]"});
  EXPECT_EQ(u[0].Message, "this forbids every authority from issuing certificates for this name");
  // For a known issuer this value is a lock-out; without an identifier that cannot be decided, so
  // the finding says just that.
  auto unknown = planned(internal, "example.com.", "CAA", "0 issue \"pki.goog\"")
                     .caaImpacts("example.com.", "0 issue \"pki.goog\"");
  EXPECT_EQ(keys(unknown), Keys{"warning caa_issuer_cannot_be_checked_here [example.com]"});
  EXPECT_EQ(unknown[0].Message,
            "CAA decides which authority may issue for this name. This node orders from the \"internal\" authority, "
            "and Kelvra has no published CAA identifier for it, so it cannot tell whether this record still permits "
            "renewal here — check the identifier with that authority and make sure the set names it");

  // The name is below the apex, yet there is a single finding, because iodef returns before the
  // advice is added.
  auto iodef = le.caaImpacts("www.example.com.", "0 iodef \"mailto:ca@example.com\"");
  EXPECT_EQ(keys(iodef), Keys{"info caa_iodef_is_a_report_address [www.example.com]"});
  EXPECT_EQ(iodef[0].Message,
            "an iodef tag names where a CA should report a refused request. It does not decide who may issue");
  // Tags that concern neither certificate issuance here nor reports must give an empty list.
  for (const char* tag : {"issuemail", "issuevmc", "contactemail", "contactphone"})
    EXPECT_TRUE(le.caaImpacts("example.com.", std::string("0 ") + tag + " \"x\"").empty()) << tag;
  // Two fields, hence no value: the rule gives up before it reads the tag.
  EXPECT_TRUE(le.caaImpacts("example.com.", "0 issue").empty());
}

}  // namespace
}  // namespace kelvra::dnsrecord
