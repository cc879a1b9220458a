// Mailboxes and mail domains without a mail database: the texts, the quota
// and address refusals that come before any query, the shared domain check,
// and the delivery switch with rspamadm standing in and the node-wide
// reconcile's mail step recording.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "lifecycle/reconcile.hpp"
#include "mail/dkim.hpp"
#include "mail/mail_domains.hpp"
#include "mail/mail_gateway.hpp"
#include "mail/mailbox.hpp"
#include "mail/ops_testing.hpp"
#include "mailsec/report_addresses.hpp"
#include "opreg/registry_testing.hpp"
#include "opreg/validator.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "sys/standin_testing.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::mail {
namespace {

// The key text is split into two quoted strings, as in a zone file. The control panel form joins
// them into "v=DKIM1; k=rsa; p=MIIBIjAN"; the zone form keeps the split and loses the final
// newline.
const char* kRecord =
    "kelvra._domainkey IN TXT ( \"v=DKIM1; k=rsa; \"\n\t\"p=MIIBIjAN\" ) ;\n";

// Gives each test a fresh root with one active account, bob, and one local domain, shop.test. The
// hooks and the registry belong to the process: SetUp refills the registry each time, and TearDown
// puts the hooks back.
class MailOps : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: mail.example.test\nroles: [mail]\n");
    opreg::ResetRegistryForTesting();
    opreg::registerValidators();
    registerMailboxes();
    registerMailDomains();
    // Has to be taken before the two assignments below, or TearDown would restore the test's own
    // hooks.
    saved = mailOpsHooks();
    mailOpsHooks().reservedLocal = mailsec::reservedMailLocal;
    // A fixed text, so the expected records do not depend on the addresses of the machine running
    // the test.
    mailOpsHooks().spf = [](const state::NodeState&, const state::Domain& d) {
      return "v=spf1 a mx ip4:192.0.2.7 -all";
    };
    account("bob", "active");
    domain("shop.test", "local");
  }
  void TearDown() override { mailOpsHooks() = saved; }
  // ASSERT here leaves just this helper; the calling test goes on. The 2048 MB limit applies to
  // every account made through it.
  void account(const std::string& name, const std::string& st) {
    state::Account a;
    a.Username = name;
    a.Type = "user";
    a.State = st;
    a.Limits.DiskMB = 2048;
    ASSERT_TRUE(a.Save());
  }
  // Returns the record so that a test can change a field and save it again. Saving a name a second
  // time replaces the first record, which is how DeliverySwitch turns shop.test remote. EXPECT is
  // used because ASSERT cannot return from a function with a result.
  state::Domain domain(const std::string& name, const std::string& mail, const std::string& owner = "bob",
                       const std::string& dns = "") {
    state::Domain d;
    d.Name = name;
    d.Account = owner;
    d.Mail = mail;
    d.DNS = dns;
    EXPECT_TRUE(d.Save());
    return d;
  }
  // Writes the public record alone, which is enough for the operations that show it; no private
  // key is made.
  void dkim(const std::string& name) { testing::WriteFile(dkimDir(name) + "/kelvra.txt", kRecord); }

  testing::ScopedRoot root;
  MailOpsHooks saved;
};

