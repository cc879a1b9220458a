#include "ca/ca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "base/fmt.hpp"
#include "ca/files.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::ca {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int64_t kDay = 86400;

// Runs a shell command line and returns its output (stdout and stderr).
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class CATest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.path() + "/ca/sub";
    auto ca = CA::Init(dir, "Kelvra Root");
    ASSERT_TRUE(ca) << ca.error().Message();
    authority = std::move(*ca);
  }
  // A request for cn with its own key.
  CertRequest request(const std::string& cn, const std::string& ou, std::vector<std::string> dns,
                      std::vector<std::string> ips) {
    auto key = PrivateKey::GenerateP256();
    auto req = requestFor(*key, cn, ou, dns, ips);
    EXPECT_TRUE(req) << req.error().Message();
    return *req;
  }
  std::string save(const std::string& name, const std::string& pem) {
    std::string path = tmp.path() + "/" + name;
    testing::WriteFile(path, pem);
    return path;
  }
  testing::TempDir tmp;
  std::string dir;
  std::unique_ptr<CA> authority;
};

TEST_F(CATest, InitCreatesRootWithModesAndReopens) {
  EXPECT_EQ(mode_of(tmp.path() + "/ca"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir + "/ca.crt"), 0644u);
  EXPECT_EQ(mode_of(dir + "/ca.key"), 0600u);
  // Nothing but the two files: no temporary left behind.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 2);

  const Certificate& root = authority->Cert();
  int64_t now = base::Time::Now().Unix();
  EXPECT_NEAR(root.NotBefore(), now - 3600, 5);
  EXPECT_NEAR(root.NotAfter(), now + 3650 * kDay, 5);
  std::string out = run("openssl x509 -noout -subject -ext basicConstraints,keyUsage,extendedKeyUsage,subjectAltName -in " + dir + "/ca.crt");
  EXPECT_THAT(out, HasSubstr("O = Kelvra, CN = Kelvra Root"));
  EXPECT_THAT(out, HasSubstr("CA:TRUE, pathlen:0"));
  EXPECT_THAT(out, HasSubstr("Digital Signature, Certificate Sign, CRL Sign"));
  EXPECT_THAT(out, Not(HasSubstr("Extended Key Usage")));
  EXPECT_THAT(out, Not(HasSubstr("Alternative Name")));

  std::string fp = authority->Fingerprint();
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp, HexLower(SHA256(root.DER())));
  EXPECT_EQ(authority->Pin(), fp.substr(0, 16));

  // Init again: the existing root, its common name ignored, nothing written.
  auto again = CA::Init(dir, "Other Name");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Fingerprint(), fp);
  EXPECT_EQ((*again)->CertPEM(), testing::ReadFile(dir + "/ca.crt"));
  auto other = CA::Init(tmp.path() + "/other", "Kelvra Root");
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->Fingerprint(), fp);
}

TEST_F(CATest, OpenErrors) {
  auto missing = CA::Open(tmp.path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no CA in " + tmp.path() + "/none: open " + tmp.path() +
                                           "/none/ca.crt: no such file or directory (run: kelvctl ca init --cn \"Kelvra Root\")");
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));

  std::string bad = tmp.path() + "/bad";
  testing::WriteFile(bad + "/ca.crt", "just text\n");
  testing::WriteFile(bad + "/ca.key", testing::ReadFile(dir + "/ca.key"));
  auto r = CA::Open(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), bad + "/ca.crt is not PEM");
  testing::WriteFile(bad + "/ca.crt", testing::ReadFile(dir + "/ca.crt"));
  testing::WriteFile(bad + "/ca.key", "no key here\n");
  r = CA::Open(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), bad + "/ca.key is not PEM");
}

TEST_F(CATest, OrphanedKeyGetsNewRoot) {
  // A crash between the key and the certificate leaves only ca.key: the
  // directory initialises again instead of being stuck.
  std::string d = tmp.path() + "/orphan";
  ASSERT_TRUE(MakeDirs(d, 0700));
  testing::WriteFile(d + "/ca.key", testing::ReadFile(dir + "/ca.key"));
  auto r = CA::Init(d, "Kelvra Root");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE((*r)->Cert().MatchesKey(*PrivateKey::FromPEM(testing::ReadFile(d + "/ca.key"))));
}

