/*
 * Feeds ParseAggregate documents built in memory and checks either the parsed report or the start
 * of the error text, then folds parsed reports with Summarise. Two helpers assemble the XML from
 * raw fragments, so a test spells out only the part it is about. Expected values pin the
 * fallbacks, the normalising of text and the order of rows, which makes the tests a record of what
 * the parser accepts.
 */
#include "mailsec/aggregate.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace kelvra::mailsec {
namespace {

// Passed as the received time. Reports without a usable begin take it for their dates, so it has
// to be a constant for the expected values to be exact.
const base::Time kNow = base::Time::Unix(1700000000);

// Arguments go in as raw XML without escaping, so callers pass well-formed fragments. By default
// policy_published is present but empty.
std::string Feedback(std::string meta, std::string records, std::string policy = "") {
  return "<?xml version=\"1.0\"?>\n<feedback><report_metadata>" + meta + "</report_metadata><policy_published>" +
         policy + "</policy_published>" + records + "</feedback>";
}

// The evaluated dkim and spf are arguments, while auth_results is the same every time. A row can
// therefore have DKIM "fail" next to DKIMResult "pass", and Aligned() looks at the first kind
// only. The second dkim entry has no selector or result, which shows which of the two entries the
// parser picks.
std::string Record(std::string ip, std::string count, std::string dkim = "fail", std::string spf = "fail",
                   std::string disp = "none") {
  return "<record><row><source_ip>" + ip + "</source_ip><count>" + count +
         "</count><policy_evaluated><disposition>" + disp + "</disposition><dkim>" + dkim + "</dkim><spf>" + spf +
         "</spf></policy_evaluated></row><identifiers><header_from>Example.COM</header_from></identifiers>"
         "<auth_results><dkim><domain>Example.com</domain><selector>Sel1</selector><result>PASS</result></dkim>"
         "<dkim><domain>other.org</domain></dkim><spf><domain>example.com</domain><result>fail</result></spf>"
         "</auth_results></record>";
}

TEST(ParseAggregate, ReadsAFullReport) {
  // The outer elements carry a namespace prefix and those from Record carry none, so elements have
  // to be matched by local name. The policy has no sp, which leaves the empty slot in
  // "reject||r|r|100" below.
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"windows-1252\"?><f:feedback xmlns:f=\"urn:x\"><f:report_metadata>"
      "<f:org_name>Google.com</f:org_name><f:email> noreply@google.com </f:email><f:report_id>ID&amp;1</f:report_id>"
      "<f:date_range><f:begin> 1699920000 </f:begin><f:end>1700006399</f:end></f:date_range></f:report_metadata>"
      "<f:policy_published><f:domain>Example.COM</f:domain><f:p>Reject</f:p><f:adkim>r</f:adkim><f:aspf>r</f:aspf>"
      "<f:pct>100</f:pct></f:policy_published>" +
      Record("192.0.2.1", "2") + Record(" FD00:0:0:0:0:0:0:1 ", "5", "pass", "fail", "") + "</f:feedback>";
  auto r = ParseAggregate("Example.COM", doc, kNow);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Key, "google.com|ID&1");
  EXPECT_EQ(r->Org, "Google.com");
  EXPECT_EQ(r->Email, "noreply@google.com");
  EXPECT_EQ(r->Domain, "example.com");
  EXPECT_EQ(r->Begin.Unix(), 1699920000);
  EXPECT_EQ(r->End.Unix(), 1700006399);
  EXPECT_EQ(policyKey(r->Policy), "reject||r|r|100");
  ASSERT_TRUE(r->Rows);
  ASSERT_EQ(r->Rows->size(), 2u);
  // Rows come back with the highest count first: the address with 5 messages is second in the
  // document but first here.
  auto& top = (*r->Rows)[0];
  EXPECT_EQ(top.SourceIP, "fd00::1");
  EXPECT_EQ(top.Count, 5);
  // The record's disposition element is empty, and the parser fills in "none".
  EXPECT_EQ(top.Disposition, "none");
  EXPECT_EQ(top.DKIMDomain, "example.com");
  EXPECT_EQ(top.DKIMSelector, "Sel1");
  EXPECT_EQ(top.DKIMResult, "pass");
  EXPECT_EQ(top.SPFResult, "fail");
  EXPECT_EQ(top.HeaderFrom, "example.com");
  // 2 + 5 messages, of which only the 5 from the row with an evaluated dkim pass count as passed.
  EXPECT_EQ(r->Messages, 7);
  EXPECT_EQ(r->Passed, 5);
  EXPECT_EQ(base::ToJSON(r->Policy), R"({"domain":"example.com","p":"reject","adkim":"r","aspf":"r","pct":100})");
}

