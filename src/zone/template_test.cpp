/*
 * Checks the generated zone contents and the merge functions by comparing whole lists, so that
 * order counts as well as content. shape turns each set into one line, and the Template fixture
 * supplies a node, a site and an SPF stub that the tests then vary. The serial clock and the SPF
 * source are process-wide, so whoever sets them also clears them again. The expected rows show how
 * conditions in the domain state add or remove records.
 */
#include "zone/template.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::zone {
namespace {

// TTLs and disabled flags do not appear in the line, so tests that care about them check them
// separately. A deletion shows its change type and no brackets, as in "shop.test. MX DELETE".
std::vector<std::string> shape(const std::vector<dns::RRSet>& sets) {
  std::vector<std::string> out;
  for (const dns::RRSet& s : sets) {
    std::string line = s.Name + " " + s.Type;
    if (!s.ChangeType.empty()) line += " " + s.ChangeType;
    for (const dns::Record& r : s.Records) line += " [" + r.Content + "]";
    out.push_back(line);
  }
  return out;
}

// Beyond the escaping, the table pins that surrounding spaces vanish, that an existing final dot
// is not doubled and that an empty contact stays empty.
TEST(SOAContact, Cases) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"hostmaster.node1.example.net", "hostmaster.node1.example.net."},
      {" hostmaster.example.net. ", "hostmaster.example.net."},
      {"john.q.public@example.com", "john\\.q\\.public.example.com."},
      {"admin@example.com", "admin.example.com."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(soaContact(c.in), c.want) << c.in;
}

TEST(InitialSerial, UTCDateAndOne) {
  // 23:30 at two hours behind UTC is 01:30 on April 1 in UTC, so both the day and the month differ
  // from the local date.
  serialClock() = [] { return *base::ParseRFC3339("2026-03-31T23:30:00-02:00"); };
  EXPECT_EQ(initialSerial(), 2026040101u);
  // An empty function brings back the real clock for later tests.
  serialClock() = nullptr;
}

// The node starts with an IPv4 address only and the site with none, so each test adds the
// addresses it needs.
class Template : public ::testing::Test {
 protected:
  void SetUp() override {
    node.Hostname = "node1.example.net";
    node.IPv4 = "198.51.100.7";
    st.SOAContact = "hostmaster@example.net";
    site.Name = "shop.test";
    site.Account = "u1";
    // The stub puts the domain's own IPv4 into the text, which proves that the source was called
    // with the right domain and that the built-in fallback was not used.
    spfSource() = [](const state::NodeState&, const account::AccountTable&, const state::Domain& d) {
      return "v=spf1 a mx ip4:" + d.IPv4 + " -all";
    };
  }
  void TearDown() override { spfSource() = nullptr; }

  kelvra::testing::ScopedRoot root;
  state::NodeState node;
  state::DNSState st;
  state::Domain site;
  account::AccountTable accounts;
};

TEST_F(Template, SiteWithoutMailInOrderAndTTLDefault) {
  site.IPv4 = "203.0.113.5";
  site.IPv6 = "2001:db8::5";
  // One nameserver has a final dot and the other has not, yet both must come out with exactly one.
  // The site's Mail field is unset, so no mail rows follow the addresses.
  auto sets = zoneTemplate(node, accounts, st, site, {"ns1.example.net", "ns2.example.net."}, 2026010101);
  EXPECT_EQ(shape(sets), (std::vector<std::string>{
                             "shop.test. SOA [ns1.example.net. hostmaster.example.net. 2026010101 10800 3600 604800 3600]",
                             "shop.test. NS [ns1.example.net.] [ns2.example.net.]",
                             "shop.test. A [203.0.113.5]",
                             "shop.test. AAAA [2001:db8::5]",
                             "www.shop.test. A [203.0.113.5]",
                             "www.shop.test. AAAA [2001:db8::5]",
                         }));
  for (const dns::RRSet& s : sets) EXPECT_EQ(s.TTL, 3600) << s.Name;
  st.TTL = 300;
  // No nameservers: the SOA names the node, no NS; the address is the node's.
  site.IPv4.clear();
  site.IPv6.clear();
  // With its own addresses cleared the site falls back to the node's 198.51.100.7. The node has no
  // IPv6, so the AAAA rows disappear altogether.
  sets = zoneTemplate(node, accounts, st, site, {}, 7);
  EXPECT_EQ(shape(sets), (std::vector<std::string>{
                             "shop.test. SOA [node1.example.net. hostmaster.example.net. 7 10800 3600 604800 3600]",
                             "shop.test. A [198.51.100.7]",
                             "www.shop.test. A [198.51.100.7]",
                         }));
  // The explicit 300 replaces the default of 3600 seen in the first half.
  EXPECT_EQ(sets[0].TTL, 300);
}

