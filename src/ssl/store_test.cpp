/*
 * Checks the store readers under a scoped root, first on PEM text in memory, then on a
 * fullchain.pem that is absent, written and read back.
 */
#include "ssl/store.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::ssl {
namespace {

// The same fresh key is both subject key and signing key, so the result is self-signed.
ca::Certificate Make(const std::string& cn, int64_t notAfter) {
  auto key = ca::PrivateKey::GenerateP256();
  ca::CertTemplate t{.serial = "\x02", .subject = {.common_name = cn}, .not_before = 0, .not_after = notAfter};
  return *ca::Certificate::Sign(t, *key, nullptr, *key);
}

TEST(CertStore, Readers) {
  testing::ScopedRoot root;
  ca::Certificate leaf = Make("a.test", 1806537600);  // 2027-04-01T00:00:00Z
  ca::Certificate issuer = Make("issuer", 1900000000);
  // The key block in front must be skipped and the issuer behind must not win, which leaves a.test
  // as the leaf.
  std::string chain = ca::EncodePEM("EC PRIVATE KEY", "x") + leaf.PEM() + issuer.PEM();
  auto parsed = parseLeaf(chain, "the certificate");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->GetNames().common_name, "a.test");
  auto none = parseLeaf(ca::EncodePEM("PRIVATE KEY", "x"), "the certificate");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no certificate in the certificate");

  std::string dir = paths::Etc() + "/ssl/a.test";
  EXPECT_FALSE(currentLeaf(dir));
  EXPECT_FALSE(certExpiry("a.test"));
  testing::WriteFile(dir + "/fullchain.pem", leaf.PEM() + issuer.PEM());
  ASSERT_TRUE(currentLeaf(dir));
  EXPECT_EQ(expiryDate(*currentLeaf(dir)), "2027-04-01");
  auto exp = certExpiry("a.test");
  ASSERT_TRUE(exp);
  EXPECT_EQ(exp->Unix(), 1806537600);
  auto bad = leafCertificate(dir + "/missing.pem");
  ASSERT_FALSE(bad);
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would be
  // just "a", a valid name.
  for (std::string name : {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("a\0b", 3)})
    EXPECT_FALSE(certExpiry(name)) << name;
}

}  // namespace
}  // namespace kelvra::ssl
