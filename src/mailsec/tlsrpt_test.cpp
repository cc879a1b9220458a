/*
 * Checks the TLS report parser and the summary on literal JSON documents, without files or a
 * clock: each parse is given the same fixed received time. One rich sample document serves both
 * the parsing test and the summary test, so a change to it moves the expected numbers of both. The
 * other tests are tables of small documents, one for the fallbacks and one for the refusals.
 */
#include "mailsec/tlsrpt.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace kelvra::mailsec {
namespace {

// This is 2023-11-14, earlier than the dates in the sample, so a date that fell back to it can be
// told from one that was read.
const base::Time kTLSReportNow = base::Time::Unix(1700000000);

// Holds many irregular cases at once: a member name in capitals, an end time with an offset, an
// empty policy type, a null count, a failure count of 0 and a failure without a type. "mx-host" is
// an object on purpose: the parser never reads that member, so its type cannot refuse the report.
const char* kReport = R"({
  "Organization-Name": "Google Inc.", "date-range": {"start-datetime": "2024-01-01T00:00:00Z",
  "end-datetime": "2024-01-01T23:59:59+01:00"}, "contact-info": "smtp-tls@google.com", "report-id": "r1",
  "policies": [
    {"policy": {"policy-type": "", "policy-string": ["version: STSv1"], "policy-domain": "example.com", "mx-host": {"a": 1}},
     "summary": {"total-successful-session-count": 10, "total-failure-session-count": 2},
     "failure-details": [{"result-type": "Certificate-Expired", "receiving-mx-hostname": "MX1.example.com", "failed-session-count": 2}]},
    {"policy": {"policy-type": "STS"}, "summary": {"total-successful-session-count": 5, "total-failure-session-count": null},
     "failure-details": [{"result-type": "certificate-expired", "receiving-mx-hostname": "mx1.example.com", "failed-session-count": 0},
                         {"receiving-mx-hostname": "mx2.example.com", "failed-session-count": 4}]}
  ]})";

TEST(ParseTLSReport, ReadsAReport) {
  auto r = ParseTLSReport("Example.com", kReport, kTLSReportNow);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Key, "google inc.|r1");
  EXPECT_EQ(r->Org, "Google Inc.");
  EXPECT_EQ(r->Domain, "example.com");
  EXPECT_EQ(r->PolicyType, "sts");
  EXPECT_EQ(r->Success, 15);
  // The null total adds nothing to the first policy's 2. This figure comes from the summaries
  // alone and need not match the sum of the failure details, which is 7 here.
  EXPECT_EQ(r->Failure, 2);
  // 23:59:59 at +01:00 is an hour earlier in UTC.
  EXPECT_EQ(r->End.RFC3339(), "2024-01-01T22:59:59Z");
  // The expired entries differ only in case, so they merge: 2, plus 1 for the listed count of 0,
  // gives 3. The entry without a type becomes "unknown", and its 4 sessions put it first.
  EXPECT_EQ(base::ToJSON(r->Failures),
            R"([{"result_type":"unknown","sessions":4,"mx_host":"mx2.example.com"},)"
            R"({"result_type":"certificate-expired","sessions":3,"mx_host":"mx1.example.com"}])");
}

// The first document has an id but no policies, the second a policy but no id; either is enough.
// In the second, the blank organization gives way to the contact, and the id is built from the
// dates with their spaces kept. Neither date is a full date-time with an offset, so both times
// fall back to the received time.
TEST(ParseTLSReport, Fallbacks) {
  struct Case {
    std::string doc, key, org;
    bool dated;
  } cases[] = {
      {R"({"report-id":"x"})", "unknown|x", "unknown", false},
      {R"({"organization-name":"  ","contact-info":"Ops@X.org","policies":[{}],)"
       R"("date-range":{"start-datetime":" 2024-01-01 ","end-datetime":"2024-01-02T00:00:00"}})",
       "ops@x.org| 2024-01-01 -2024-01-02T00:00:00", "Ops@X.org", false},
  };
  for (auto& c : cases) {
    auto r = ParseTLSReport("example.com", c.doc, kTLSReportNow);
    ASSERT_TRUE(r) << c.doc << ": " << r.error().Message();
    EXPECT_EQ(r->Key, c.key);
    EXPECT_EQ(r->Org, c.org);
    EXPECT_EQ(r->Begin.Unix(), kTLSReportNow.Unix());
    EXPECT_EQ(r->End.Unix(), kTLSReportNow.Unix());
    EXPECT_EQ(base::ToJSON(*r).find("failures"), std::string::npos);
    EXPECT_EQ(base::ToJSON(*r).find("policy_type"), std::string::npos);
  }
}

// Covers a document that is no object, broken JSON, a report with neither id nor policies, and
// wrong types at several depths, one of them in "policy-string", whose value is otherwise unused.
TEST(ParseTLSReport, Refusals) {
  struct Case {
    std::string doc, want;
  } cases[] = {
      {"[1]", "not a TLS-RPT report: "},
      {"{", "not a TLS-RPT report: "},
      {R"({"organization-name":"x"})", "not a TLS-RPT report: no report id and no policies"},
      {R"({"report-id":"x","policies":[{"policy":{"policy-string":"one"}}]})", "not a TLS-RPT report: "},
      {R"({"report-id":"x","policies":[{"summary":{"total-successful-session-count":"3"}}]})",
       "not a TLS-RPT report: "},
      {R"({"report-id":5})", "not a TLS-RPT report: "},
  };
  for (auto& c : cases) {
    auto r = ParseTLSReport("example.com", c.doc, kTLSReportNow);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want) << c.doc;
    // The bare prefix is 22 characters long, so only a row that spells out a whole message gets
    // past 24 and is compared in full. The other rows leave the wording after the prefix open.
    if (c.want.size() > 24) {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(SummariseTLS, MergesHosts) {
  // An empty summary still writes its lists as [] and its times as the zero time.
  EXPECT_EQ(base::ToJSON(SummariseTLS("X.com", {})),
            R"({"domain":"x.com","reports":0,"success":0,"failure":0,"failures":[],"reporters":[],)"
            R"("first":"0001-01-01T00:00:00Z","last":"0001-01-01T00:00:00Z"})");
  auto a = ParseTLSReport("example.com", kReport, kTLSReportNow);
  auto b = ParseTLSReport("example.com",
                          R"({"organization-name":"B","report-id":"2","policies":[{"failure-details":)"
                          R"([{"result-type":"unknown","failed-session-count":10}]}]})",
                          kTLSReportNow);
  ASSERT_TRUE(a && b);
  auto s = SummariseTLS("example.com", {*a, *b});
  // The 4 sessions at mx2.example.com and the 10 without a host share the type "unknown" and add
  // up to 14, with no host in the result.
  EXPECT_EQ(base::ToJSON(s.Failures),
            R"([{"result_type":"unknown","sessions":14},{"result_type":"certificate-expired","sessions":3}])");
  EXPECT_EQ(s.Reporters, (std::vector<std::string>{"B", "Google Inc."}));
  EXPECT_EQ(s.First.RFC3339(), kTLSReportNow.RFC3339());  // the undated report took the received time
  // The latest end comes from the sample, while the earliest begin came from the other report.
  EXPECT_EQ(s.Last.RFC3339(), "2024-01-01T22:59:59Z");
}

}  // namespace
}  // namespace kelvra::mailsec
