// Orders with the fallback CA and the ARI reference, and the renewal
// planner, against real pebbles in the daemon test bed. Pebble has no
// renewal information, so a proxy of ours stands in front of it
// ("testbed ari-proxy", ariproxy_testbed.cpp) and answers it from files the
// tests write; the second pebble (external account binding required) stands
// in for the fallback CA.
#include <gtest/gtest.h>

#include <string>

#include "acme/ari.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "ca/openssl.hpp"
#include "ssl/pebble_testing.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

constexpr const char* kProxy = kARIProxy;
constexpr const char* kControl = kARIControl;

// The tests share one bed, so what one test leaves there is still there for the next unless SetUp
// clears it. They drive the daemon's testbed commands from outside, read the result from JSON on
// stdout and the operator's messages from stderr, and steer the proxy through files under
// kControl.
class OrderBed : public ::testing::Test {
 protected:
  // Both servers serve the whole suite. Port 15001 is where the first test fetches the second
  // pebble's root certificate.
  static void SetUpTestSuite() {
    EnsureARIProxy();
    StartPebble("kelvra-pebble-eab", "pebble-eab.json", 15001);
  }
  // Runs before each test. Assertions on absolute counts, such as one new order or zero
  // references, hold only because the proxy starts from a clean state here. setNode also undoes
  // any node.yaml an earlier test changed.
  void SetUp() override {
    ResetARIProxy();
    bed().Sh("rm -rf /etc/kelvra/ssl/account/internal");
    setNode();
  }
  Bed& bed() { return Bed::Shared(); }
  // The extra text lands directly below the directory line, so its lines need two spaces of
  // indentation to stay inside the acme block and a newline at the end.
  void setNode(const std::string& extra = "") {
    bed().WriteFile("/etc/kelvra/node.yaml", std::string("hostname: bed.example\nroles:\n  - web\nwebserver: nginx\n"
                                                         "ipv4: 127.0.0.1\ndefault_php: \"84\"\n"
                                                         "acme_email: \"ops@bed.test\"\ntest_fleet: true\n"
                                                         "acme:\n  directory: ") +
                                                 kProxy + "\n" + extra);
  }
  struct Run {
    BedResult r;
    base::Node out;
  };
  // Output that is not JSON leaves out as an empty map instead of failing here, which is why the
  // tests check the status first and print the raw output with it.
  Run testbed(const std::string& op, std::vector<std::string> args) {
    std::vector<std::string> argv{"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "testbed", op, "--json"};
    argv.insert(argv.end(), args.begin(), args.end());
    Run run{bed().Exec(argv), base::Node::Map()};
    if (auto doc = base::ParseJSON(run.r.out)) run.out = *doc;
    return run;
  }
  // Points the fallback at the second pebble. A test that needs another fallback calls testbed
  // directly, as the one with both CAs failing does.
  Run obtain(std::vector<std::string> args) {
    args.insert(args.end(), {"--fallback-dir", "https://localhost:14001/dir", "--credentials-url",
                             "https://localhost:8444/eab"});
    return testbed("ssl-obtain", args);
  }
  // A counter file that does not exist makes cat fail, and the echo then supplies 0, so an event
  // that has not happened reads as zero. std::stoi ignores the trailing newline.
  int counter(const std::string& name) {
    std::string t = bed().Sh(std::string("cat ") + kControl + "/" + name + " 2>/dev/null || echo 0").out;
    return std::stoi(t);
  }
  // The renewal information the proxy answers for a certificate.
  void window(const std::string& pem, const std::string& start, const std::string& end, const std::string& url = "") {
    // A failed ASSERT in this helper returns from the helper only; the calling test carries on.
    auto cert = ca::Certificate::FromPEM(pem);
    ASSERT_TRUE(cert);
    auto id = acme::ARICertID(*cert);
    ASSERT_TRUE(id) << id.error().Message();
    // The body is joined by hand without escaping, so the arguments must need none. With an empty
    // url the explanationURL member is left out altogether.
    std::string body = "{\"suggestedWindow\":{\"start\":\"" + start + "\",\"end\":\"" + end + "\"}" +
                       (url.empty() ? "" : ",\"explanationURL\":\"" + url + "\"") + "}";
    bed().WriteFile(std::string(kControl) + "/ari/" + *id, body);
  }
  // The file sits beside the window file of the same identifier, so the error status applies to
  // this one certificate and the others are still answered.
  void failStatus(const std::string& pem, int status) {
    auto id = acme::ARICertID(*ca::Certificate::FromPEM(pem));
    bed().WriteFile(std::string(kControl) + "/ari/" + *id + ".status", std::to_string(status));
  }
  // A certificate issued through the proxy, written to path.
  std::string issue(const std::string& name, const std::string& path) {
    // No --on-disk is passed, so this order names no certificate to replace. The checks are EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    Run run = obtain({"--names", name});
    EXPECT_EQ(run.r.status, 0) << run.r.out << run.r.err;
    std::string cert = MemberText(run.out, "certificate");
    EXPECT_FALSE(cert.empty()) << run.r.out << run.r.err;
    bed().WriteFile(path, cert);
    return cert;
  }
  // A certificate made with openssl, valid for 90 days from now, with an
  // authority key identifier, written to path.
  std::string made(const std::string& name, const std::string& path) {
    // The signer is the bed's separate other.pem, so neither pebble issued the result. The
    // authority key identifier has to be requested in the extension file: without one
    // acme::ARICertID fails, and window and failStatus could not name their files. Only the final
    // cat writes the certificate to stdout, which becomes the return value.
    std::string script = "set -e\ncd /etc/kelvra-test\n"
                         "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /tmp/m.key -out /tmp/m.csr "
                         "-subj /CN=" + name + " 2>/dev/null\n"
                         "printf 'subjectAltName=DNS:" + name + "\\nauthorityKeyIdentifier=keyid\\n' > /tmp/m.ext\n"
                         "openssl x509 -req -in /tmp/m.csr -CA other.pem -CAkey other.key -CAcreateserial -days 90 "
                         "-out " + path + " -extfile /tmp/m.ext 2>/dev/null\ncat " + path + "\n";
    BedResult r = bed().Sh(script);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // RFC 3339 in UTC with whole seconds, the form taken both by the window files and by --now.
  // Since made() issues for 90 days from now, Day(30) as the current time leaves 60 days and
  // Day(70) leaves 20.
  static std::string Day(int offsetDays) {
    return base::Time::Now().UTC().Add(base::Duration(offsetDays * 24 * base::Duration::Hour)).Format(
        "2006-01-02T15:04:05Z07:00");
  }
};

TEST_F(OrderBed, RateLimitedPrimaryGoesToTheFallbackOnce) {
  bed().WriteFile(std::string(kControl) + "/order-fail", "ratelimited");
  Run run = obtain({"--names", "f.bed.test"});
  ASSERT_EQ(run.r.status, 0) << run.r.out << run.r.err;
  EXPECT_EQ(MemberText(run.out, "profile"), "zerossl") << run.r.out;
  EXPECT_EQ(MemberText(run.out, "error"), "") << run.r.out;
  EXPECT_TRUE(MemberText(run.out, "certificate").starts_with("-----BEGIN CERTIFICATE-----")) << run.r.out;
  EXPECT_NE(run.r.err.find(
                "[kelvra] Let's Encrypt could not issue for f.bed.test (acme: error: 429 :: "
                "urn:ietf:params:acme:error:rateLimited :: too many certificates for this name).\n"
                "         This is a rate limit or an outage rather than a problem with the names,\n"
                "         so the same order goes to ZeroSSL.\n"),
            std::string::npos)
      << run.r.err;
  EXPECT_NE(run.r.err.find("[kelvra] ZeroSSL issued the certificate for f.bed.test while Let's Encrypt was unavailable"),
            std::string::npos)
      << run.r.err;
  // The fallback order goes straight to port 14001 and not through the proxy, so this counts the
  // primary's orders alone: one means that the rate-limited order was not repeated there.
  EXPECT_EQ(counter("neworders"), 1);
  // The fallback's issuer is the second pebble's.
  std::string root = bed().Sh("curl -sf https://localhost:15001/roots/0").out;
  bed().WriteFile("/tmp/fb-root.pem", root);
  bed().WriteFile("/tmp/fb-chain.pem", MemberText(run.out, "certificate"));
  // openssl verify checks the first certificate of the file, the leaf, and takes the intermediates
  // from the same file through -untrusted. Success against the second pebble's root proves who
  // issued it, which the profile name alone would not.
  BedResult v = bed().Sh("openssl verify -CAfile /tmp/fb-root.pem -untrusted /tmp/fb-chain.pem /tmp/fb-chain.pem");
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

TEST_F(OrderBed, BothFailingGiveTheCombinedErrorThatUnwrapsToThePrimary) {
  bed().WriteFile(std::string(kControl) + "/order-fail", "503");
  // Nothing is expected to listen on port 1, so the fallback fails at its first connection and
  // both causes end up in one error.
  Run run = testbed("ssl-obtain", {"--names", "g.bed.test", "--fallback-dir", "https://localhost:1/dir"});
  // The command exits with 0 although no certificate was issued; the order's failure is reported
  // in the JSON.
  ASSERT_EQ(run.r.status, 0) << run.r.out << run.r.err;
  // The profile is that of the CA tried last, while the problem type below still comes from the
  // primary.
  EXPECT_EQ(MemberText(run.out, "profile"), "zerossl");
  std::string err = MemberText(run.out, "error");
  EXPECT_TRUE(err.starts_with("Let's Encrypt: acme: error: 503 :: urn:ietf:params:acme:error:serverInternal :: "
                              "down for maintenance; ZeroSSL could not stand in either: "))
      << err;
  EXPECT_EQ(MemberText(run.out, "problem_type"), "urn:ietf:params:acme:error:serverInternal") << run.r.out;
}

TEST_F(OrderBed, NeverToTheFallback) {
  // A failed challenge says something against the name.
  ASSERT_EQ(bed().Sh("curl -sf -d '{\"host\":\"nochall.bed.test\",\"addresses\":[\"127.0.0.9\"]}' "
                     "http://127.0.0.1:8055/add-a").status, 0);
  Run run = obtain({"--names", "nochall.bed.test"});
  ASSERT_EQ(run.r.status, 0) << run.r.out << run.r.err;
  EXPECT_EQ(MemberText(run.out, "profile"), "letsencrypt");
  EXPECT_EQ(MemberText(run.out, "error_type"), "*core.caFailure") << run.r.out;
  EXPECT_TRUE(MemberText(run.out, "error").starts_with("Let's Encrypt: ")) << run.r.out;
  // These words open the message that announces the fallback, so their absence shows that none was
  // attempted.
  EXPECT_EQ(run.r.err.find("could not issue for"), std::string::npos) << run.r.err;

  // The internal test CA never falls back, rate-limited or not.
  bed().WriteFile(std::string(kControl) + "/order-fail", "ratelimited");
  // The internal directory is the same proxy, so this order meets the very refusal that sends a
  // public order to the fallback in the first test. Only the profile differs.
  setNode(std::string("  profile: internal\n  internal_directory: ") + kProxy + "\n");
  run = obtain({"--names", "h.bed.test"});
  ASSERT_EQ(run.r.status, 0) << run.r.out << run.r.err;
  EXPECT_EQ(MemberText(run.out, "profile"), "internal");
  EXPECT_EQ(MemberText(run.out, "problem_type"), "urn:ietf:params:acme:error:rateLimited") << run.r.out;
  EXPECT_EQ(run.r.err.find("could not issue for"), std::string::npos) << run.r.err;
}

TEST_F(OrderBed, RenewalCarriesTheReferenceAndRetriesWithoutIt) {
  std::string cert = issue("r.bed.test", "/tmp/r.pem");
  // The proxy must know the certificate for the order to name it. The window opens only in ten
  // days, and the reference is expected all the same: it does not depend on the certificate being
  // due.
  window(cert, Day(10), Day(12));

  // Both refusals lead to the same second order; they differ in the message alone, because only
  // the first says that the certificate was already replaced.
  struct Case {
    std::string refuse;
    std::string line;
  } cases[] = {
      {"alreadyReplaced", "[kelvra] Let's Encrypt already counts that certificate as replaced; re-ordering without the "
                          "ARI reference\n"},
      {"malformed", "[kelvra] Let's Encrypt refused the order over the certificate it names (acme: error: 409 :: "
                    "urn:ietf:params:acme:error:malformed :: the named certificate is refused); re-ordering without "
                    "the ARI reference\n"},
  };
  for (const Case& c : cases) {
    int before = counter("neworders"), withRef = counter("replaces");
    bed().WriteFile(std::string(kControl) + "/refuse-replaces", c.refuse);
    Run run = obtain({"--names", "r.bed.test", "--on-disk", "/tmp/r.pem"});
    ASSERT_EQ(run.r.status, 0) << run.r.out << run.r.err;
    EXPECT_EQ(MemberText(run.out, "error"), "") << run.r.out;
    // The refused order and its repeat both count, but only the refused one carries the reference.
    // In the first round issue() has placed one order already, so neworders goes from 1 to 3 and
    // replaces from 0 to 1.
    EXPECT_EQ(counter("neworders"), before + 2) << c.refuse << ": exactly one more order";
    EXPECT_EQ(counter("replaces"), withRef + 1) << c.refuse << ": the second one without the reference";
    auto id = acme::ARICertID(*ca::Certificate::FromPEM(cert));
    EXPECT_NE(run.r.err.find("[kelvra] this order replaces the certificate on disk (ARI " + *id + ")\n"),
              std::string::npos)
        << run.r.err;
    EXPECT_NE(run.r.err.find(c.line), std::string::npos) << run.r.err;
  }

  // Accepted: one order, with the reference.
  int before = counter("neworders"), withRef = counter("replaces");
  // The refusal written in the last round is not removed here, so this step relies on the proxy
  // spending a refusal on the order it hits.
  Run run = obtain({"--names", "r.bed.test", "--on-disk", "/tmp/r.pem"});
  ASSERT_EQ(MemberText(run.out, "error"), "") << run.r.out << run.r.err;
  EXPECT_EQ(counter("neworders"), before + 1);
  EXPECT_EQ(counter("replaces"), withRef + 1);
}

TEST_F(OrderBed, CertificateOfAnotherCAGoesWithoutReference) {
  // Another CA signed this certificate and no window file exists for it, so the primary has
  // nothing to answer about it.
  made("o.bed.test", "/tmp/o.pem");
  Run run = obtain({"--names", "o.bed.test", "--on-disk", "/tmp/o.pem"});
  ASSERT_EQ(MemberText(run.out, "error"), "") << run.r.out << run.r.err;
  EXPECT_NE(run.r.err.find("[kelvra] Let's Encrypt does not recognise the current certificate as one of its own; "
                           "ordering without an ARI reference\n"),
            std::string::npos)
      << run.r.err;
  EXPECT_EQ(counter("replaces"), 0);
  EXPECT_EQ(run.r.err.find("this order replaces"), std::string::npos) << run.r.err;

  // A CA without renewal information: silently no reference.
  bed().WriteFile(std::string(kControl) + "/no-ari", "");
  // The certificate is the same as before, so the missing message can come only from the CA
  // offering no renewal information. The counter is still 0 after both orders.
  run = obtain({"--names", "o.bed.test", "--on-disk", "/tmp/o.pem"});
  ASSERT_EQ(MemberText(run.out, "error"), "") << run.r.out << run.r.err;
  EXPECT_EQ(run.r.err.find("does not recognise"), std::string::npos) << run.r.err;
  EXPECT_EQ(counter("replaces"), 0);
}

TEST_F(OrderBed, PlannerDecides) {
  std::string a = made("pa.bed.test", "/tmp/pa.pem");
  std::string b = made("pb.bed.test", "/tmp/pb.pem");
  std::string c = made("pc.bed.test", "/tmp/pc.pem");
  std::string in30 = Day(30);  // 60 days left of 90
  // Both windows are chosen so that the random draw cannot matter: this one closed in 2020, and
  // the next opens 30 days after the moment passed as --now.
  window(a, "2020-01-01T00:00:00Z", "2020-01-02T00:00:00Z", "https://ca.example/why");
  window(b, Day(60), Day(61));  // a month after "now"
  failStatus(c, 500);           // this certificate's question fails; the client stays
  std::string url512 = "https://ca.example/" + std::string(512 - 19, 'x');
  std::string url513 = url512 + "y";

  // The failing certificate stands between the two that get an answer, which shows that one failed
  // question does not stop the planner from asking about the next. The dash stands for no
  // certificate on disk. Decisions come back in the order of this list.
  Run run = testbed("ssl-decide", {"--certs", "/tmp/pa.pem,/tmp/pc.pem,/tmp/pb.pem,-", "--now", in30});
  ASSERT_EQ(run.r.status, 0) << run.r.out << run.r.err;
  const base::Node* list = run.out.Find("decisions");
  ASSERT_TRUE(list && list->items.size() == 4) << run.r.out;
  const base::Node& da = list->items[0];
  EXPECT_EQ(MemberText(da, "due"), "true");
  EXPECT_EQ(MemberText(da, "reason"), "the CA's renewal window has opened (ARI)");
  EXPECT_EQ(MemberText(*da.Find("note"), "source"), "ari");
  EXPECT_EQ(MemberText(*da.Find("note"), "window_start"), "2020-01-01T00:00:00Z");
  EXPECT_EQ(MemberText(*da.Find("note"), "window_end"), "2020-01-02T00:00:00Z");
  EXPECT_EQ(MemberText(*da.Find("note"), "explanation_url"), "https://ca.example/why");
  const base::Node& dc = list->items[1];
  EXPECT_EQ(MemberText(dc, "due"), "false");
  EXPECT_TRUE(MemberText(*dc.Find("note"), "reason").starts_with("the 30-day schedule decides here, and "))
      << run.r.out;
  const base::Node& db = list->items[2];
  EXPECT_EQ(MemberText(db, "due"), "false");
  // The returned reason is empty when nothing is due; the note explains the decision in both
  // cases.
  EXPECT_EQ(MemberText(db, "reason"), "");
  EXPECT_EQ(MemberText(*db.Find("note"), "reason"), "the CA's renewal window has not opened yet (ARI)");
  EXPECT_EQ(MemberText(*db.Find("note"), "source"), "ari");
  EXPECT_EQ(MemberText(list->items[3], "reason"), "there is no certificate on disk");
  EXPECT_EQ(MemberText(run.out, "planner"), "ari");
  size_t first = run.r.err.find("[kelvra] Let's Encrypt advertises renewal information; the CA decides the moment (ARI)\n");
  EXPECT_NE(first, std::string::npos) << run.r.err;
  // In the message the searched words begin at offset 23, so a search from offset 30 cannot find
  // the first announcement again.
  EXPECT_EQ(run.r.err.find("advertises renewal", first + 30), std::string::npos) << "announced once: " << run.r.err;

  // 20 days left: due by the schedule, and the CA is not asked at all.
  run = testbed("ssl-decide", {"--certs", "/tmp/pb.pem", "--now", Day(70)});
  ASSERT_EQ(run.r.status, 0) << run.r.out << run.r.err;
  const base::Node& d20 = run.out.Find("decisions")->items[0];
  EXPECT_EQ(MemberText(d20, "due"), "true");
  // The window of this certificate, days 60 to 61, has passed by day 70 as well. That the reason
  // is the expiry date shows that the schedule is consulted before the CA.
  EXPECT_TRUE(MemberText(d20, "reason").starts_with("it expires on ")) << run.r.out;
  // An empty source means that the planner did not even try to build a client.
  EXPECT_EQ(MemberText(run.out, "planner"), "");

  // Explanation URLs: 512 bytes are kept, 513 are not.
  window(a, "2020-01-01T00:00:00Z", "2020-01-02T00:00:00Z", url512);
  window(b, "2020-01-01T00:00:00Z", "2020-01-02T00:00:00Z", url513);
  run = testbed("ssl-decide", {"--certs", "/tmp/pa.pem,/tmp/pb.pem", "--now", in30});
  ASSERT_EQ(run.r.status, 0) << run.r.out << run.r.err;
  // Both certificates have the same past window, so the length of the URL is the only difference
  // between the two notes.
  EXPECT_EQ(MemberText(*run.out.Find("decisions")->items[0].Find("note"), "explanation_url"), url512);
  EXPECT_EQ(MemberText(*run.out.Find("decisions")->items[1].Find("note"), "explanation_url"), "");
}

TEST_F(OrderBed, CAWithoutRenewalInformationIsAnnouncedOnce) {
  std::string a = made("na.bed.test", "/tmp/na.pem");
  made("nb.bed.test", "/tmp/nb.pem");
  made("nc.bed.test", "/tmp/nc.pem");
  window(a, "2020-01-01T00:00:00Z", "2020-01-02T00:00:00Z");  // never asked
  bed().WriteFile(std::string(kControl) + "/no-ari", "");
  Run run = testbed("ssl-decide", {"--certs", "/tmp/na.pem,/tmp/nb.pem,/tmp/nc.pem", "--now", Day(30)});
  ASSERT_EQ(run.r.status, 0) << run.r.out << run.r.err;
  // Each certificate has 60 days left, well outside its 30-day schedule, so all three reach the
  // question to the CA and could each have caused a message.
  for (const base::Node& d : run.out.Find("decisions")->items) {
    EXPECT_EQ(MemberText(d, "due"), "false");
    EXPECT_TRUE(MemberText(*d.Find("note"), "reason").starts_with("the 30-day schedule decides here, and "))
        << run.r.out;
    EXPECT_EQ(MemberText(*d.Find("note"), "source"), "schedule");
  }
  std::string line = "[kelvra] Let's Encrypt does not advertise renewal information; using the 30-day schedule\n";
  size_t first = run.r.err.find(line);
  EXPECT_NE(first, std::string::npos) << run.r.err;
  EXPECT_EQ(run.r.err.find(line, first + 1), std::string::npos) << run.r.err;
  EXPECT_EQ(MemberText(run.out, "planner"), "schedule");

  // The CA unreachable: certificates far from expiry are not due, none on disk is.
  std::string yaml = bed().ReadFile("/etc/kelvra/node.yaml");
  size_t at = yaml.find(kProxy);
  // Only the directory changes; the rest of the node file stays as setNode wrote it.
  yaml.replace(at, std::string(kProxy).size(), "https://localhost:1/dir");
  bed().WriteFile("/etc/kelvra/node.yaml", yaml);
  run = testbed("ssl-decide", {"--certs", "/tmp/na.pem,-", "--now", Day(30)});
  ASSERT_EQ(run.r.status, 0) << run.r.out << run.r.err;
  EXPECT_EQ(MemberText(run.out.Find("decisions")->items[0], "due"), "false");
  // A missing certificate is due whether or not the CA can be reached.
  EXPECT_EQ(MemberText(run.out.Find("decisions")->items[1], "due"), "true");
  EXPECT_NE(run.r.err.find("[kelvra] renewal information is unavailable ("), std::string::npos) << run.r.err;
}

}  // namespace
}  // namespace kelvra::testing