TEST_F(MailOps, MailboxTexts) {
  EXPECT_EQ(MailboxList{}.Text(), "no mailboxes");
  MailboxList list{{{"ann@shop.test", "bob", "1 MB", "active", "12K"}, {"zed@shop.test", "bob", "account", "inactive", "-"}}};
  // Columns are padded, except the last, and no newline ends the text. "inactive" fills its column
  // of eight, so just the separating blank stands before the dash.
  EXPECT_EQ(list.Text(),
            "ADDRESS                                  ACCOUNT      QUOTA      STATE    USED\n"
            "ann@shop.test                            bob          1 MB       active   12K\n"
            "zed@shop.test                            bob          account    inactive -");

  // QuotaMB is left at its default, so the text falls back to the account's limit. With a password
  // and the suspended flag set, the optional lines all appear.
  MailboxCreated made{.Address = "ann@shop.test", .Account = "bob", .Maildir = "/home/bob/imap/shop.test/ann",
                      .AccountQuotaMB = 2048, .Password = "p4ss", .Suspended = true};
  EXPECT_EQ(made.Text(),
            "[kelvra] mailbox created\n"
            "  address:  ann@shop.test\n"
            "  account:  bob\n"
            "  maildir:  /home/bob/imap/shop.test/ann/Maildir\n"
            "  quota:    account disk quota (2048 MB)\n"
            "  password: p4ss\n"
            "  (store this password — it is not saved anywhere)\n"
            "[kelvra] note: account bob is suspended, so this mailbox is inactive");
  // Now the opposite of each option: a quota of its own, no password, not suspended. The quota
  // line must then be the last, which the search for the final newline checks.
  made.QuotaMB = 5;
  made.Password.clear();
  made.Suspended = false;
  EXPECT_EQ(made.Text().substr(made.Text().rfind('\n') + 1), "  quota:    5 MB");
  // An empty password drops the key as well, so JSON does not show an empty one.
  EXPECT_EQ(base::ToJSON(made).find("password"), std::string::npos);

  EXPECT_EQ((MailboxPassword{"ann@shop.test", ""}.Text()), "[kelvra] password changed for ann@shop.test");
  EXPECT_EQ(MailboxPassword({"ann@shop.test", "n3w"}).Text(),
            "[kelvra] password changed for ann@shop.test\n  password: n3w\n"
            "  (store this password — it is not saved anywhere)");
}

// Refusals that come before any query, so no mail database is needed.
TEST_F(MailOps, RefusedBeforeTheDatabase) {
  // Three ways for an add to fail on its domain: delivery set elsewhere, delivery left blank,
  // which counts as not local, and an owner with no account record.
  domain("away.test", "remote");
  domain("blank.test", "");
  domain("orphan.test", "local", "nobody");
  // 8796093022207 is 2^43 - 1. In bytes that is 2^63 - 2^20, which fits a signed 64-bit integer;
  // one megabyte more would be 2^63 and overflow.
  const int64_t max = kMaxQuotaMB;
  // The code is the error's name, a slash and the parameter at fault. Errors tied to no parameter
  // end at the slash, as in "error/". In the words, "--" ends the options, so that "-1" after it
  // is read as a value.
  struct Case {
    std::vector<std::string> words;
    std::string code, message;
  } cases[] = {
      // The quota comes before the address, which is not even valid here.
      {{"mailbox", "quota", "not an address", "--", "-1"}, "invalid_parameter/quota_mb",
       "a quota is zero (no mailbox limit) or a positive number of megabytes"},
      {{"mailbox", "add", "not an address", "--quota", "-1"}, "invalid_parameter/quota_mb",
       "a quota is zero (no mailbox limit) or a positive number of megabytes"},
      {{"mailbox", "add", "ann@shop.test", "--quota", std::to_string(max + 1)}, "invalid_parameter/quota_mb",
       "a quota is at most 8796093022207 MB"},
      {{"mailbox", "quota", "ann@shop.test", std::to_string(max + 1)}, "invalid_parameter/quota_mb",
       "a quota is at most 8796093022207 MB"},
      {{"mailbox", "add", " DMARC-Reports@Shop.TEST "}, "reserved_address/address",
       "dmarc-reports@shop.test is reserved: it receives this domain's DMARC and TLS reports (kelvctl mail security "
       "show shop.test)"},
      {{"mailbox", "add", "tls-REPORTS@shop.test"}, "reserved_address/address",
       "tls-reports@shop.test is reserved: it receives this domain's DMARC and TLS reports (kelvctl mail security "
       "show shop.test)"},
      {{"mailbox", "add", "ann@away.test"}, "mail_not_local/address",
       "away.test does not deliver mail locally (kelvctl mail enable away.test)"},
      {{"mailbox", "add", "ann@blank.test"}, "mail_not_local/address",
       "blank.test does not deliver mail locally (kelvctl mail enable blank.test)"},
      {{"mailbox", "add", "ann@nowhere.test"}, "error/", "domain \"nowhere.test\" does not exist"},
      {{"mailbox", "add", "ann@orphan.test"}, "error/", "account \"nobody\" does not exist"},
      {{"mail", "records", "away.test"}, "mail_not_local/domain",
       "away.test does not deliver locally (kelvctl mail enable away.test)"},
      {{"mail", "records", "blank.test"}, "mail_not_local/domain",
       "blank.test does not deliver locally (kelvctl mail enable blank.test)"},
  };
  for (const Case& c : cases) {
    // Names the failing row by its second and third words, since the checks below are the same for
    // every row.
    SCOPED_TRACE(c.words[1] + " " + c.words[2]);
    Ran r = runOp(c.words, 2);
    EXPECT_EQ(r.Code(), c.code) << r.Error();
    EXPECT_EQ(r.Error(), c.message);
  }
  // A false result means no error: zero and the maximum are both allowed, and the cases above
  // cover the values just outside them.
  for (int64_t mb : {int64_t{0}, int64_t{1}, max}) EXPECT_FALSE(checkQuotaMB(mb)) << mb;
  EXPECT_EQ(quotaText(0), "account");
  EXPECT_EQ(quotaText(1048576), "1 MB");
  // The division drops the remainder, so 1048575 bytes give "0 MB". The word "account" is kept for
  // a stored value of exactly zero.
  EXPECT_EQ(quotaText(1048575), "0 MB");
  // The product is 9223372036853727232, still below the 64-bit limit, so the test's own arithmetic
  // does not overflow.
  EXPECT_EQ(quotaText(max * 1048576), "8796093022207 MB");

  // Without the mail role nothing passes; the match is exact.
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: mail.example.test\nroles: [Mail]\n");
  // Even the list and the status are refused, so the role is checked before any query. The first
  // element spells out its type because the braced list is deduced from it.
  for (std::vector<std::string> w : {std::vector<std::string>{"mailbox", "list"}, {"mailbox", "add", "ann@shop.test"},
                                     {"mail", "status"}, {"mail", "enable", "shop.test"}})
    EXPECT_EQ(runOp(w, 2).Code(), "role_required/") << w[1];
}

