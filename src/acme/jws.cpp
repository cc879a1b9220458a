#include "acme/jws.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

#include "base/json.hpp"

namespace kelvra::acme {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

base::Error OpenSSLError(std::string_view what) { return base::New("acme: " + std::string(what) + " failed"); }

// Big-endian magnitude left-padded to n bytes.
std::string Padded(const BIGNUM* bn, int n) {
  std::string out(static_cast<size_t>(n), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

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

std::string Flattened(const std::string& prot, std::string_view payload, const std::string& sig) {
  return "{\"protected\":\"" + Base64URL(prot) + "\",\"payload\":\"" + Base64URL(payload) + "\",\"signature\":\"" +
         Base64URL(sig) + "\"}";
}

}  // namespace

std::string Base64URL(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> DecodeBase64URL(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-' || c == '+') v = 62;
    else if (c == '_' || c == '/') v = 63;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bits >= 6) return std::nullopt;
  return out;
}

base::Result<std::string> JWK(const ca::PrivateKey& key) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  if (!EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) ||
      !EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y)) {
    BN_free(x);
    BN_free(y);
    return base::Fail(OpenSSLError("reading the account key's public point"));
  }
  std::string jwk = "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" + Base64URL(Padded(x, 32)) + "\",\"y\":\"" +
                    Base64URL(Padded(y, 32)) + "\"}";
  BN_free(x);
  BN_free(y);
  return jwk;
}

base::Result<std::string> Thumbprint(const ca::PrivateKey& key) {
  auto jwk = JWK(key);
  if (!jwk) return base::Fail(jwk.error());
  return Base64URL(ca::SHA256(*jwk));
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
  std::string input = Base64URL(prot) + "." + Base64URL(payload);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return base::Fail(OpenSSLError("signing a request"));
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return base::Fail(OpenSSLError("signing a request"));
  // The DER signature becomes raw r||s, 32 bytes each.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  if (!sig) return base::Fail(OpenSSLError("decoding a signature"));
  std::string raw = Padded(ECDSA_SIG_get0_r(sig), 32) + Padded(ECDSA_SIG_get0_s(sig), 32);
  ECDSA_SIG_free(sig);
  return Flattened(prot, payload, raw);
}

base::Result<std::string> SignEAB(std::string_view accountJWK, std::string_view keyID, std::string_view macKeyB64,
                                  std::string_view url) {
  auto mac = DecodeBase64URL(macKeyB64);
  if (!mac || mac->empty()) return base::Fail(base::New("acme: the external account binding's MAC key is not base64url"));
  std::string prot = "{\"alg\":\"HS256\",\"kid\":" + base::QuoteJSON(keyID) + ",\"url\":" + base::QuoteJSON(url) + "}";
  std::string input = Base64URL(prot) + "." + Base64URL(accountJWK);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  if (!HMAC(EVP_sha256(), mac->data(), static_cast<int>(mac->size()),
            reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &outLen))
    return base::Fail(OpenSSLError("signing the external account binding"));
  return Flattened(prot, accountJWK, std::string(reinterpret_cast<char*>(out), outLen));
}

}  // namespace kelvra::acme
