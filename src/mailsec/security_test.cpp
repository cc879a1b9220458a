// The per-domain mail security view and its three switches, over records in a
// temporary root, with certificates made here and the zone publication recorded.
#include "mailsec/security.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "lifecycle/reconcile.hpp"
#include "mailsec/mtasts.hpp"
#include "opreg/failure.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "webapps/served.hpp"
#include "webapps/webapps_testing.hpp"

namespace kelvra::mailsec {
namespace {

// One call of the zone publication hook. The tests read the list of these to prove that a switch
// did or did not reach the zone, and for which domain.
struct Published {
  std::string domain;
  // True when the caller passed a record filter, so false means the whole record set was asked
  // for. The switch tests expect false.
  bool filtered;
};

// Runs the real view and switch functions against saved node, account and domain records, while
// the zone publication and the Network reconcile step are replaced by recorders. A test saves
// domains, calls a function, then checks three things: the returned view, the record loaded back
// from state, and what the recorders saw.
class MailSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks are one shared object reached by reference, so the old value is copied out before
    // it is cleared and put back in TearDown. Otherwise a later test would inherit this fixture's
    // lambdas.
    saved_ = mailSecHooks();
    mailSecHooks() = {};
    // The real certificate check stays in place, so the names given to webapps::certificate in a
    // test decide the covered flags in the view.
    mailSecHooks().coversHost = webapps::certificateCoversHost;
    mailSecHooks().applyMailZoneRecords = [this](const opreg::Ctx&, const state::NodeState&, const state::Domain& d,
                                                 const RecordSetFilter& f) -> base::Error {
      // The call is recorded before the outcome is chosen, so a publication that fails still
      // counts in the list.
      published.push_back({d.Name, bool(f)});
      // zoneError is read at each call through the captured fixture, so a test can make
      // publication start failing halfway by setting it.
      return zoneError.empty() ? nullptr : base::Errorf("%s", zoneError);
    };
    reconciles = 0;
    lifecycle::SetStep(lifecycle::Step::Network, [](lifecycle::ReconcileInput&) -> base::Error {
      // This lambda captures nothing, so the counter has to be a static member. Being static it
      // outlives each fixture, which is why it is set to zero above before every test.
      ++reconciles;
      return nullptr;
    });
    kelvra::testing::FillReconcileSteps();
    node.Hostname = "node1.host.test";
    node.Roles = {"mail", "web"};
    node.IPv4 = "192.0.2.10";
    node.IPv6 = "2001:db8::10";
    // The view tests pass this object in directly, but the show and switch calls take only a
    // context and find the node in saved state. A change to it reaches them only after another
    // Save.
    ASSERT_TRUE(node.Save());
    for (const char* name : {"bob", "eve"}) {
      state::Account a;
      a.Username = name;
      ASSERT_TRUE(a.Save());
    }
    // Collects the lines that an operation reports without failing, so a test can tell a warning
    // from an error.
    ctx.Warn = [this](const std::string& l) { warnings.push_back(l); };
  }
  void TearDown() override {
    lifecycle::SetStep(lifecycle::Step::Network, nullptr);
    // The zone hook captures this fixture by pointer, so it must be gone before the fixture is
    // destroyed.
    mailSecHooks() = saved_;
  }