TEST_F(MailOps, RecordsAndDKIMTexts) {
  dkim("shop.test");
  // Saved twice: the helper writes the plain record, then the copy it returned is saved again with
  // reports off. shop.test keeps the default, so the two domains show both forms of the DMARC
  // record.
  state::Domain quiet = domain("quiet.test", "local");
  quiet.MailSec.Reports = "off";
  ASSERT_TRUE(quiet.Save());
  dkim("quiet.test");

  // Three words name this operation, hence the 3; with 2, "show" would be taken as an argument.
  Ran shown = runOp({"mail", "dkim", "show", "shop.test"}, 3);
  ASSERT_TRUE(shown.result) << shown.Error();
  EXPECT_EQ(shown.As<MailDKIM>().Text(),
            "DKIM record for shop.test (selector kelvra)\n\n"
            "As a control panel wants it:\n  name:  kelvra._domainkey.shop.test\n  type:  TXT\n"
            "  value: v=DKIM1; k=rsa; p=MIIBIjAN\n\n"
            "As a zone file wants it:\n"
            "kelvra._domainkey IN TXT ( \"v=DKIM1; k=rsa; \"\n\t\"p=MIIBIjAN\" ) ;");
  // Without a key: dkimRecord's error; no role needed to ask.
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: mail.example.test\nroles: [web]\n");
  // other.test was not saved as a domain either, yet the answer is about its key, so the key is
  // what this operation looks for first.
  EXPECT_EQ(runOp({"mail", "dkim", "show", "other.test"}, 3).Error(),
            "no DKIM key for other.test — enable mail for it first (kelvctl mail enable other.test)");
  EXPECT_TRUE(runOp({"mail", "dkim", "show", "shop.test"}, 3).result);
  // A domain in capitals fails the registry's check, never folded.
  EXPECT_EQ(runOp({"mail", "dkim", "show", "Shop.test"}, 3).Code(), "invalid_parameter/domain");

  // An MX host stored at priority 0 is published at 10; reports off: the
  // bare DMARC policy; no gateway: no paragraph, no JSON key.
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: mail.example.test\nroles: [mail]\n");
  Ran records = runOp({"mail", "records", "quiet.test"}, 2);
  ASSERT_TRUE(records.result) << records.Error();
  const MailRecords& r = records.As<MailRecords>();
  // Both forms carry the same five records. In the zone form, names and targets end in a dot,
  // which stops the zone's origin from being appended, and TXT values are quoted. The control
  // panel form has neither.
  EXPECT_EQ(r.Text(),
            "DNS records for quiet.test\n\n"
            "NAME                                       TYPE   VALUE\n"
            "quiet.test                                 MX     10 mail.example.test (priority 10)\n"
            "quiet.test                                 TXT    v=spf1 a mx ip4:192.0.2.7 -all\n"
            "kelvra._domainkey.quiet.test               TXT    v=DKIM1; k=rsa; p=MIIBIjAN\n"
            "_dmarc.quiet.test                          TXT    v=DMARC1; p=none\n"
            "mail.quiet.test                            CNAME  mail.example.test\n"
            "\nZone-file form:\n\n"
            "quiet.test.\t3600\tIN\tMX\t10 mail.example.test.\n"
            "quiet.test.\t3600\tIN\tTXT\t\"v=spf1 a mx ip4:192.0.2.7 -all\"\n"
            "kelvra._domainkey.quiet.test.\t3600\tIN\tTXT\t\"v=DKIM1; k=rsa; p=MIIBIjAN\"\n"
            "_dmarc.quiet.test.\t3600\tIN\tTXT\t\"v=DMARC1; p=none\"\n"
            "mail.quiet.test.\t3600\tIN\tCNAME\tmail.example.test.\n"
            "\nDMARC starts at p=none on purpose: publish it, watch the reports, and only\n"
            "then move to quarantine or reject. Tightening first silently drops real mail.");
  // An empty gateway leaves the key out altogether, not just its value.
  EXPECT_EQ(base::ToJSON(r).find("\"gateway\""), std::string::npos);

  // A gateway with a priority-0 host: its MX, the report address, the paragraph.
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"),
                     "hostname: mail.example.test\nroles: [mail]\nmail:\n  gateway:\n    host: mx.filter.test\n");
  // The configuration names a host and no priority, and the MX is published at 10. This request
  // needs the DKIM record written for shop.test at the top of the test.
  Ran gated = runOp({"mail", "records", "shop.test"}, 2);
  ASSERT_TRUE(gated.result) << gated.Error();
  const MailRecords& g = gated.As<MailRecords>();
  ASSERT_FALSE(g.Records.empty());
  EXPECT_EQ(g.Records[0].Value, "10 mx.filter.test (priority 10)");
  EXPECT_EQ(g.Zone[0], "shop.test.\t3600\tIN\tMX\t10 mx.filter.test.");
  // Index 3 follows MX, SPF and DKIM. Reports are on by default, so the policy names the reserved
  // dmarc-reports address at the domain itself.
  EXPECT_EQ(g.Records[3].Value, "v=DMARC1; p=none; rua=mailto:dmarc-reports@shop.test; fo=1");
  EXPECT_EQ(g.Gateway, "mx.filter.test");
  // The match runs on into "DMARC starts" to pin the paragraph's place, after the zone lines and
  // before the closing advice.
  EXPECT_NE(g.Text().find("\nThe MX is mx.filter.test, the mail gateway in front of this node: the world delivers\n"
                          "there and the gateway hands the mail on to us. mail.shop.test stays pointed here —\n"
                          "that is where the mailbox owner's client signs in.\n\nDMARC starts"),
            std::string::npos)
      << g.Text();
}