// Every kind of leaf verifies against the root and carries its template.
TEST_F(CATest, EveryKindOfLeafVerifiesAndCarriesItsTemplate) {
  struct Kind {
    std::string name, pem, subject, ku, eku, san;
    int64_t lifetime_days;
  };
  std::vector<Kind> kinds;

  auto node_req = request("node1.example.com", "node", {"node1.example.com"}, {"10.0.0.5", "2001:db8::5"});
  auto node = authority->sign(node_req, base::Duration(90 * kDay * base::Duration::Second),
                              {ExtKeyUsage::ServerAuth, ExtKeyUsage::ClientAuth}, "node",
                              NameBounds{{"10.0.0.5", "2001:DB8:0::5"}});
  ASSERT_TRUE(node) << node.error().Message();
  kinds.push_back({"node", EncodePEM("CERTIFICATE", *node), "O = Kelvra, OU = node, CN = node1.example.com",
                   "Digital Signature, Key Encipherment", "TLS Web Server Authentication, TLS Web Client Authentication",
                   "DNS:node1.example.com, IP Address:10.0.0.5, IP Address:2001:DB8:0:0:0:0:0:5", 90});

  for (const char* ou : {"admin", "metrics"}) {
    auto client = authority->IssueClient(std::string("panel-") + ou, ou);
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_THAT(client->second, HasSubstr("-----BEGIN EC PRIVATE KEY-----"));
    kinds.push_back({ou, client->first, std::string("O = Kelvra, OU = ") + ou + ", CN = panel-" + ou,
                     "Digital Signature, Key Encipherment", "TLS Web Client Authentication",
                     std::string("DNS:panel-") + ou, 30});
  }

  auto server = authority->ServerPair("ca.example.com", {"192.0.2.7"});
  ASSERT_TRUE(server) << server.error().Message();
  kinds.push_back({"server", server->leaf.PEM(), "O = Kelvra, OU = ca, CN = ca.example.com",
                   "Digital Signature, Key Encipherment", "TLS Web Server Authentication",
                   "DNS:ca.example.com, IP Address:192.0.2.7", 90});

  int64_t now = base::Time::Now().Unix();
  for (auto& k : kinds) {
    SCOPED_TRACE(k.name);
    std::string path = save(k.name + ".crt", k.pem);
    EXPECT_EQ(run("openssl verify -CAfile " + dir + "/ca.crt " + path), path + ": OK\n");
    std::string out = run("openssl x509 -noout -subject -ext basicConstraints,keyUsage,extendedKeyUsage,subjectAltName -in " + path);
    EXPECT_THAT(out, HasSubstr("subject=" + k.subject + "\n"));
    EXPECT_THAT(out, HasSubstr("X509v3 Key Usage: critical\n    " + k.ku + "\n"));
    EXPECT_THAT(out, HasSubstr("X509v3 Extended Key Usage: \n    " + k.eku + "\n"));
    EXPECT_THAT(out, HasSubstr("X509v3 Subject Alternative Name: \n    " + k.san + "\n"));
    EXPECT_THAT(out, Not(HasSubstr("Basic Constraints")));
    auto cert = Certificate::FromPEM(k.pem);
    ASSERT_TRUE(cert);
    EXPECT_NEAR(cert->NotBefore(), now - 300, 5);
    EXPECT_NEAR(cert->NotAfter(), now + k.lifetime_days * kDay, 5);
  }

  // Every one of them is in the ledger.
  auto issued = authority->Issued();
  ASSERT_TRUE(issued) << issued.error().Message();
  EXPECT_EQ(issued->size(), kinds.size());
}