TEST(ParseAggregate, ReporterIdAndDates) {
  // The reporter is the organisation name, else the email, else "unknown", and a blank name counts
  // as missing. Without a report id the key uses the begin and end numbers as read, a missing one
  // being 0, so begin 100 alone gives "x|100-0". The dates themselves fall back separately: a
  // begin of 0 becomes kNow, and a missing end becomes the begin.
  struct Case {
    std::string meta, key, org;
    int64_t begin, end;
  } cases[] = {
      {"<report_id>r1</report_id>", "unknown|r1", "unknown", kNow.Unix(), kNow.Unix()},
      {"<org_name> </org_name><email>Dmarc@Yahoo.com</email><report_id>r2</report_id>", "dmarc@yahoo.com|r2",
       "Dmarc@Yahoo.com", kNow.Unix(), kNow.Unix()},
      {"<org_name>X</org_name><date_range><begin>0</begin></date_range>", "x|0-0", "X", kNow.Unix(), kNow.Unix()},
      {"<org_name>X</org_name><date_range><begin>100</begin></date_range>", "x|100-0", "X", 100, 100},
  };
  for (auto& c : cases) {
    auto r = ParseAggregate("example.com", Feedback(c.meta, ""), kNow);
    ASSERT_TRUE(r) << c.meta << ": " << r.error().Message();
    EXPECT_EQ(r->Key, c.key) << c.meta;
    EXPECT_EQ(r->Org, c.org) << c.meta;
    EXPECT_EQ(r->Begin.Unix(), c.begin) << c.meta;
    EXPECT_EQ(r->End.Unix(), c.end) << c.meta;
    // No records leaves the optional unset, which is written as null and not as an empty list.
    EXPECT_FALSE(r->Rows) << c.meta;
    EXPECT_NE(base::ToJSON(*r).find(R"("rows":null)"), std::string::npos);
  }
}

TEST(ParseAggregate, Refusals) {
  // An email alone does not identify a report; the cases above show that a name or an id alone
  // does. A date that is not a number refuses the whole document. Entity references other than
  // XML's predefined ones are refused whether or not a DOCTYPE declares them.
  struct Case {
    std::string doc, want;
  } cases[] = {
      {"not xml", "not a DMARC aggregate report: "},
      {"<report/>", "not a DMARC aggregate report: expected element <feedback> but have <report>"},
      {Feedback("<email>a@b</email>", ""), "not a DMARC aggregate report: no report metadata"},
      {Feedback("<org_name>X</org_name><date_range><begin>yesterday</begin></date_range>", ""),
       "not a DMARC aggregate report: strconv.ParseInt: parsing \"yesterday\": invalid syntax"},
      {"<!DOCTYPE feedback [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>"
       "<feedback><report_metadata><org_name>&xxe;</org_name></report_metadata></feedback>",
       "not a DMARC aggregate report: entity reference not allowed"},
      {"<feedback><report_metadata><org_name>&nbsp;</org_name></report_metadata></feedback>",
       "not a DMARC aggregate report: entity reference not allowed"},
  };
  for (auto& c : cases) {
    auto r = ParseAggregate("example.com", c.doc, kNow);
    ASSERT_FALSE(r) << c.doc;
    // Compares only as many bytes as want holds, so the detail after the prefix is left open for
    // the "not xml" case.
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want) << c.doc;
  }
  // A DOCTYPE alone is skipped; character references are expanded.
  auto ok = ParseAggregate("example.com",
                           "<!DOCTYPE feedback><feedback><report_metadata><org_name>A&#x42;&#67;</org_name>"
                           "</report_metadata></feedback>",
                           kNow);
  ASSERT_TRUE(ok) << ok.error().Message();
  // Hexadecimal 42 is B and decimal 67 is C.
  EXPECT_EQ(ok->Org, "ABC");
}