TEST_F(Template, MailRowsFollowTheirConditions) {
  site.Mail = "local";
  site.DNS = "local";
  site.IPv4 = "203.0.113.5";
  site.MailSec.MTASTSID = "20260101";
  std::string dkim = paths::At("/etc/kelvra/dkim/shop.test/kelvra.txt");
  // The key text is split over two quoted pieces inside parentheses; the expected row shows them
  // joined into one string.
  kelvra::testing::WriteFile(dkim, "kelvra._domainkey IN TXT ( \"v=DKIM1; k=rsa; \" \"p=MIIB\" )\n");
  // This is the baseline for the cases below. No gateway is set, so the MX names the node itself
  // at 10. MTASTS, MailHost and Reports are left unset, which counts as on, and the mail host gets
  // the node's address while mta-sts gets the site's.
  const std::vector<std::string> full = {
      "shop.test. MX [10 node1.example.net.]",
      "shop.test. TXT [\"v=spf1 a mx ip4:203.0.113.5 -all\"]",
      "_dmarc.shop.test. TXT [\"v=DMARC1; p=none; rua=mailto:dmarc-reports@shop.test; fo=1\"]",
      "mail.shop.test. A [198.51.100.7]",
      "kelvra._domainkey.shop.test. TXT [\"v=DKIM1; k=rsa; p=MIIB\"]",
      "_smtp._tls.shop.test. TXT [\"v=TLSRPTv1; rua=mailto:tls-reports@shop.test\"]",
      "_mta-sts.shop.test. TXT [\"v=STSv1; id=20260101\"]",
      "mta-sts.shop.test. A [203.0.113.5]",
  };
  EXPECT_EQ(shape(mailRRsets(node, accounts, st, site)), full);

  // Derives an expected list by dropping the rows of the named owners and keeping the order. The
  // added space makes the whole owner name match, not just its beginning.
  auto without = [&](std::vector<std::string> names) {
    std::vector<std::string> out;
    for (const std::string& l : full) {
      bool drop = false;
      for (const std::string& n : names) drop = drop || l.starts_with(n + " ");
      if (!drop) out.push_back(l);
    }
    return out;
  };
  // Each case changes one thing. The odd value "sometimes" behaves like "enforce", because only
  // "off" switches the MTA-STS rows off.
  struct Case {
    const char* name;
    std::function<void(state::Domain&, state::NodeState&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"mail elsewhere", [](state::Domain& d, state::NodeState&) { d.Mail = ""; }, {}},
      {"mail host off", [](state::Domain& d, state::NodeState&) { d.MailSec.MailHost = "off"; },
       without({"mail.shop.test."})},
      {"MTA-STS off", [](state::Domain& d, state::NodeState&) { d.MailSec.MTASTS = "off"; },
       without({"_mta-sts.shop.test.", "mta-sts.shop.test."})},
      {"MTA-STS enforce", [](state::Domain& d, state::NodeState&) { d.MailSec.MTASTS = "enforce"; }, full},
      {"MTA-STS odd value", [](state::Domain& d, state::NodeState&) { d.MailSec.MTASTS = "sometimes"; }, full},
      {"no MTA-STS id", [](state::Domain& d, state::NodeState&) { d.MailSec.MTASTSID.clear(); },
       without({"_mta-sts.shop.test.", "mta-sts.shop.test."})},
      {"DNS not local", [](state::Domain& d, state::NodeState&) { d.DNS = ""; },
       without({"_mta-sts.shop.test.", "mta-sts.shop.test."})},
      {"DKIM missing", [&](state::Domain&, state::NodeState&) { ::unlink(dkim.c_str()); },
       without({"kelvra._domainkey.shop.test."})},
  };
  // Domain and node are copied for each case, so changes do not carry over. The DKIM file is not
  // copied: the case that unlinks it has to stay last, or the later ones would lose their key row.
  for (const Case& c : cases) {
    state::Domain d = site;
    state::NodeState n = node;
    c.change(d, n);
    EXPECT_EQ(shape(mailRRsets(n, accounts, st, d)), c.want) << c.name;
  }
  // Puts back the key file removed by the last case, this time as a bare quoted string without the
  // owner and type in front.
  kelvra::testing::WriteFile(dkim, "\"v=DKIM1; p=X\"");

  // Reports off: DMARC without rua, no TLS reporting. IPv6 on the node.
  site.MailSec.Reports = "off";
  node.IPv6 = "2001:db8::7";
  // The rows now run MX, SPF, DMARC, mail A, mail AAAA, which is why the new IPv6 row is expected
  // at index 4.
  auto sets = shape(mailRRsets(node, accounts, st, site));
  EXPECT_EQ(sets[2], "_dmarc.shop.test. TXT [\"v=DMARC1; p=none\"]");
  EXPECT_EQ(sets[4], "mail.shop.test. AAAA [2001:db8::7]");
  for (const std::string& l : sets) EXPECT_FALSE(l.starts_with("_smtp._tls.")) << l;

  // Gateway hosts with priority 0 are written at 10.
  node.Mail.Gateway = {.Host = "mx1.gw.example", .Priority = 0};
  EXPECT_EQ(shape(mailRRsets(node, accounts, st, site))[0], "shop.test. MX [10 mx1.gw.example.]");
}

