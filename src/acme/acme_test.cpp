/*
 * Tests the ACME client's building blocks: base64url decoding, challenge tokens and their files,
 * signed requests, and the errors made from a CA's answers. The signing tests take the produced
 * JSON apart with Member and check the signatures through OpenSSL directly. ES256 signatures are
 * verified and not compared with a fixed text, because ECDSA normally uses a fresh random value
 * for each one.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <filesystem>

#include "acme/client.hpp"
#include "acme/jws.hpp"
#include "acme/problem.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::acme {
namespace {

std::string Member(const std::string& json, const std::string& key) {
  auto doc = base::ParseJSON(json);
  // Unparsable JSON and an absent key both give "", so an expectation of "" does not tell them
  // from an empty member.
  if (!doc) return "";
  const base::Node* n = doc->Find(key);
  return n ? n->text : "";
}

TEST(Base64URL, Vectors) {
  struct Case {
    std::string raw, enc;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base::Base64URL(c.raw), c.enc);
    // "!" stands for a failed decode, as no case has it for its raw text.
    EXPECT_EQ(DecodeBase64URL(c.enc).value_or("!"), c.raw);
  }
  // Padding is accepted when decoding, though the encoder writes none.
  EXPECT_EQ(DecodeBase64URL("Zm9v==").value_or("!"), "foo");
  EXPECT_FALSE(DecodeBase64URL("Zm 9v"));
  // A single character carries six bits, too few for a byte.
  EXPECT_FALSE(DecodeBase64URL("Z"));
}

TEST(ChallengeToken, OnlyBase64URLBecomesAFileName) {
  for (std::string ok : {"abc", "A-b_C09", "LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0"}) EXPECT_TRUE(ValidToken(ok)) << ok;
  // The length is passed for the last string because the constructor would otherwise stop at the
  // NUL and yield "a", a valid token.
  for (std::string bad : {std::string(), std::string("../x"), std::string("a/b"), std::string("a.b"), std::string("a b"),
                          std::string("abc="), std::string("x\n"), std::string("a\0b", 3)})
    EXPECT_FALSE(ValidToken(bad)) << bad;
}

TEST(WebrootSolver, WritesAndRemovesTokensAndRefusesPaths) {
  testing::TempDir dir;
  auto missing = WebrootSolver::New(dir.path() + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("webroot path does not exist"), std::string::npos);

  auto solver = WebrootSolver::New(dir.path());
  ASSERT_TRUE(solver);
  base::Error refused = (*solver)->Present("a.test", "../x", "k");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "acme: refusing the challenge token \"../x\": it is not base64url");
  // The refusal comes before any directory is made. Joined to the challenge directory, "../x"
  // would land in .well-known, and not even that exists.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/.well-known"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/x"));

  // An Error is true when it carries a failure, so ASSERT_FALSE means success here; with the
  // Result from New it is the other way round.
  ASSERT_FALSE((*solver)->Present("a.test", "tok-1", "tok-1.thumb"));
  std::string path = dir.path() + "/.well-known/acme-challenge/tok-1";
  EXPECT_EQ(kelvra::testing::MustRead(path), "tok-1.thumb");
  ASSERT_FALSE((*solver)->CleanUp("a.test", "tok-1", "tok-1.thumb"));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE((*solver)->CleanUp("a.test", "tok-1", "tok-1.thumb"));  // already gone
}

// Verifies a flattened ES256 JWS with the key's public half.
bool VerifyES256(const ca::PrivateKey& key, const std::string& jws) {
  // A JWS signs the two encoded members joined by a dot, not the decoded JSON, so they are used
  // just as they stand in the document.
  std::string input = Member(jws, "protected") + "." + Member(jws, "payload");
  auto raw = DecodeBase64URL(Member(jws, "signature"));
  // JWS carries an ES256 signature as r and s side by side, 32 bytes each, without any framing.
  if (!raw || raw->size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // set0 hands both numbers over to `sig`, so freeing `sig` frees them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // EVP_DigestVerify expects the DER form. With `der` null, i2d allocates the buffer, which is why
  // it is released with OPENSSL_free below.
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(md, der, static_cast<size_t>(len), reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

TEST(JWS, ES256WithJWKThenKid) {
  auto key = ca::PrivateKey::GenerateP256();
  ASSERT_TRUE(key);
  auto jwk = JWK(*key);
  ASSERT_TRUE(jwk);
  // The order of the members is part of the check: a thumbprint hashes the key's JSON with sorted
  // names and no spaces, so another order would give another thumbprint.
  EXPECT_TRUE(jwk->starts_with("{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"")) << *jwk;
  // 32 bytes are 256 bits, which take 43 characters of six bits without padding. A coordinate that
  // lost a leading zero byte would come out shorter.
  EXPECT_EQ(Member(*jwk, "x").size(), 43u);
  EXPECT_EQ(Member(*jwk, "y").size(), 43u);
  EXPECT_EQ(*Thumbprint(*key), base::Base64URL(ca::SHA256(*jwk)));

  for (int i = 0; i < 20; i++) {  // short r or s values must still give 64 bytes
    // With an empty second argument the header carries the whole public key, as for a new account
    // that has no URL yet. The call after the loop passes an account URL, and "kid" takes the
    // key's place.
    auto jws = SignES256(*key, "", "nonce-1", "https://ca.test/new-acct", "{\"a\":1}");
    ASSERT_TRUE(jws);
    ASSERT_TRUE(VerifyES256(*key, *jws)) << *jws;
    std::string prot = *DecodeBase64URL(Member(*jws, "protected"));
    EXPECT_EQ(prot, "{\"alg\":\"ES256\",\"jwk\":" + *jwk + ",\"nonce\":\"nonce-1\",\"url\":\"https://ca.test/new-acct\"}");
  }
  auto get = SignES256(*key, "https://ca.test/acct/1", "n2", "https://ca.test/order/1", "");
  ASSERT_TRUE(get);
  EXPECT_EQ(Member(*get, "payload"), "");  // POST-as-GET
  EXPECT_EQ(*DecodeBase64URL(Member(*get, "protected")),
            "{\"alg\":\"ES256\",\"kid\":\"https://ca.test/acct/1\",\"nonce\":\"n2\",\"url\":\"https://ca.test/order/1\"}");
  EXPECT_TRUE(VerifyES256(*key, *get));
}

TEST(JWS, ExternalAccountBinding) {
  // The MAC key is handed over encoded, yet the HMAC recomputed below uses the 32 raw bytes, so
  // the signatures agree only if SignEAB decodes it first.
  std::string mac = Base64URL("0123456789abcdef0123456789abcdef");
  auto eab = SignEAB("{\"crv\":\"P-256\"}", "kid-1", mac, "https://ca.test/new-acct");
  ASSERT_TRUE(eab);
  // Unlike the ES256 headers above, this one has no nonce; the payload is the account's public key
  // as given.
  EXPECT_EQ(*DecodeBase64URL(Member(*eab, "protected")),
            "{\"alg\":\"HS256\",\"kid\":\"kid-1\",\"url\":\"https://ca.test/new-acct\"}");
  EXPECT_EQ(*DecodeBase64URL(Member(*eab, "payload")), "{\"crv\":\"P-256\"}");
  std::string input = Member(*eab, "protected") + "." + Member(*eab, "payload");
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), "0123456789abcdef0123456789abcdef", 32, reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), out, &n);
  EXPECT_EQ(Member(*eab, "signature"), Base64URL(std::string(reinterpret_cast<char*>(out), n)));
  auto bad = SignEAB("{}", "kid-1", "not base64!", "https://ca.test/new-acct");
  // The space and the "!" are outside the alphabet, so the key cannot be decoded.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().find("not base64!"), std::string::npos);  // the key stays out of the text
}

TEST(Problem, DocumentsBecomeTypedErrors) {
  base::Error e = ProblemFrom(400,
                              R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"two names refused",
                                  "status":400,"subproblems":[
                                    {"type":"urn:ietf:params:acme:error:caa","detail":"CAA forbids",
                                     "identifier":{"type":"dns","value":"a.test"}},
                                    {"type":"urn:ietf:params:acme:error:dns","detail":"NXDOMAIN"}]})",
                              "");
  const auto* p = base::As<ProblemError>(e);
  ASSERT_NE(p, nullptr);
  // An ordinary problem must not pass for a rate limit, or a caller that asks by type would take
  // it for one.
  EXPECT_EQ(base::As<RateLimitedError>(e), nullptr);
  EXPECT_EQ(p->Type, "urn:ietf:params:acme:error:rejectedIdentifier");
  ASSERT_EQ(p->Subproblems.size(), 2u);
  EXPECT_EQ(p->Subproblems[0].Ident.Value, "a.test");
  // Each subproblem is appended in order. Only the first has an identifier, so only it ends in a
  // parenthesis.
  EXPECT_EQ(e.Message(),
            "acme: error: 400 :: urn:ietf:params:acme:error:rejectedIdentifier :: two names refused, problem: "
            "urn:ietf:params:acme:error:caa :: CAA forbids (dns a.test), problem: urn:ietf:params:acme:error:dns :: "
            "NXDOMAIN");

  base::Error rl = ProblemFrom(429, R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"slow down"})", "120");
  const auto* r = base::As<RateLimitedError>(rl);
  ASSERT_NE(r, nullptr);
  // The third argument, "120", is read as a number of seconds.
  EXPECT_EQ(r->RetryAfter, base::Duration(120 * base::Duration::Second));
  EXPECT_EQ(r->Status, 429);

  base::Error html = ProblemFrom(502, "<html>bad gateway</html>", "");
  ASSERT_NE(base::As<ProblemError>(html), nullptr);
  EXPECT_EQ(base::As<ProblemError>(html)->Status, 502);
  // A body that is not JSON still gives a ProblemError with the HTTP status. Its type is empty,
  // which leaves nothing between the two "::".
  EXPECT_EQ(html.Message(), "acme: error: 502 ::  :: the CA answered 502 without a problem document");
}

}  // namespace
}  // namespace kelvra::acme