TEST_F(MailOps, StatusWithoutDomains) {
  // Removes the domain that SetUp saved. With no local domain left there is nothing to count, so
  // the status needs no mail database.
  for (const char* name : {"shop.test"}) ::unlink(paths::At(std::string("/etc/kelvra/domains/") + name + ".yaml").c_str());
  Ran st = runOp({"mail", "status"}, 2);
  ASSERT_TRUE(st.result) << st.Error();
  const MailStatus& s = st.As<MailStatus>();
  EXPECT_EQ(s.Text(),
            "node      mail.example.test\nsmarthost none (direct delivery)\nclamav    false\n\n"
            "DOMAIN                           DELIVERY   MAILBOXES ALIASES");
  // No domains gives null here, not an empty array, so a reader of the JSON has to accept null.
  EXPECT_NE(base::ToJSON(s).find("\"domains\":null"), std::string::npos) << base::ToJSON(s);
}

// Local and remote domains: a remote one needs no query.
TEST_F(MailOps, StatusOfARemoteDomain) {
  // A blank delivery value is reported as "remote". Naming the domain in the request also keeps
  // the local shop.test out, whose counts would need a query.
  domain("away.test", "");
  Ran st = runOp({"mail", "status", "away.test"}, 2);
  ASSERT_TRUE(st.result) << st.Error();
  const MailStatus& s = st.As<MailStatus>();
  ASSERT_TRUE(s.Domains);
  ASSERT_EQ(s.Domains->size(), 1u);
  // The dashes stand for counts that were not taken, which is different from zero.
  EXPECT_EQ(base::ToJSON((*s.Domains)[0]), R"({"domain":"away.test","delivery":"remote","mailboxes":"-","aliases":"-"})");
  EXPECT_EQ(runOp({"mail", "status", "gone.test"}, 2).Error(), "domain \"gone.test\" does not exist");
}