// The list depends on the domain name alone: Mail is unset here, and all ten deletions still
// appear.
TEST(MailNames, DeletesInOrder) {
  state::Domain d{.Name = "shop.test"};
  EXPECT_EQ(shape(mailRRsetNames(d)), (std::vector<std::string>{
                                          "shop.test. MX DELETE", "_dmarc.shop.test. TXT DELETE",
                                          "mail.shop.test. CNAME DELETE", "mail.shop.test. A DELETE",
                                          "mail.shop.test. AAAA DELETE", "kelvra._domainkey.shop.test. TXT DELETE",
                                          "_smtp._tls.shop.test. TXT DELETE", "_mta-sts.shop.test. TXT DELETE",
                                          "mta-sts.shop.test. A DELETE", "mta-sts.shop.test. AAAA DELETE"}));
}

TEST(MailHostDeletes, Cases) {
  // The stored name is in upper case and must still be found. The expected deletion carries the
  // name built from the domain, in lower case.
  dns::Zone withCNAME{.RRsets = {{.Name = "MAIL.shop.test.", .Type = "CNAME"}}};
  dns::Zone withA{.RRsets = {{.Name = "mail.shop.test.", .Type = "A"}, {.Name = "mail.shop.test.", .Type = "AAAA"}}};
  state::Domain on{.Name = "shop.test", .Mail = "local"};
  // Three states are compared: mail host on, mail host switched off, and mail not delivered here.
  // The addresses survive only in the first, while the CNAME is removed in the first and the last,
  // the two it is tried with.
  state::Domain hostOff = on;
  hostOff.MailSec.MailHost = "off";
  state::Domain away{.Name = "shop.test"};
  EXPECT_EQ(shape(mailHostDeletes(withCNAME, on)), (std::vector<std::string>{"mail.shop.test. CNAME DELETE"}));
  EXPECT_TRUE(mailHostDeletes(withA, on).empty());
  EXPECT_EQ(shape(mailHostDeletes(withA, hostOff)),
            (std::vector<std::string>{"mail.shop.test. A DELETE", "mail.shop.test. AAAA DELETE"}));
  EXPECT_EQ(shape(mailHostDeletes(withCNAME, away)), (std::vector<std::string>{"mail.shop.test. CNAME DELETE"}));
}

