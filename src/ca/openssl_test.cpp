/*
 * Exercises the OpenSSL value types through round trips and fixed expected texts: addresses, PEM
 * blocks, a certificate request, digests, and a key with its certificate. Keys are generated fresh
 * in each test that needs one, so the expectations compare encodings with each other rather than
 * with stored key material. The tests share no state and can run in any order.
 */
#include "ca/openssl.hpp"

#include <gtest/gtest.h>

namespace kelvra::ca {
namespace {

TEST(IPText, CanonicalForms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},   // the longer run is shortened
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // on a tie, the first
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
  };
  for (auto& c : cases) {
    std::string raw;
    // Goes through the raw bytes, so the output spelling comes from IPText alone and not from the
    // input's case or zero groups.
    ASSERT_TRUE(ParseIP(c.in, raw)) << c.in;
    EXPECT_EQ(IPText(raw), c.want) << c.in;
  }
  std::string raw;
  // Among these, a leading zero in an IPv4 part ("01") and an IPv6 zone ("%eth0") are refused, not
  // dropped.
  for (const char* bad : {"", "1.2.3", "01.2.3.4", "1.2.3.4.5", "::g", "fe80::1%eth0", "host"})
    EXPECT_FALSE(ParseIP(bad, raw)) << bad;
}

TEST(PEM, RoundTripAndFirstBlock) {
  std::string pem = EncodePEM("CERTIFICATE", std::string("\x01\x02\x03", 3));
  // Three bytes fill exactly four base64 characters, so no "=" padding appears.
  EXPECT_EQ(pem, "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n");
  PEMBlock blk;
  ASSERT_TRUE(DecodePEM("junk before\n" + pem + EncodePEM("OTHER", "x"), blk));
  EXPECT_EQ(blk.type, "CERTIFICATE");
  EXPECT_EQ(blk.der, std::string("\x01\x02\x03", 3));
  EXPECT_EQ(DecodeAllPEM(pem + EncodePEM("OTHER", "x")).size(), 2u);
  EXPECT_FALSE(DecodePEM("no block", blk));
}

TEST(CertRequest, TrailingBytesAfterTheRequestAreRefused) {
  auto key = PrivateKey::GenerateP256();
  ASSERT_TRUE(key);
  Names n;
  n.common_name = "web1.example.com";
  auto req = CertRequest::Build(*key, n);
  ASSERT_TRUE(req);
  EXPECT_TRUE(CertRequest::FromDER(req->DER()));
  // The explicit length keeps the NUL: a plain C string would end there and append nothing.
  auto padded = CertRequest::FromDER(req->DER() + std::string("\0x", 2));
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().Message(), "x509: trailing data after the certificate request");
}

TEST(Digest, SHA256AndConstantTimeEqual) {
  EXPECT_EQ(HexLower(SHA256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  auto r = RandomBytes(16);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 16u);
}

TEST(Keys, SEC1RoundTripMatchesItsCertificate) {
  auto key = PrivateKey::GenerateP256();
  ASSERT_TRUE(key);
  auto der = key->SEC1();
  ASSERT_TRUE(der);
  auto back = PrivateKey::FromSEC1(*der);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->PublicDER(), key->PublicDER());
  auto pem = PrivateKey::FromPEM(EncodePEM("EC PRIVATE KEY", *der));
  ASSERT_TRUE(pem);
  EXPECT_EQ(pem->PublicDER(), key->PublicDER());

  CertTemplate t;
  t.serial = std::string("\x01", 1);
  t.subject.common_name = "x";
  t.not_before = 0;
  t.not_after = 1000;
  auto cert = Certificate::Sign(t, *key, nullptr, *key);
  ASSERT_TRUE(cert) << cert.error().Message();
  // The key read back from DER is a separate object, so this match rests on key values, not on a
  // shared handle.
  EXPECT_TRUE(cert->MatchesKey(*back));
  EXPECT_FALSE(cert->MatchesKey(*PrivateKey::GenerateP256()));
  EXPECT_EQ(cert->SerialHex(), "1");
  EXPECT_FALSE(PrivateKey::FromSEC1("garbage"));
}

}  // namespace
}  // namespace kelvra::ca
