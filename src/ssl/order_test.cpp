/*
 * Checks the rules of ordering and planning that need no working CA: the ARI identifier, the
 * schedule window, the moment inside a CA's window, the recognition of an already replaced
 * certificate, and the planner's decisions. Certificates are either fixed PEM texts, where exact
 * bytes matter, or signed on the spot with a chosen lifetime. The planner tests pass in a fixed
 * current time and a directory on port 1 that refuses connections, so they show both when the CA
 * is left alone and what happens when it cannot be reached. Captured log lines serve as evidence
 * of how often it was tried.
 */
#include "ssl/order.hpp"

#include <gtest/gtest.h>

#include "acme/problem.hpp"
#include "base/fmt.hpp"
#include "base/joined.hpp"
#include "ssl/ssl_testing.hpp"
#include "ssl/store.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::ssl {
namespace {

// Made with openssl: serial 0x87654321 (its DER value bytes carry a leading
// zero) under a CA whose key identifier is F8:3E:2F:...:BB:F9, and the same
// leaf without an authority key identifier.
constexpr const char* kLeaf = R"(-----BEGIN CERTIFICATE-----
MIIBbDCCAROgAwIBAgIFAIdlQyEwCgYIKoZIzj0EAwIwFDESMBAGA1UEAwwJRml4
dHVyZUNBMB4XDTI2MTIxNTEyNTY1OFoXDTM1MDMwMzEyNTY1OFowETEPMA0GA1UE
AwwGYS50ZXN0MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEjKcIHwP3CnpANmr0
r1N5NOcEJZ9cNq2NChT08NpkIVdX40A0eQVnQJvdR7UXXu6nCqTdVWlbi2yx+/xA
4Wt5PqNVMFMwEQYDVR0RBAowCIIGYS50ZXN0MB8GA1UdIwQYMBaAFPg+LyhtGOUf
xtDCxdPtONxFHLv5MB0GA1UdDgQWBBThsrapKWAQMR1+m2oTxHJznTN1pDAKBggq
hkjOPQQDAgNHADBEAiB2rjJxFlphXzDPO8xJ5i50D+/LJOTjTEpd04irYZapoAIg
LN4hj6HqIc30PSiOweuoHqKSvUKn+EJxF1vxAggiOKI=
-----END CERTIFICATE-----
)";
constexpr const char* kNoAKI = R"(-----BEGIN CERTIFICATE-----
MIIBKTCBz6ADAgECAgEFMAoGCCqGSM49BAMCMBQxEjAQBgNVBAMMCUZpeHR1cmVD
QTAeFw0yNjEyMTUxMjU2NThaFw0zNTAzMDMxMjU2NThaMBExDzANBgNVBAMMBmEu
dGVzdDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABIynCB8D9wp6QDZq9K9TeTTn
BCWfXDatjQoU9PDaZCFXV+NANHkFZ0Cb3Ue1F17upwqk3VVpW4tssfv8QOFreT6j
FTATMBEGA1UdEQQKMAiCBmIudGVzdDAKBggqhkjOPQQDAgNJADBGAiEAhQya6of0
Gj5dghSGgVW700nDRfxqkl1JCQCcqN8HwJ4CIQClz32oLKE6HwMoPQeRKcEX7Dv/
caeBCELjiKi0NQKzDw==
-----END CERTIFICATE-----
)";

// A self-signed certificate valid from notBefore for lifetime seconds.
ca::Certificate Cert(int64_t notBefore, int64_t lifetime) {
  // The lifetime may be zero or negative, which the window test needs; signing does not reject
  // such dates.
  auto key = ca::PrivateKey::GenerateP256();
  ca::CertTemplate t{.serial = std::string("\x01", 1), .subject = {.common_name = "x.test", .dns = {"x.test"}},
                     .not_before = notBefore, .not_after = notBefore + lifetime};
  auto c = ca::Certificate::Sign(t, *key, nullptr, *key);
  EXPECT_TRUE(c.has_value());
  return *c;
}

TEST(ARI, CertificateIdentifier) {
  auto leaf = ca::Certificate::FromPEM(kLeaf);
  ASSERT_TRUE(leaf);
  auto id = acme::ARICertID(*leaf);
  ASSERT_TRUE(id) << id.error().Message();
  // The key identifier and the serial, each in unpadded base64url, joined by a dot. The serial 87
  // 65 43 21 has its top bit set, so DER puts a zero byte before it: 00 87 65 43 21 gives AIdlQyE,
  // whereas the bare four bytes would give h2VDIQ.
  EXPECT_EQ(*id, "-D4vKG0Y5R_G0MLF0-043EUcu_k.AIdlQyE");

  auto bare = ca::Certificate::FromPEM(kNoAKI);
  ASSERT_TRUE(bare);
  // Without an authority key identifier there is an error, not an identifier with an empty first
  // half.
  EXPECT_FALSE(acme::ARICertID(*bare));
}

TEST(Order, FallbackWindow) {
  // A third of 45 days is 15 and of 6 days is 2, while a third of 365 days would be about 121 and
  // is cut to 30. Lifetimes of zero and below get the full 30 days.
  struct Case {
    int64_t lifetime;
    int64_t want;
  } cases[] = {
      {90 * kDay, 30 * kDay}, {45 * kDay, 15 * kDay}, {6 * kDay, 2 * kDay},
      {365 * kDay, 30 * kDay}, {0, 30 * kDay}, {-kDay, 30 * kDay},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fallbackWindow(Cert(1700000000, c.lifetime)).ns, c.want * base::Duration::Second) << c.lifetime;
}