  // Saves a domain and also returns it, so the same record serves calls that take a domain and
  // calls that look it up by name. The check is EXPECT because the ASSERT macros return without a
  // value and cannot be used in a function that returns one.
  state::Domain domain(const std::string& name, const std::string& mail, const std::string& dns,
                       state::DomainMailSec m = {}, const std::string& account = "bob") {
    state::Domain d;
    d.Name = name;
    d.Account = account;
    d.Mail = mail;
    d.DNS = dns;
    d.MailSec = m;
    EXPECT_TRUE(d.Save());
    return d;
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  kelvra::testing::ScopedRoot root;
  MailSecHooks saved_;
  state::NodeState node;
  opreg::Ctx ctx;
  std::vector<Published> published;
  std::vector<std::string> warnings;
  std::string zoneError;
  static inline int reconciles = 0;
};

// Flattens an error into one string to compare. A Failure gives "Code/Field: Message", so one
// without a field reads "role_required/: ...". Any other error gives its bare message, which lets
// a test also tell the two kinds apart.
std::string code(const base::Error& err) {
  const opreg::Failure* f = base::As<opreg::Failure>(err);
  return f ? f->Code + "/" + f->Field + ": " + f->Message : err.Message();
}

TEST_F(MailSecurity, ViewOfALocalDomain) {
  // A stored id keeps the expected output independent of the clock.
  state::Domain d = domain("a.test", "local", "local", {.MTASTSID = "20260101000000"});
  // The certificate names the mail host but not mta-sts.a.test. That gives mail_hostname_covered
  // true and cert_name_covered false below, and it brings the "not in the certificate yet" lines
  // into the text.
  webapps::certificate("a.test", {"a.test", "mail.a.test"});
  MailSecView v = mailSecView(node, d);
  // Comparing the whole string fixes the field names, their order and the order of the records, so
  // a renamed or moved field fails here.
  EXPECT_EQ(base::MarshalJSON(base::RefOf(v)),
            R"({"domain":"a.test","node":"node1.host.test","mail_local":true,"dns_local":true,"reports_enabled":true,)"
            R"("dmarc_address":"dmarc-reports@a.test","tlsrpt_address":"tls-reports@a.test",)"
            R"("dmarc_record":"v=DMARC1; p=none; rua=mailto:dmarc-reports@a.test; fo=1","dmarc_policy":"none",)"
            R"("mta_sts_mode":"testing","mta_sts_published":true,"mta_sts_id":"20260101000000",)"
            R"("mta_sts_host":"mta-sts.a.test","mta_sts_url":"https://mta-sts.a.test/.well-known/mta-sts.txt",)"
            R"("mta_sts_policy":"version: STSv1\r\nmode: testing\r\nmx: node1.host.test\r\nmax_age: 604800\r\n",)"
            R"("mta_sts_record":"v=STSv1; id=20260101000000","tlsrpt_record":"v=TLSRPTv1; rua=mailto:tls-reports@a.test",)"
            R"("mail_hostname":"mail.a.test","mail_hostname_enabled":true,"mail_hostname_covered":true,)"
            R"("cert_name_covered":false,"records":[)"
            R"({"name":"_dmarc.a.test","type":"TXT","value":"v=DMARC1; p=none; rua=mailto:dmarc-reports@a.test; fo=1"},)"
            R"({"name":"mail.a.test","type":"A","value":"192.0.2.10"},)"
            R"({"name":"mail.a.test","type":"AAAA","value":"2001:db8::10"},)"
            R"({"name":"_mta-sts.a.test","type":"TXT","value":"v=STSv1; id=20260101000000"},)"
            R"({"name":"mta-sts.a.test","type":"A","value":"192.0.2.10"},)"
            R"({"name":"_smtp._tls.a.test","type":"TXT","value":"v=TLSRPTv1; rua=mailto:tls-reports@a.test"}],)"
            R"("manual":false,"has_reports":false})");
  EXPECT_EQ(v.Text(),
            "mail security for a.test\n\n"
            "delivery      this node\n"
            "zone          this node\n"
            "reports       on\n"
            "  aggregate   dmarc-reports@a.test\n"
            "  tls         tls-reports@a.test\n"
            "mail host     on (mail.a.test, in the certificate)\n"
            "mta-sts       testing (id 20260101000000)\n"
            "  policy      https://mta-sts.a.test/.well-known/mta-sts.txt\n"
            "  ! mta-sts.a.test is not in the certificate yet \xE2\x80\x94 senders will ignore the policy\n"
            "    until it is (kelvctl ssl issue a.test)\n\n"
            "No reports have arrived yet. Receivers send them once a day, so the\n"
            "first ones appear a day or two after the record is published.");
}

TEST_F(MailSecurity, ViewEdgeCases) {
  webapps::certificate("far.test", {"far.test", "mail.far.test"});
  // With a report on file, the text expected below has no closing paragraph about reports not
  // having arrived. Store::HasReports only asks whether the domain's folder has an entry, so the
  // content can be an empty object.
  kelvra::testing::WriteFile(paths::At("/var/lib/kelvra/mailsec/dmarc/far.test/2026-01-01.json"), "{}");
  // Zone elsewhere, no IPv6 on the node, a stored id: the records to publish by hand.
  node.IPv6.clear();
  MailSecView far = mailSecView(node, domain("far.test", "local", "remote", {.MTASTSID = "20260101000000"}));
  EXPECT_TRUE(far.Manual);
  EXPECT_FALSE(far.MTASTSPublished);
  // The id is stored, yet the view leaves it empty because no record carrying it is published from
  // this node.
  EXPECT_EQ(far.MTASTSID, "");
  EXPECT_EQ(far.Text(),
            "mail security for far.test\n\n"
            "delivery      this node\n"
            "zone          elsewhere\n"
            "reports       on\n"
            "  aggregate   dmarc-reports@far.test\n"
            "  tls         tls-reports@far.test\n"
            "mail host     on (mail.far.test, in the certificate)\n"
            "mta-sts       testing (not published: this domain's zone is not on this node)\n\n"
            "This domain's zone is not on this node. Publish these records there:\n\n"
            "NAME                                       TYPE   VALUE\n"
            "_dmarc.far.test                            TXT    v=DMARC1; p=none; rua=mailto:dmarc-reports@far.test; fo=1\n"
            "mail.far.test                              A      192.0.2.10\n"
            "_smtp._tls.far.test                        TXT    v=TLSRPTv1; rua=mailto:tls-reports@far.test");

  // Mail elsewhere: nothing to publish, reports off, the DMARC record bare.
  MailSecView away = mailSecView(node, domain("away.test", "remote", "local", {.MTASTS = "Enforce"}));
  EXPECT_EQ(away.DMARCRecord, "v=DMARC1; p=none");
  EXPECT_TRUE(away.Records.empty());
  // An empty record list leaves the key out of the JSON altogether instead of writing an empty
  // array.
  EXPECT_EQ(base::MarshalJSON(base::RefOf(away)).find("records"), std::string::npos);
  EXPECT_NE(away.Text().find("mail host     off (mail.away.test is not published)\n"
                             "mta-sts       testing (not published: this domain's zone is not on this node)\n"),
            std::string::npos);
  MailSecView awayOff = mailSecView(node, domain("off.test", "remote", "local", {.MTASTS = "off"}));
  EXPECT_NE(awayOff.Text().find("mta-sts       off\n"), std::string::npos);

  // No address on the ladder: the MTA-STS host points at the node's name; an
  // id not stored yet is the current second's.
  node.IPv4.clear();
  // The last argument stands in for the current time. 2026-05-06T07:08:09Z becomes the id
  // 20260506070809, the fourteen digits of date and time in UTC.
  MailSecView bare = mailSecView(node, domain("bare.test", "local", "local"), *base::ParseRFC3339("2026-05-06T07:08:09Z"));
  EXPECT_EQ(bare.MTASTSID, "20260506070809");
  // IPv6 was cleared further up and IPv4 just now, so mail.bare.test has no address to point at
  // and its records drop out. What is left is the DMARC record, the two for MTA-STS and the TLS
  // report record.
  ASSERT_EQ(bare.Records.size(), 4u);
  EXPECT_EQ(bare.Records[1].Name, "_mta-sts.bare.test");
  EXPECT_EQ(bare.Records[2].Value, "node1.host.test");
  EXPECT_EQ(bare.Records[3].Name, "_smtp._tls.bare.test");
  state::Domain own = domain("own.test", "local", "local");
  // An address assigned to the domain itself is used even though the node has none left. The
  // domain is passed in directly, so it need not be saved again.
  own.SetAssignedIP(false, "198.51.100.7");
  EXPECT_EQ(mtaStsAddressHint(node, nullptr, own), "198.51.100.7");
}

// Checks who may see a domain: a user actor sees only its own account's domains, while an empty
// actor sees them all unless the call names an account.
TEST_F(MailSecurity, ShowIsScopedToTheCaller) {
  domain("a.test", "local", "local");
  domain("e.test", "local", "local", {}, "eve");
  ctx.Actor = "user:bob";
  auto mine = mailSecurityShow(ctx, {.Domain = "a.test"});
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_EQ(mine->Domain, "a.test");
  auto theirs = mailSecurityShow(ctx, {.Domain = "e.test"});
  ASSERT_FALSE(theirs);
  // Only the code is compared, which is the first nine characters. Another account's domain is
  // answered as not found, not as forbidden, so the reply does not confirm that it exists.
  EXPECT_EQ(code(theirs.error()).substr(0, 9), "not_found");
  ctx.Actor = "";
  auto named = mailSecurityShow(ctx, {.Domain = "e.test", .Account = "bob"});
  ASSERT_FALSE(named);
  EXPECT_EQ(code(named.error()).substr(0, 9), "not_found");
  EXPECT_TRUE(mailSecurityShow(ctx, {.Domain = "e.test"}));
  // This error is not a Failure, so the helper returns the plain message with no code in front.
  EXPECT_EQ(code(mailSecurityShow(ctx, {.Domain = "none.test"}).error()), "domain \"none.test\" does not exist");
  // The same domain was shown a moment ago; only the saved roles change, so the refusal comes from
  // the missing mail role.
  node.Roles = {"web"};
  ASSERT_TRUE(node.Save());
  EXPECT_EQ(code(mailSecurityShow(ctx, {.Domain = "a.test"}).error()),
            "role_required/: this node does not have the mail role (kelvctl role add mail)");
}

TEST_F(MailSecurity, MTASTSSwitch) {
  domain("a.test", "local", "local");
  domain("away.test", "remote", "local");
  // A call that must be refused, with the full error text in the form the code helper gives it.
  struct Refusal {
    MailMTASTSSetParams p;
    std::string want;
  } refusals[] = {
      {{.Domain = "away.test", .Mode = "testing"},
       "mail_not_local/domain: away.test does not deliver mail here, so a policy naming this node's MX would be wrong"},
      {{.Domain = "a.test", .Mode = "off"},
       "confirmation_required/confirm: senders cache this policy for up to 604800 seconds, so turning it off takes "
       "that long\nto take effect everywhere. Repeat with --confirm"},
      {{.Domain = "a.test", .Mode = "enforce"},
       "confirmation_required/confirm: enforce tells senders to refuse mail they cannot deliver over verified TLS to "
       "node1.host.test.\nRead the TLS reports first (kelvctl mail security reports a.test), then repeat with --confirm"},
  };
  for (const Refusal& r : refusals) {
    auto got = mailMTASTSSet(ctx, r.p);
    ASSERT_FALSE(got) << r.p.Mode;
    EXPECT_EQ(code(got.error()), r.want);
  }
  // The refusals must come before anything is saved or reconciled. An empty mode is the untouched
  // default, so a half-applied change would show here.
  EXPECT_TRUE(state::LoadDomain("a.test")->MailSec.MTASTS.empty());
  EXPECT_EQ(reconciles, 0);

  auto on = mailMTASTSSet(ctx, {.Domain = "a.test", .Mode = "enforce", .Confirm = true});
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_EQ(on->Note,
            "Senders now refuse to deliver to this domain over a connection they cannot\nverify. Watch the TLS reports "
            "for a few days: a failure there is mail that\nis not arriving.");
  EXPECT_EQ(on->MTASTSMode, "enforce");
  std::string id = state::LoadDomain("a.test")->MailSec.MTASTSID;
  // The id comes from the real clock, so only its length can be checked: four digits for the year
  // and two each for month, day, hour, minute and second.
  EXPECT_EQ(id.size(), 14u);
  EXPECT_EQ(on->MTASTSID, id);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_FALSE(published[0].filtered);
  EXPECT_EQ(reconciles, 1);

  // Already enforced: still refused without --confirm; with it, no new id, no note.
  EXPECT_EQ(code(mailMTASTSSet(ctx, {.Domain = "a.test", .Mode = "enforce"}).error()).substr(0, 21),
            "confirmation_required");
  auto again = mailMTASTSSet(ctx, {.Domain = "a.test", .Mode = "enforce", .Confirm = true});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Note, "");
  // MTA-STS senders compare the id to learn whether to fetch the policy again, so it must not move
  // when the policy did not change.
  EXPECT_EQ(state::LoadDomain("a.test")->MailSec.MTASTSID, id);