TEST_F(CATest, SignKeepsRequestUnitElseDefaultAndAlwaysKelvra) {
  struct Case {
    std::vector<std::string> units;
    std::string want;  // the subject
    std::optional<std::vector<std::string>> exact;  // NameBounds::units
  } cases[] = {
      {{}, "O = Kelvra, OU = node, CN = host.example.com"},
      {{"metrics"}, "O = Kelvra, OU = metrics, CN = host.example.com"},
      {{"metrics", "admin"}, "O = Kelvra, OU = metrics, OU = admin, CN = host.example.com"},
      // Bounded units are the leaf's, whatever the request adds.
      {{"node", "admin"}, "O = Kelvra, OU = node, CN = host.example.com", std::vector<std::string>{"node"}},
      {{"admin", "node"}, "O = Kelvra, CN = host.example.com", std::vector<std::string>{}},
  };
  for (auto& c : cases) {
    auto key = PrivateKey::GenerateP256();
    Names n;
    n.common_name = "host.example.com";
    n.organisations = {"Evil Corp"};
    n.units = c.units;
    auto req = CertRequest::Build(*key, n);
    ASSERT_TRUE(req);
    NameBounds bounds;
    bounds.units = c.exact;
    auto der = authority->sign(*req, base::Duration(base::Duration::Hour), {ExtKeyUsage::ClientAuth}, "node", bounds);
    ASSERT_TRUE(der) << der.error().Message();
    std::string path = save("u.crt", EncodePEM("CERTIFICATE", *der));
    std::string out = run("openssl x509 -noout -subject -ext subjectAltName -in " + path);
    EXPECT_THAT(out, HasSubstr("subject=" + c.want + "\n"));
    // No DNS names in the request: the common name is the only one.
    EXPECT_THAT(out, HasSubstr("DNS:host.example.com\n"));
  }
}

TEST_F(CATest, SignRefusesBadRequestsBeforeAnySerialIsDrawn) {
  auto good = request("node1.example.com", "node", {}, {});
  std::string der = good.DER();
  der[der.size() - 3] ^= 0x01;  // inside the signature
  auto tampered = CertRequest::FromDER(der);
  ASSERT_TRUE(tampered);

  struct Case {
    std::string name;
    CertRequest req;
    NameBounds bounds;
    std::string error;
  } cases[] = {
      {"tampered", *tampered, {}, "certificate request signature: "},
      {"no common name", request("", "node", {"x.example.com"}, {}), {}, "certificate request has no common name"},
      {"control characters", request("node1\n[kelvra] forged", "node", {}, {}), {},
       "certificate request common name \"node1\\n[kelvra] forged\" holds control characters"},
      {"a C1 control", request("node1\u009b31m", "node", {}, {}), {},
       "certificate request common name \"node1\\u009b31m\" holds control characters"},
      {"a right-to-left override", request("node1\u202egro.example.com", "node", {}, {}), {},
       "certificate request common name \"node1\\u202egro.example.com\" holds control characters"},
      {"an isolate", request("node1\u2066x", "node", {}, {}), {},
       "certificate request common name \"node1\\u2066x\" holds control characters"},
      {"a zero-width space", request("node\u200b1", "node", {}, {}), {},
       "certificate request common name \"node\\u200b1\" holds an invisible character (U+200B)"},
      {"a combining grapheme joiner", request("node\u034f1", "node", {}, {}), {},
       "certificate request common name \"node\\u034f1\" holds an invisible character (U+034F)"},
      {"a tag character", request("node1\U000e0041", "node", {}, {}), {},
       "certificate request common name \"node1\\U000e0041\" holds an invisible character (U+E0041)"},
      {"a soft hyphen in a unit", request("node1", "no\u00adde", {}, {}), {},
       "certificate request unit \"no\\u00adde\" holds an invisible character (U+00AD)"},
      {"foreign DNS name", request("alpha.example.com", "node", {"alpha.example.com", "bank.example.net"}, {}), {},
       "certificate request names \"bank.example.net\", which is not its common name \"alpha.example.com\""},
      {"address not admitted", request("alpha.example.com", "node", {}, {"10.0.0.9"}), NameBounds{{"10.0.0.8"}},
       "certificate request names the address 10.0.0.9, which is not admitted for \"alpha.example.com\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = authority->sign(c.req, base::Duration(base::Duration::Hour), {ExtKeyUsage::ClientAuth}, "node", c.bounds);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.error));
  }
  // Nothing reached the ledger.
  EXPECT_FALSE(std::filesystem::exists(dir + "/certs.json"));
  auto issued = authority->Issued();
  ASSERT_TRUE(issued);
  EXPECT_TRUE(issued->empty());
}

// A name is one holder's in every spelling that folds alike (case, white
// space around it, composed or decomposed, fullwidth): another holder's spelling of a
// name in force is refused at issue, the same spelling and another role are
// not.
TEST_F(CATest, ANameThatDiffersOnlyInCaseOrFormIsRefusedForAnotherHolder) {
  ASSERT_TRUE(authority->IssueClient("metrics1", "metrics"));
  ASSERT_TRUE(authority->IssueClient("m\u00e9trics", "metrics"));  // composed
  struct Case {
    std::string cn, ou, taken_by;  // taken_by "": issued
  } cases[] = {
      {"Metrics1", "metrics", "metrics1"},
      {"metrics1 ", "metrics", "metrics1"},
      {"me\u0301trics", "metrics", "m\u00e9trics"},  // decomposed
      {"\uff4detrics1", "metrics", "metrics1"},       // fullwidth
      {"\uff2d\uff25\uff34\uff32\uff29\uff23\uff33\uff11", "metrics", "metrics1"},
      {"METRICS1", "admin", ""},                      // another role: another holder
      {"metrics1", "metrics", ""},                    // the same holder again
  };
  for (auto& c : cases) {
    auto r = authority->IssueClient(c.cn, c.ou);
    if (c.taken_by.empty()) {
      EXPECT_TRUE(r) << c.cn << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r) << c.cn;
    EXPECT_EQ(r.error().Message(),
              base::Sprintf("common name %q is taken: %q holds a certificate of the role %s in force, and names that "
                            "differ only in case or in how they are written are one holder",
                            c.cn, c.taken_by, c.ou));
  }
}

TEST_F(CATest, LedgerFailureFailsIssuance) {
  testing::WriteFile(dir + "/certs.json", "{not json");
  auto r = authority->IssueClient("panel", "admin");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("could not record the issued certificate in " + dir + "/certs.json: "));
}