TEST(Order, MomentInsideTheWindow) {
  acme::RenewalInfo w{base::Time::Unix(1000), base::Time::Unix(2000)};
  EXPECT_TRUE(ariMoment(w, 0).Equal(base::Time::Unix(1000)));
  // Halfway through a window of 1000 seconds: 1000 + 0.5 * 1000 = 1500.
  EXPECT_TRUE(ariMoment(w, 0.5).Equal(base::Time::Unix(1500)));
  EXPECT_TRUE(ariMoment(w, 0.999999).Before(base::Time::Unix(2000)));
  // A window that ends where it starts, or before, is the instant of its start.
  acme::RenewalInfo flat{base::Time::Unix(1000), base::Time::Unix(1000)};
  // Plain interpolation would give 1000 - 0.7 * 500 = 650 here, a moment before the window's
  // start.
  acme::RenewalInfo backwards{base::Time::Unix(1000), base::Time::Unix(500)};
  EXPECT_TRUE(ariMoment(flat, 0.7).Equal(base::Time::Unix(1000)));
  EXPECT_TRUE(ariMoment(backwards, 0.7).Equal(base::Time::Unix(1000)));
}

TEST(Order, AlreadyReplaced) {
  auto typed = base::MakeError<acme::AlreadyReplacedError>();
  auto plain = std::make_shared<acme::ProblemError>();
  plain->Type = acme::kErrAlreadyReplaced;
  auto other = std::make_shared<acme::ProblemError>();
  other->Type = "urn:ietf:params:acme:error:malformed";
  // The type of the error decides, looked up through the %w wrapping, and not its text: a plain
  // error that merely spells out the same URN does not count. A null error is accepted and gives
  // false.
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  } cases[] = {
      {"typed", typed, true},
      {"typed wrapped", base::Errorf("order: %w", typed), true},
      {"problem of that type wrapped", base::Errorf("order: %w", base::Error(plain)), true},
      {"another problem", base::Error(other), false},
      {"plain error", base::New("urn:ietf:params:acme:error:alreadyReplaced"), false},
      {"nil", nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(alreadyReplaced(c.err), c.want) << c.name;
}

TEST(Planner, DecidesWithoutTheCAWhereTheScheduleSuffices) {
  // The planner builds the ACME client, which makes the node's account key.
  testing::ScopedRoot root;
  Lines lines;
  opreg::Ctx ctx = lines.ctx();
  state::NodeState node;
  node.ACME.Directory = "https://127.0.0.1:1/dir";  // refused at once
  ariPlanner p(ctx, node);
  base::Time now = base::Time::Unix(1800000000);
  state::CertRenewalNote note;

  auto [due, reason] = p.decide(std::nullopt, now, note);
  EXPECT_TRUE(due);
  EXPECT_EQ(reason, "there is no certificate on disk");
  // The note names what decided this certificate. The planner's own Source(), checked at the end,
  // stays empty because no client was ever tried.
  EXPECT_EQ(note.Source, "schedule");
  EXPECT_TRUE(note.At.Equal(now));

  // Issued 70 days ago for 90, so 20 days remain, inside the 30-day window.
  ca::Certificate soon = Cert(now.Unix() - 70 * kDay, 90 * kDay);  // 20 days left
  std::tie(due, reason) = p.decide(soon, now, note);
  EXPECT_TRUE(due);
  EXPECT_EQ(reason, "it expires on " + expiryDate(soon));
  EXPECT_EQ(note.Reason, reason);
  EXPECT_FALSE(p.Tried()) << "the CA is not asked for certificates inside the window";
  EXPECT_EQ(p.Source(), "");
  EXPECT_TRUE(lines.log.empty());
}

TEST(Planner, UnreachableCAFallsBackToTheScheduleOnce) {
  testing::ScopedRoot root;
  Lines lines;
  opreg::Ctx ctx = lines.ctx();
  state::NodeState node;
  node.ACME.Directory = "https://127.0.0.1:1/dir";
  ariPlanner p(ctx, node);
  base::Time now = base::Time::Unix(1800000000);
  // Issued 30 days ago for 90. The 60 days left lie outside the schedule, so the planner goes on
  // to ask the CA and meets the refused connection.
  ca::Certificate later = Cert(now.Unix() - 30 * kDay, 90 * kDay);  // 60 days left
  state::CertRenewalNote note;
  for (int i = 0; i < 3; i++) {
    auto [due, reason] = p.decide(later, now, note);
    EXPECT_FALSE(due);
    EXPECT_EQ(reason, "");
    EXPECT_EQ(note.Reason, "the 30-day schedule decides here, and " + expiryDate(later) + " is not inside it yet");
    EXPECT_EQ(note.Source, "schedule");
  }
  // Three decisions, one line: the failure is reported once and the later decisions fall back
  // silently.
  ASSERT_EQ(lines.log.size(), 1u);
  EXPECT_TRUE(lines.log[0].starts_with("renewal information is unavailable (")) << lines.log[0];
  EXPECT_TRUE(lines.log[0].ends_with("); using the 30-day schedule")) << lines.log[0];
  EXPECT_EQ(p.Source(), "schedule");

  // A 45-day certificate's schedule is 15 days; the figure of the log line stays 30.
  ca::Certificate shorter = Cert(now.Unix() - 10 * kDay, 45 * kDay);
  // A third of 45 days is 15, and 35 days remain, so the certificate is not due. The note takes
  // its figure from the certificate's own window.
  p.decide(shorter, now, note);
  EXPECT_EQ(note.Reason, "the 15-day schedule decides here, and " + expiryDate(shorter) + " is not inside it yet");
}

}  // namespace
}  // namespace kelvra::ssl
