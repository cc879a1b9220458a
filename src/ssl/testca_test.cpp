/*
 * Checks the test-CA helpers piece by piece: deriving the roots URL from a directory URL, refusing
 * a plain http fetch, reading a PEM certificate, rendering the status view as text, clearing
 * trust-store links, and building the view for a node without a selection. The text cases fill an
 * SSLTestCAView by hand, so its wording is pinned apart from how testCAView gathers the fields.
 * The cases that need node paths open a ScopedRoot first and resolve their directories through
 * paths::At.
 */
#include "ssl/testca.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::ssl {
namespace {

TEST(TestCA, RootsURL) {
  struct Case {
    std::string dir, want;
  } cases[] = {
      {"https://ca.test:14000/dir", "https://ca.test:14000/roots/0"},
      {"https://ca.test:14000/dir/", "https://ca.test:14000/roots/0"},
      {" https://ca.test/acme/dir ", "https://ca.test/acme/roots/0"},
      {"https://ca.test/directory", "https://ca.test/directory/roots/0"},
      {"https://ca.test/", "https://ca.test/roots/0"},
  };
  // A final "dir" segment is replaced, with or without a trailing slash, and surrounding blanks
  // are dropped. Only the whole segment counts: "/directory" is kept and gets "/roots/0" appended.
  for (const auto& c : cases) EXPECT_EQ(testCARootsURL(c.dir), c.want) << c.dir;
}

TEST(TestCA, PlainHTTPIsRefusedBeforeAnyRequest) {
  auto r = fetchTestCARoot("http://127.0.0.1:1/dir");
  ASSERT_FALSE(r);
  // The exact text matters: it names the derived roots URL and the scheme, so a failed connection
  // to port 1 could not pass for the refusal.
  EXPECT_EQ(r.error().Message(),
            "http://127.0.0.1:1/roots/0: the test CA's root is fetched only over https, and this URL is not https");
}

TEST(TestCA, ParsePEMCertificate) {
  auto key = ca::PrivateKey::GenerateP256();
  ASSERT_TRUE(key);
  ca::CertTemplate t{.serial = "\x01", .subject = {.common_name = "Pebble Root CA 1a2b"}, .not_before = 0,
                     .not_after = 1893456000, .cert_sign = true, .is_ca = true};
  auto cert = ca::Certificate::Sign(t, *key, nullptr, *key);
  ASSERT_TRUE(cert);
  // Text ahead of the first PEM block is tolerated.
  auto parsed = parsePEMCertificate("junk before\n" + cert->PEM());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->GetNames().common_name, "Pebble Root CA 1a2b");
  // The second input does hold a good certificate, but after a private key block. The first
  // block's label decides, and the parser does not search on for a later match.
  for (std::string bad : {std::string("no pem here"), ca::EncodePEM("PRIVATE KEY", "abc") + cert->PEM()}) {
    auto r = parsePEMCertificate(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "not a PEM certificate");
  }
  // The label is right here and only the body is bad, so this fails at the decoding step; the
  // message is left unchecked.
  EXPECT_FALSE(parsePEMCertificate(ca::EncodePEM("CERTIFICATE", "not der")));
}

TEST(TestCA, Text) {
  SSLTestCAView none;
  EXPECT_EQ(none.Text(), "test fleet    no\nprofile       not selected\ntrusted root  none installed");

  SSLTestCAView v{.TestFleet = true, .Selected = true, .Directory = "https://t.example/dir",
                  .RootsURL = "https://t.example/roots/0", .Trusted = true, .TrustedSubject = "Pebble Root CA 1",
                  .TrustedExpires = "2056-01-01", .CASubject = "Pebble Root CA 1", .Matches = true};
  // These lines stay the same through the three states below; only the closing "the CA" part
  // changes.
  const std::string head =
      "test fleet    yes\n"
      "profile       internal \u2014 this node orders from the Kelvra test CA\n"
      "directory     https://t.example/dir\n"
      "root          https://t.example/roots/0\n"
      "trusted root  Pebble Root CA 1, expires 2056-01-01\n"
      "              /usr/local/share/ca-certificates/kelvra-test-acme.crt\n";
  EXPECT_EQ(v.Text(), head + "the CA        Pebble Root CA 1 \u2014 the trusted root is the one it is issuing from");
  v.CASubject = "Pebble Root CA 2";
  v.Matches = false;
  EXPECT_EQ(v.Text(), head +
                          "the CA        Pebble Root CA 2 \u2014 NOT the root this node trusts.\n"
                          "              The test CA has been restarted; `kelvctl ssl testca sync` fixes it,\n"
                          "              and every certificate issued before the restart is now untrusted.");
  // CASubject and Matches still hold the mismatch from the previous step, so this also shows that
  // an unreachable CA takes precedence over both.
  v.Unreachable = "https://t.example/roots/0: 404 Not Found";
  EXPECT_EQ(v.Text(), head + "the CA        unreachable: https://t.example/roots/0: 404 Not Found");
}

TEST(TestCA, RemoveTrustStoreLinks) {
  testing::ScopedRoot root;
  namespace fs = std::filesystem;
  std::string certs = paths::At("/etc/ssl/certs");
  fs::create_directories(certs);
  testing::WriteFile(certs + "/other.pem", "x");
  // The .crt file is never created, so this link and those leading to it dangle. Removal has to
  // recognise them without the target existing.
  fs::create_symlink("/usr/local/share/ca-certificates/kelvra-test-acme.crt", certs + "/kelvra-test-acme.pem");
  fs::create_symlink("kelvra-test-acme.pem", certs + "/abcd1234.0");                 // relative, to the named link
  fs::create_symlink("./../certs/kelvra-test-acme.pem", certs + "/abcd1234.1");      // relative, not normal
  // The same certificate spelled with the scoped root in front; the first link above has the plain
  // absolute path, and both forms must go.
  fs::create_symlink(paths::At("/usr/local/share/ca-certificates/kelvra-test-acme.crt"), certs + "/abcd1234.2");
  fs::create_symlink("other.pem", certs + "/ffff0000.0");                           // elsewhere: stays
  fs::create_symlink("/usr/share/ca-certificates/mozilla/X.crt", certs + "/X.pem");  // elsewhere: stays
  EXPECT_TRUE(removeTrustStoreLinks());
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(certs)) left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order. Sorting is by byte, which puts "X.pem" ahead of the
  // lower-case names.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"X.pem", "ffff0000.0", "other.pem"}));
  // The result tells whether anything was removed, so a second run over the cleaned directory
  // gives false.
  EXPECT_FALSE(removeTrustStoreLinks());
}

TEST(TestCA, ShowWithoutTheInternalProfile) {
  testing::ScopedRoot root;
  state::NodeState node;
  // Belonging to the test fleet is not enough: with no profile selected the directory stays empty
  // and no fetch failure is reported.
  node.TestFleet = true;
  SSLTestCAView v = testCAView(node);
  EXPECT_TRUE(v.TestFleet);
  EXPECT_FALSE(v.Selected);
  EXPECT_EQ(v.Directory, "");
  EXPECT_FALSE(v.Trusted);
  EXPECT_EQ(v.Unreachable, "");
}

}  // namespace
}  // namespace kelvra::ssl