  // Off keeps the id; a failed zone update is only the warning line.
  zoneError = "zone unreachable";
  // The mode is accepted with blanks around it and in capitals, and is stored as plain "off".
  auto off = mailMTASTSSet(ctx, {.Domain = "a.test", .Mode = " OFF ", .Confirm = true});
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_EQ(off->Note,
            "The _mta-sts record is withdrawn. Senders that already fetched the\npolicy keep honouring it for up to "
            "604800 seconds; the policy host still serves a policy\nuntil then, in mode none, which is deliberate "
            "\xE2\x80\x94 removing it now\nwould break the very senders that trusted it.");
  EXPECT_EQ(state::LoadDomain("a.test")->MailSec.MTASTS, "off");
  EXPECT_EQ(state::LoadDomain("a.test")->MailSec.MTASTSID, id);
  EXPECT_EQ(warnings, std::vector<std::string>{"[kelvra] warning: DNS records not updated: zone unreachable"});
  // The moment it went off is kept (the policy host serves "mode: none" for
  // one policy lifetime from there); switching off again does not move it.
  EXPECT_TRUE(base::ParseRFC3339(state::LoadDomain("a.test")->MailSec.MTASTSOffAt));
  {
    state::Domain d = *state::LoadDomain("a.test");
    // An old moment is written by hand because two switches within the same second could give
    // equal stamps, and a moved value would then go unnoticed.
    d.MailSec.MTASTSOffAt = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(d.Save());
  }
  ASSERT_TRUE(mailMTASTSSet(ctx, {.Domain = "a.test", .Mode = "off", .Confirm = true}));
  EXPECT_EQ(state::LoadDomain("a.test")->MailSec.MTASTSOffAt, "2026-01-01T00:00:00Z");

