/*
 * Builds the signed JSON bodies of ACME requests and the public form of the account key. Both
 * signers follow the same path: write the protected header, join its base64url form and that of
 * the payload with a dot, sign that text, and put the three encoded parts into one object. The
 * header string that was signed must be the one sent, because the receiver checks the signature
 * over those bytes. OpenSSL objects are released here, and failures come back as errors that name
 * the step.
 */
#include "acme/jws.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

#include "base/codec.hpp"
#include "base/json.hpp"

namespace kelvra::acme {

namespace {


base::Error OpenSSLError(std::string_view what) { return base::New("acme: " + std::string(what) + " failed"); }

// Big-endian magnitude left-padded to n bytes.
std::string Padded(const BIGNUM* bn, int n) {
  std::string out(static_cast<size_t>(n), '\0');
  // Keeps leading zeros: a 31-byte number still fills 32 bytes, the first one zero. The number
  // must fit into n bytes, as P-256 coordinates and signature halves fit into 32.
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

// A header carries either kid or jwk, never both. jwk goes in unquoted because it is already a
// JSON object, while the other values are escaped as strings.
std::string Protected(std::string_view alg, std::string_view jwk, std::string_view kid, std::string_view nonce,
                      std::string_view url) {
  std::string h = "{\"alg\":" + base::QuoteJSON(alg);
  if (!kid.empty())
    h += ",\"kid\":" + base::QuoteJSON(kid);
  else
    h += ",\"jwk\":" + std::string(jwk);
  if (!nonce.empty()) h += ",\"nonce\":" + base::QuoteJSON(nonce);
  h += ",\"url\":" + base::QuoteJSON(url) + "}";
  return h;
}

// The base64url alphabet holds nothing that JSON must escape, so the parts are inserted as they
// are.
std::string Flattened(const std::string& prot, std::string_view payload, const std::string& sig) {
  return "{\"protected\":\"" + base::Base64URL(prot) + "\",\"payload\":\"" + base::Base64URL(payload) + "\",\"signature\":\"" +
         base::Base64URL(sig) + "\"}";
}

}  // namespace

std::optional<std::string> DecodeBase64URL(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string url(text);
  // Together with the trimming above, "+/8=" becomes "-_8".
  for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return base::DecodeBase64URL(url);
}

base::Result<std::string> JWK(const ca::PrivateKey& key) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  // OpenSSL allocates each number because the pointers start out null, and the caller frees them.
  // If only the second read fails, x is already set, so both are freed; BN_free accepts null.
  if (!EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) ||
      !EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y)) {
    BN_free(x);
    BN_free(y);
    return base::Fail(OpenSSLError("reading the account key's public point"));
  }
  // The curve name and the width of 32 are fixed, so the key must be on P-256. Any change to
  // spacing or member order would change the thumbprint.
  std::string jwk = "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" + base::Base64URL(Padded(x, 32)) + "\",\"y\":\"" +
                    base::Base64URL(Padded(y, 32)) + "\"}";
  BN_free(x);
  BN_free(y);
  return jwk;
}

base::Result<std::string> Thumbprint(const ca::PrivateKey& key) {
  auto jwk = JWK(key);
  if (!jwk) return base::Fail(jwk.error());
  return base::Base64URL(ca::SHA256(*jwk));
}

base::Result<std::string> SignES256(const ca::PrivateKey& key, std::string_view kid, std::string_view nonce,
                                    std::string_view url, std::string_view payload) {
  std::string jwk;
  if (kid.empty()) {
    auto j = JWK(key);
    if (!j) return base::Fail(j.error());
    jwk = *j;
  }
  std::string prot = Protected("ES256", jwk, kid, nonce, url);
  // With an empty payload the signed text simply ends in the dot.
  std::string input = base::Base64URL(prot) + "." + base::Base64URL(payload);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  // The call without an output buffer only asks for the largest possible signature size.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return base::Fail(OpenSSLError("signing a request"));
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return base::Fail(OpenSSLError("signing a request"));
  // The DER signature becomes raw r||s, 32 bytes each.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // The second signing call sets len to the real size, which can be below the buffer's, as DER
  // length varies with the numbers: 72 bytes may be reserved and 70 used. d2i moves the pointer it
  // is given, hence the separate p.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  if (!sig) return base::Fail(OpenSSLError("decoding a signature"));
  // ES256 in a JWS needs exactly 64 bytes, so both halves are padded. r and s still belong to sig
  // and are copied before it is freed.
  std::string raw = Padded(ECDSA_SIG_get0_r(sig), 32) + Padded(ECDSA_SIG_get0_s(sig), 32);
  ECDSA_SIG_free(sig);
  return Flattened(prot, payload, raw);
}

base::Result<std::string> SignEAB(std::string_view accountJWK, std::string_view keyID, std::string_view macKeyB64,
                                  std::string_view url) {
  auto mac = DecodeBase64URL(macKeyB64);
  if (!mac || mac->empty()) return base::Fail(base::New("acme: the external account binding's MAC key is not base64url"));
  // This inner signature has no nonce; its kid is the CA's key id, not the account's.
  std::string prot = "{\"alg\":\"HS256\",\"kid\":" + base::QuoteJSON(keyID) + ",\"url\":" + base::QuoteJSON(url) + "}";
  std::string input = base::Base64URL(prot) + "." + base::Base64URL(accountJWK);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  if (!HMAC(EVP_sha256(), mac->data(), static_cast<int>(mac->size()),
            reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &outLen))
    return base::Fail(OpenSSLError("signing the external account binding"));
  return Flattened(prot, accountJWK, std::string(reinterpret_cast<char*>(out), outLen));
}

}  // namespace kelvra::acme