// What the reconcile's mail step saw of the switch.
struct Seen {
  // Adds up over the whole test, while mail and dkim describe the latest run.
  int runs = 0;
  std::string mail;
  bool dkim = false;
};
// The step is a plain function that can capture nothing, so it reports through this global. The
// test clears it before its first switch.
Seen g_seen;
// mail changes when shop.test is among the domains given and otherwise keeps its former value;
// dkim is looked up afresh on each run. Returning no error lets the reconcile go on.
base::Error seeingMailStep(lifecycle::ReconcileInput& in) {
  g_seen.runs++;
  for (const state::Domain& d : in.domains)
    if (d.Name == "shop.test") g_seen.mail = d.Mail;
  struct stat st {};
  g_seen.dkim = ::stat((dkimDir("shop.test") + "/kelvra.key").c_str(), &st) == 0;
  return nullptr;
}

// One sequence in which the counts carry over: enable, enable again, disable twice, then an enable
// that fails. The reconcile runs once for each of the first four, so adding a switch shifts the
// later numbers.
TEST_F(MailOps, DeliverySwitch) {
  sys::StandIns tools;
  // Logs its arguments, then walks them and writes "key" to the path that follows -k. What it
  // prints serves as the public record.
  tools.Add("rspamadm", "echo \"rspamadm $*\" >> \"$LOG\"; while [ $# -gt 0 ]; do [ \"$1\" = -k ] && echo key > \"$2\"; "
                        "shift; done; printf 'kelvra._domainkey IN TXT ( \"v=DKIM1; k=rsa; \" \"p=AAAA\" ) ;'");
  // These do nothing and succeed, so handing the key to another owner does not require root.
  for (const char* p : {"chown", "chmod"}) tools.Add(p, "exit 0");
  lifecycle::SetStep(lifecycle::Step::Mail, seeingMailStep);
  testing::FillReconcileSteps();
  int zoned = 0;
  // Kept for the end of the test: the replacement refers to the local zoned and must not be called
  // once the test has returned.
  auto savedZone = applyMailZoneRecords;
  applyMailZoneRecords = [&](const opreg::Ctx&, const state::NodeState&, const state::Domain& d) {
    zoned++;
    // Succeeds for a local domain and fails for any other, so enabling takes the good path and
    // disabling meets the zone error.
    return d.Mail == "local" ? base::Error() : base::New("zone unreachable");
  };
  domain("shop.test", "remote");
  g_seen = {};

  // Not served here: the hint, no zone call; the key made before the
  // reconcile, which saw the saved value.
  Ran on = runOp({"mail", "enable", "shop.test"}, 2);
  ASSERT_TRUE(on.result) << on.Error();
  // The counts are empty strings here, unlike the dashes of the status, because the switch does
  // not fill them in.
  EXPECT_EQ(base::ToJSON(on.As<MailDomainView>()),
            R"({"domain":"shop.test","delivery":"local","mailboxes":"","aliases":""})");
  EXPECT_EQ(on.logs, (std::vector<std::string>{"local delivery enabled for shop.test",
                                               "publish the DNS records before using it: kelvctl mail records shop.test"}));
  EXPECT_EQ(g_seen.runs, 1);
  EXPECT_EQ(g_seen.mail, "local");
  EXPECT_TRUE(g_seen.dkim);
  EXPECT_EQ(zoned, 0);
  EXPECT_EQ(state::LoadDomain("shop.test")->Mail, "local");

  // Served here: enabled again, the key kept, the zone written.
  domain("shop.test", "local", "bob", "local");
  Ran again = runOp({"mail", "enable", "shop.test"}, 2);
  ASSERT_TRUE(again.result) << again.Error();
  // The hint to publish the records is missing now that the zone is served here.
  EXPECT_EQ(again.logs, (std::vector<std::string>{"local delivery enabled for shop.test"}));
  // The reconcile runs although the delivery value was already local.
  EXPECT_EQ(g_seen.runs, 2);
  EXPECT_EQ(zoned, 1);

  // Disabled: the key stays; a zone failure is a warning only.
  std::vector<std::string> warnings;
  // The function is called directly with a context of the test's own, which collects the warnings
  // one by one.
  opreg::Ctx ctx{.Warn = [&](const std::string& w) { warnings.push_back(w); }};
  auto off = setMailDelivery(ctx, "shop.test", false);
  // The zone error turns into a warning while the call still succeeds, and the reconcile has
  // already seen "remote".
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_EQ(off->Delivery, "remote");
  EXPECT_EQ(warnings, (std::vector<std::string>{"[kelvra] warning: DNS records not updated: zone unreachable"}));
  EXPECT_EQ(g_seen.mail, "remote");
  EXPECT_EQ(zoned, 2);
  Ran off2 = runOp({"mail", "disable", "shop.test"}, 2);
  EXPECT_EQ(off2.logs, (std::vector<std::string>{"local delivery disabled for shop.test — mail now follows its MX",
                                                 "mailboxes and aliases are kept; re-enable to restore delivery"}));
  std::string calls = tools.Calls();
  // The first and last match being the same means the name was logged at most once. The key file
  // read next shows that the one call did happen, and that enabling again did not replace the key.
  EXPECT_EQ(calls.find("rspamadm"), calls.rfind("rspamadm")) << "one key: " << calls;
  EXPECT_EQ(testing::ReadFile(dkimDir("shop.test") + "/kelvra.key"), "key\n");

  // A key that cannot be made: nothing saved, no reconcile.
  tools.Add("rspamadm", "exit 3");
  domain("new.test", "remote");
  Ran failed = runOp({"mail", "enable", "new.test"}, 2);
  EXPECT_FALSE(failed.result);
  EXPECT_EQ(state::LoadDomain("new.test")->Mail, "remote");
  // Still the four runs from before: the failed key stopped the enable ahead of both the save and
  // the reconcile.
  EXPECT_EQ(g_seen.runs, 4);
  applyMailZoneRecords = savedZone;
  lifecycle::SetStep(lifecycle::Step::Mail, nullptr);
}

}  // namespace
}  // namespace kelvra::mail