TEST(SPFAndApexTXT, Merge) {
  struct {
    const char* in;
    bool spf;
  } cases[] = {{"\"v=spf1 a -all\"", true}, {"\"V=SPF1 mx -all\"", true}, {"v=spf1", true},
               {"\"spf1 a\"", false},       {"\"google-site-verification=x\"", false}};
  for (const auto& c : cases) EXPECT_EQ(isSPF(c.in), c.spf) << c.in;

  // The set holds two SPF records around a disabled token. Both SPF records must give way to the
  // single new one, and the token must keep its disabled flag.
  dns::RRSet apex{.Records = {{"\"v=spf1 old -all\"", false}, {"\"token=abc\"", true}, {"\"v=spf1 other\"", false}}};
  auto merged = mergeAPEXTXT(&apex, "\"v=spf1 new -all\"");
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].Content, "\"v=spf1 new -all\"");
  EXPECT_EQ(merged[1].Content, "\"token=abc\"");
  EXPECT_TRUE(merged[1].Disabled);
  // Without an existing set the result is the SPF record alone.
  EXPECT_EQ(mergeAPEXTXT(nullptr, "s").size(), 1u);

  EXPECT_TRUE(isMTASTSSet({.Name = "_MTA-STS.shop.test."}));
  EXPECT_TRUE(isMTASTSSet({.Name = "mta-sts.shop.test."}));
  EXPECT_FALSE(isMTASTSSet({.Name = "shop.test."}));
}

TEST(MergeRRsets, ImportOverTemplate) {
  auto rr = [](std::string name, std::string type, std::string content) {
    return dns::RRSet{.Name = name, .Type = type, .TTL = 3600, .Records = {{content, false}}};
  };
  std::vector<dns::RRSet> tmpl = {rr("shop.test.", "SOA", "tmpl-soa"),  rr("shop.test.", "NS", "tmpl-ns"),
                                  rr("shop.test.", "A", "tmpl-a"),      rr("www.shop.test.", "A", "tmpl-www-a"),
                                  rr("www.shop.test.", "AAAA", "tmpl-www-aaaa"), rr("shop.test.", "MX", "tmpl-mx"),
                                  rr("webmail.shop.test.", "CNAME", "tmpl-cname")};
  // The imported names vary in case and final dot on purpose, so a match works only through the
  // normalized key. The repeated ftp set tests that the later one wins.
  std::vector<dns::RRSet> imported = {rr("shop.test", "SOA", "imp-soa"),       rr("SHOP.test.", "NS", "imp-ns"),
                                      rr("shop.test.", "MX", "imp-mx"),        rr("WWW.shop.test", "CNAME", "imp-cname"),
                                      rr("webmail.shop.test", "A", "imp-a"),   rr("ftp.shop.test.", "A", "imp-ftp"),
                                      rr("ftp.shop.test.", "A", "imp-ftp2")};
  // The imported CNAME at www removes both template address sets there, and the imported A at
  // webmail removes the template's CNAME. The MX is replaced in its old position, and new names
  // follow in import order with the spelling they were imported with.
  EXPECT_EQ(shape(mergeRRsets(tmpl, imported)), (std::vector<std::string>{
                                                    "shop.test. SOA [tmpl-soa]",
                                                    "shop.test. NS [tmpl-ns]",
                                                    "shop.test. A [tmpl-a]",
                                                    "shop.test. MX [imp-mx]",
                                                    "WWW.shop.test CNAME [imp-cname]",
                                                    "webmail.shop.test A [imp-a]",
                                                    "ftp.shop.test. A [imp-ftp2]",
                                                }));
  // A template without nameservers takes the imported apex NS.
  std::vector<dns::RRSet> bare = {rr("shop.test.", "SOA", "tmpl-soa")};
  // Here no template NS exists to be protected, so the imported one is appended after the SOA.
  EXPECT_EQ(shape(mergeRRsets(bare, {rr("shop.test.", "NS", "imp-ns")})),
            (std::vector<std::string>{"shop.test. SOA [tmpl-soa]", "shop.test. NS [imp-ns]"}));
}

}  // namespace
}  // namespace kelvra::zone
