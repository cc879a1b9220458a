// Our ACME client against a real pebble in the daemon test bed: HTTP-01 over
// a real nginx serving the webroot, accounts on disk, the older registration
// form, a restarted CA, external account binding, refused nonces, a failed
// authorization and a fake CA sending a path as its token. The orders run
// through the test-bed operation "testbed ssl-order" (order_testbed.cpp).
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "ssl/pebble_testing.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

constexpr const char* kAccount = "/etc/kelvra/ssl/account/internal";

// A member of the order's JSON answer.
std::string Member(const std::string& json, const std::string& key) {
  auto doc = base::ParseJSON(json);
  if (!doc) return "";
  const base::Node* n = doc->Find(key);
  return n ? n->text : "";
}

class ACMEBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsurePebbleBed(); }
  Bed& bed() { return Bed::Shared(); }
  void setNode(const std::string& dir = "https://localhost:14000/dir", const std::string& email = "ops@bed.test") {
    bed().WriteFile("/etc/kelvra/node.yaml", "hostname: bed.example\nroles:\n  - web\nwebserver: nginx\n"
                                             "ipv4: 127.0.0.1\ndefault_php: \"84\"\nacme_email: \"" + email + "\"\n"
                                             "test_fleet: true\nacme:\n  profile: internal\n  internal_directory: " +
                                                 dir + "\n");
  }
  BedResult order(std::vector<std::string> args) {
    std::vector<std::string> argv{"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "testbed", "ssl-order",
                                  "--json"};
    argv.insert(argv.end(), args.begin(), args.end());
    return bed().Exec(argv);
  }
  std::string stamp(const std::string& path) { return bed().Sh("stat -c '%i %y' " + path + " 2>/dev/null").out; }
  // Writes the order's certificate and chain, and verifies them against
  // pebble's root and intermediate with openssl.
  void verify(const BedResult& r, int mgmt = 15000) {
    bed().WriteFile("/tmp/leaf.pem", Member(r.out, "cert"));
    bed().WriteFile("/tmp/chain.pem", Member(r.out, "chain"));
    std::string script = "set -e\ncd /tmp\ncurl -sf https://localhost:" + std::to_string(mgmt) +
                         "/roots/0 > root.pem\nopenssl verify -CAfile root.pem -untrusted chain.pem leaf.pem\n";
    BedResult v = bed().Sh(script);
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("leaf.pem: OK"), std::string::npos) << v.out << v.err;
  }
};