  // An empty mode counts as testing and needs no confirmation.
  auto empty = mailMTASTSSet(ctx, {.Domain = "a.test", .Mode = ""});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->MTASTSMode, "testing");
  EXPECT_EQ(empty->Note, "");
  // Leaving off clears the stored moment, so a later switch to off starts a new lifetime instead
  // of counting from the old one.
  EXPECT_EQ(state::LoadDomain("a.test")->MailSec.MTASTSOffAt, "");
}

// With the zone elsewhere the switches still succeed and save their state, but the publication
// hook must not be called.
TEST_F(MailSecurity, ZoneElsewhereNotes) {
  domain("far.test", "local", "remote");
  auto t = mailMTASTSSet(ctx, {.Domain = "far.test", .Mode = "testing"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Note, "This domain's zone is elsewhere: publish the records above by hand.");
  EXPECT_TRUE(published.empty());
  auto h = mailHostnameSet(ctx, {.Domain = "far.test", .State = "on"});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Note,
            "mail.far.test now points at 192.0.2.10. It joins the certificate at the next renewal\n(`kelvctl ssl issue "
            "far.test` does it now, at the cost of one issuance).\n\nThis domain's zone is elsewhere: publish the "
            "records above by hand.");
  // "on" is the default and is stored as an empty string; only "off" is written out.
  EXPECT_TRUE(state::LoadDomain("far.test")->MailSec.MailHost.empty());
  auto r = mailReportsSet(ctx, {.Domain = "far.test", .State = "Off"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Note,
            "The rua= is out of the _dmarc record. Reports already in flight are refused\nat the door; nothing that was "
            "collected is deleted.");
  // The note closes the text after one blank line, so "the records above" in it refers to the
  // table printed before it.
  EXPECT_TRUE(h->Text().ends_with("\n\n" + h->Note));
  EXPECT_TRUE(published.empty());
}

TEST_F(MailSecurity, HostnameAndReportSwitches) {
  domain("a.test", "local", "local");
  domain("away.test", "remote", "local");
  EXPECT_EQ(code(mailHostnameSet(ctx, {.Domain = "away.test", .State = "on"}).error()),
            "mail_not_local/domain: away.test does not deliver mail here, so mail.away.test would point a mail "
            "client at a server that has no mailbox for it");
  auto off = mailHostnameSet(ctx, {.Domain = "a.test", .State = "OFF"});
  ASSERT_TRUE(off);
  EXPECT_EQ(state::LoadDomain("a.test")->MailSec.MailHost, "off");
  EXPECT_FALSE(off->MailHostnameEnabled);
  // Only the first 68 characters are compared, so the rest of the wording is left open here.
  EXPECT_EQ(off->Note.substr(0, 68), "mail.a.test is withdrawn from the zone. The certificate keeps the na");
  auto on = mailHostnameSet(ctx, {.Domain = "a.test", .State = "on"});
  ASSERT_TRUE(on);
  EXPECT_EQ(state::LoadDomain("a.test")->MailSec.MailHost, "");

  auto reportsOn = mailReportsSet(ctx, {.Domain = "a.test", .State = "on"});
  ASSERT_TRUE(reportsOn);
  EXPECT_EQ(state::LoadDomain("a.test")->MailSec.Reports, "");
  EXPECT_EQ(reportsOn->Note, "");
  // Mail elsewhere: accepted, stored empty, the view still shows reports off.
  auto away = mailReportsSet(ctx, {.Domain = "away.test", .State = "on"});
  ASSERT_TRUE(away);
  EXPECT_FALSE(away->ReportsEnabled);
  // Four calls succeeded: hostname off and on, then reports on for each domain. The refused
  // hostname call added nothing, while switching reports on where they were already on still
  // published.
  EXPECT_EQ(published.size(), 4u);
  for (const Published& p : published) EXPECT_FALSE(p.filtered);
}

}  // namespace
}  // namespace kelvra::mailsec