TEST_F(CATest, ServerPairReusedUntilDueOrHostChanges) {
  auto first = authority->ServerPair("ca.example.com", {});
  ASSERT_TRUE(first);
  EXPECT_EQ(mode_of(dir + "/server.key"), 0600u);
  EXPECT_EQ(mode_of(dir + "/server.crt"), 0644u);
  EXPECT_EQ(first->chain.size(), 2u);
  EXPECT_EQ(first->chain[1].DER(), authority->Cert().DER());
  EXPECT_EQ(first->chain_pem, testing::ReadFile(dir + "/server.crt") + authority->CertPEM());

  auto same = authority->ServerPair("ca.example.com", {});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->leaf.SerialHex(), first->leaf.SerialHex());

  auto other = authority->ServerPair("ca2.example.com", {});
  ASSERT_TRUE(other);
  EXPECT_NE(other->leaf.SerialHex(), first->leaf.SerialHex());

  // Two thirds into its life the pair is renewed.
  base::Time due = RenewAt(base::Time::Unix(other->leaf.NotBefore()), base::Time::Unix(other->leaf.NotAfter()));
  authority->clock = [due] { return due; };
  auto renewed = authority->ServerPair("ca2.example.com", {});
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->leaf.SerialHex(), other->leaf.SerialHex());
}

TEST(RenewAt, TwoThirdsOfTheSpan) {
  base::Time t0 = base::Time::Unix(1700000000);
  EXPECT_TRUE(RenewAt(t0, t0.Add(base::Duration(90 * kDay * base::Duration::Second)))
                  .Equal(t0.Add(base::Duration(60 * kDay * base::Duration::Second))));
  // A leaf issued at t with a 90-day lifetime starts 5 minutes early.
  base::Time start = t0.Add(base::Duration(-300 * base::Duration::Second));
  base::Time end = t0.Add(base::Duration(90 * kDay * base::Duration::Second));
  EXPECT_TRUE(RenewAt(start, end).Equal(t0.Add(base::Duration((60 * kDay - 100) * base::Duration::Second))));
  // Nanosecond arithmetic, truncated.
  EXPECT_EQ(RenewAt(base::Time::UnixNano(0), base::Time::UnixNano(10)).UnixNano(), 6);
}

}  // namespace
}  // namespace kelvra::ca