TEST_F(ACMEBed, FirstOrderMakesTheAccountTheSecondReusesIt) {
  bed().Sh("rm -rf /etc/kelvra/ssl/account");
  setNode();
  BedResult r = order({"--names", "a.bed.test,www.a.bed.test"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("acme: registering an account"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("acme:"), std::string::npos) << "progress belongs on standard error: " << r.out;
  verify(r);
  EXPECT_EQ(bed().Sh(std::string("stat -c %a ") + kAccount + " " + kAccount + "/key.pem").out, "700\n600\n");
  EXPECT_EQ(bed().Sh(std::string("head -1 ") + kAccount + "/key.pem").out, "-----BEGIN EC PRIVATE KEY-----\n");
  EXPECT_NE(bed().Sh(std::string("openssl ec -in ") + kAccount + "/key.pem -noout -text 2>/dev/null").out.find(
                "prime256v1"),
            std::string::npos);
  std::string reg = bed().ReadFile(std::string(kAccount) + "/registration.json");
  EXPECT_NE(reg.find("\"accountURL\":\"https://localhost:14000/my-account/"), std::string::npos) << reg;
  EXPECT_TRUE(reg.starts_with("{\"status\":\"valid\",\"contact\":[\"mailto:ops@bed.test\"]")) << reg;
  EXPECT_EQ(bed().Sh("ls -A /var/lib/kelvra/acme/.well-known/acme-challenge").out, "");  // tokens removed
  EXPECT_TRUE(Member(r.out, "key").starts_with("-----BEGIN PRIVATE KEY-----\n")) << r.out;

  std::string keyBefore = stamp(std::string(kAccount) + "/key.pem");
  std::string regBefore = stamp(std::string(kAccount) + "/registration.json");
  r = order({"--names", "b.bed.test"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("registering"), std::string::npos) << r.err;
  EXPECT_EQ(stamp(std::string(kAccount) + "/key.pem"), keyBefore);
  EXPECT_EQ(stamp(std::string(kAccount) + "/registration.json"), regBefore);
  verify(r);
}

TEST_F(ACMEBed, OlderFormIsConvertedOnceAndAnEmptyURIRegistersAgain) {
  setNode();
  ASSERT_EQ(order({}).status, 0);
  std::string reg = bed().ReadFile(std::string(kAccount) + "/registration.json");
  std::string url = Member(reg, "accountURL");
  ASSERT_FALSE(url.empty()) << reg;
  bed().WriteFile(std::string(kAccount) + "/registration.json",
                  "{\"body\":{\"status\":\"valid\",\"contact\":[\"mailto:ops@bed.test\"]},\"uri\":\"" + url + "\"}");
  BedResult r = order({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("registration.json was converted to the account format of the current ACME client; the "
                       "account itself is unchanged"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("registering"), std::string::npos) << r.err;
  EXPECT_EQ(bed().ReadFile(std::string(kAccount) + "/registration.json"),
            "{\"status\":\"valid\",\"contact\":[\"mailto:ops@bed.test\"],\"accountURL\":\"" + url + "\"}");
  r = order({});
  EXPECT_EQ(r.err.find("converted"), std::string::npos) << r.err;

  bed().WriteFile(std::string(kAccount) + "/registration.json", "{\"body\":{},\"uri\":\"\"}");
  r = order({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("acme: registering an account"), std::string::npos) << r.err;
  EXPECT_NE(bed().ReadFile(std::string(kAccount) + "/registration.json").find("\"accountURL\":"), std::string::npos);
  EXPECT_EQ(bed().Sh(std::string("ls -A ") + kAccount).out, "key.pem\nregistration.json\n");  // no temporaries left
}

TEST_F(ACMEBed, RestartedTestCARegistersAgain) {
  setNode();
  ASSERT_EQ(order({}).status, 0);
  StartPebble();
  BedResult r = order({"--names", "c.bed.test"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("the internal test CA does not know this node's ACME account any more (it was restarted); "
                       "registering again"),
            std::string::npos)
      << r.err;
  verify(r);
}

TEST_F(ACMEBed, CAShowAndSet) {
  setNode();
  ASSERT_EQ(order({}).status, 0);
  BedResult r = bed().Exec({bed().Kelvctl(), "ssl", "ca", "show"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("primary       Kelvra internal test CA\n              https://localhost:14000/dir\n"
                                "              account registered\nfallback      off\n"))
      << r.out;
  std::string before = bed().ReadFile("/etc/kelvra/node.yaml");
  r = bed().Exec({bed().Kelvctl(), "ssl", "ca", "set", "--directory", "ftp://x.test/dir"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("an ACME directory is a URL, and \"ftp://x.test/dir\" is not one"), std::string::npos) << r.err;
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/node.yaml"), before);
  r = bed().Exec({bed().Kelvctl(), "ssl", "ca", "set", "--profile", "letsencrypt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("primary       Let's Encrypt\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("fallback      ZeroSSL (rate limits and outages only)"), std::string::npos) << r.out;
}

TEST_F(ACMEBed, KindNoneTouchesNoWebroot) {
  setNode();
  bed().Sh("mv /var/lib/kelvra/acme /var/lib/kelvra/acme.away");
  BedResult r = order({"--kind", "none"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(bed().Sh("test -e /var/lib/kelvra/acme").status, 0);
  r = order({"--names", "d.bed.test"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("webroot path does not exist"), std::string::npos) << r.err;
  EXPECT_NE(bed().Sh("test -e /var/lib/kelvra/acme").status, 0);
  bed().Sh("mv /var/lib/kelvra/acme.away /var/lib/kelvra/acme");
}

TEST_F(ACMEBed, DNS01NeedsADNSPrimary) {
  setNode();
  bed().WriteFile("/etc/kelvra/dns.yaml", "mode: secondary\n");
  BedResult r = order({"--kind", "dns01", "--names", "g.bed.test"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("DNS-01 needs this node to be a dns primary"), std::string::npos) << r.err;
  bed().Sh("rm -f /etc/kelvra/dns.yaml");
}

TEST_F(ACMEBed, ExternalAccountBinding) {
  StartPebble("kelvra-pebble-eab", "pebble-eab.json", 15001);
  bed().Sh("rm -rf /etc/kelvra/ssl/account/zerossl");
  setNode("https://localhost:14000/dir", "");
  BedResult r = order({"--fallback-dir", "https://localhost:14001/dir"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("ZeroSSL derives this node's account from its ACME address, and this node has none."),
            std::string::npos)
      << r.err;
  EXPECT_NE(bed().Sh("test -e /etc/kelvra/ssl/account/zerossl").status, 0) << "nothing written before the check";

  setNode();
  r = order({"--fallback-dir", "https://localhost:14001/dir", "--credentials-url", "https://localhost:8444/eab",
             "--names", "e.bed.test"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find(kEABMacKey), std::string::npos);
  EXPECT_EQ(r.out.find(kEABMacKey), std::string::npos);
  EXPECT_NE(bed().ReadFile("/etc/kelvra/ssl/account/zerossl/registration.json").find("\"externalAccountBinding\":{"),
            std::string::npos);
  verify(r, 15001);
  // Without a binding pebble refuses the account, as the CA's own problem.
  bed().Sh("rm -rf /etc/kelvra/ssl/account/zerossl/registration.json");
  r = order({"--fallback-dir", "https://localhost:14001/dir"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("ACME registration at ZeroSSL: "), std::string::npos) << r.err;
}

TEST_F(ACMEBed, FailedAuthorizationIsTheCAsProblem) {
  setNode();
  // Nothing answers HTTP-01 for this name.
  ASSERT_EQ(bed().Sh("curl -sf -d '{\"host\":\"bad.bed.test\",\"addresses\":[\"127.0.0.9\"]}' "
                     "http://127.0.0.1:8055/add-a").status, 0);
  BedResult r = order({"--names", "bad.bed.test"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("acme: error: 400 :: urn:ietf:params:acme:error:connection :: "), std::string::npos) << r.err;
}

TEST_F(ACMEBed, TokenThatIsAPathIsRefused) {
  bed().Sh("rm -rf /etc/kelvra/ssl/account/internal");
  setNode("https://localhost:8445/dir");
  BedResult r = order({"--names", "x.bed.test"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("refusing the challenge token \"../x\""), std::string::npos) << r.err;
  EXPECT_NE(bed().Sh("test -e /var/lib/kelvra/acme/.well-known/x || test -e /var/lib/kelvra/x").status, 0);
  bed().Sh("rm -rf /etc/kelvra/ssl/account/internal");
}

// Pebble refuses a share of good nonces at random; the client sends a refused
// request again with the fresh nonce, up to ten times. At 30 % an order's
// twenty-odd requests still meet several refusals, while ten more in a row
// (0.3^11 a request) never happen; at 50 % they did about once in a hundred
// orders, a failure of the test rather than of the client.
TEST_F(ACMEBed, RefusedNoncesStillOrder) {
  StartPebble("kelvra-pebble", "pebble.json", 15000, "PEBBLE_WFE_NONCEREJECT=30");
  bed().Sh("rm -rf /etc/kelvra/ssl/account/internal");
  setNode();
  BedResult r = order({"--names", "f.bed.test"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  verify(r);
  StartPebble();
}

}  // namespace
}  // namespace kelvra::testing