TEST(ParseAggregate, RowsCountsAndAddresses) {
  // Counts of 0, -3 and "many" are each read as 1, so a bad count, unlike a bad date, does not
  // refuse the report. The mapped address is reduced to its IPv4 form, and text that is no address
  // is kept, cut to 64 bytes.
  std::string recs = Record("::ffff:192.0.2.1", "0") + Record("a", "-3") + Record("b", "many", "fail", "pass") +
                     Record(std::string(100, 'h'), "1", "pass");
  auto r = ParseAggregate("example.com", Feedback("<org_name>X</org_name>", recs), kNow);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Rows->size(), 4u);
  std::vector<std::string> ips;
  for (auto& row : *r->Rows) {
    EXPECT_EQ(row.Count, 1);
    ips.push_back(row.SourceIP);
  }
  EXPECT_EQ(ips, (std::vector<std::string>{"192.0.2.1", "a", "b", std::string(64, 'h')}));  // ties keep order
  // "b" passes by SPF and the long name by DKIM.
  EXPECT_EQ(r->Passed, 2);
}

TEST(ParseAggregate, CapsRecords) {
  std::string recs;
  // One record more than kMaxAggregateRecords. With 2 messages each, the total of 20000 shows that
  // the record over the cap is left out of the sums as well as the rows.
  for (int i = 0; i < 10001; ++i) recs += "<record><row><source_ip>192.0.2.1</source_ip><count>2</count></row></record>";
  auto r = ParseAggregate("example.com", Feedback("<org_name>X</org_name>", recs), kNow);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Truncated);
  EXPECT_EQ(r->Rows->size(), 10000u);
  EXPECT_EQ(r->Messages, 20000);
}

TEST(Summarise, FoldsReports) {
  // With no reports the lists are still written as [] and the unset times as year 1, so readers of
  // the JSON find every field.
  auto empty = Summarise("Example.com", {}, 25);
  EXPECT_EQ(base::ToJSON(empty),
            R"({"domain":"example.com","reports":0,"messages":0,"passed":0,"sources":[],"buckets":[],)"
            R"("policies":[],"reporters":[],"first":"0001-01-01T00:00:00Z","last":"0001-01-01T00:00:00Z"})");

  std::vector<AggregateReport> reps;
  for (int i = 0; i < 2; ++i) {
    std::string recs;
    // s / 2 + 1 gives neighbours the same count: 1 for 0 and 1, up to 15 for 28 and 29. These ties
    // test the ordering by text. Even addresses are quarantined and odd ones rejected.
    for (int s = 0; s < 30; ++s) recs += Record("192.0.2." + std::to_string(s), std::to_string(s / 2 + 1), "fail", "pass", s % 2 ? "reject" : "quarantine");
    std::string meta = "<org_name>Org" + std::to_string(i) + "</org_name><report_id>" + std::to_string(i) +
                       "</report_id><date_range><begin>" + std::to_string(86400 * (i + 1)) + "</begin><end>" +
                       std::to_string(86400 * (i + 2)) + "</end></date_range>";
    auto r = ParseAggregate("example.com", Feedback(meta, recs, "<domain>d" + std::to_string(i) + "</domain><p>none</p>"), kNow);
    ASSERT_TRUE(r);
    reps.push_back(*r);
  }
  auto s = Summarise("example.com", reps, 25);
  EXPECT_EQ(s.Reports, 2);
  // Of 30 sources, 6 to 29 fill 24 places, and the tied pair 4 and 5 competes for the last one.
  ASSERT_EQ(s.Sources.size(), 25u);
  EXPECT_EQ(s.Sources[0].SourceIP, "192.0.2.28");  // 15 messages each for 28 and 29: lower text first
  EXPECT_EQ(s.Sources[0].Messages, 30);
  EXPECT_EQ(s.Sources[0].Reporters, (std::vector<std::string>{"Org0", "Org1"}));
  EXPECT_EQ(s.Sources[0].Quarantined, 30);
  EXPECT_EQ(s.Sources[0].SPFPassed, 30);
  EXPECT_EQ(s.Sources[0].DKIMPassed, 0);
  EXPECT_EQ(s.Sources[24].SourceIP, "192.0.2.4");  // tied with .5, kept by the lower text
  ASSERT_EQ(s.Buckets.size(), 2u);
  EXPECT_EQ(s.Buckets[0].Day, "1970-01-02");
  // The policies differ only in their domain, which policyKey leaves out, so they fold into one
  // entry that shows the later report's domain.
  ASSERT_EQ(s.Policies.size(), 1u);
  EXPECT_EQ(s.Policies[0].Domain, "d1");
  EXPECT_EQ(s.First.Unix(), 86400);
  EXPECT_EQ(s.Last.Unix(), 86400 * 3);
  EXPECT_EQ(s.Messages, s.Passed);
}

}  // namespace
}  // namespace kelvra::mailsec
