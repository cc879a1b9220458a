/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP calls, and loads the key for
 * it from a file. GCMSeal writes nonce, ciphertext and tag into one string, and GCMOpen cuts the
 * same parts out again by the header's size constants, so the two must change together. Both take
 * the key as raw bytes, which is what SealKey returns after decoding the base64 of the file. A
 * failed seal carries OpenSSL's error text, while a failed open is only false.
 */
#include "sys/seal.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "base/ascii.hpp"
#include "base/codec.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "sys/secret.hpp"

namespace kelvra::sys {

namespace {

std::string sslError(std::string_view what) {
  // This takes the oldest entry off OpenSSL's error queue; 0 means the queue is empty, and the
  // default text stays.
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code) ERR_error_string_n(code, text, sizeof text);
  return base::Sprintf("%s: %s", what, std::string(text));
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return base::Fail(base::New(sslError("random source")));
  return out;
}

base::Result<std::string> GCMSeal(const std::string& key, std::string_view aad, std::string_view plain) {
  if (key.size() != kSealKey) return base::Fail(base::New("sealing: the key is not 32 bytes"));
  // GCM must not see the same nonce twice under one key, so each seal draws its own.
  auto nonce = RandomBytes(kSealNonce);
  if (!nonce) return nonce;
  CipherCtx c(EVP_CIPHER_CTX_new());
  std::string out = *nonce;
  // 11 plain bytes give 12 + 11 + 16 = 39. The resize comes before `o` is taken because it may
  // move the buffer.
  out.resize(kSealNonce + plain.size() + kSealTag);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, fin = 0;
  // The order matters: the cipher is chosen without a key so that the nonce length can be set
  // before key and nonce go in. The additional data is passed with a null output, the second
  // update overwrites `n` with the ciphertext length, and the tag exists only after the final
  // call.
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kSealNonce, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, bytes(key), o) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), o + kSealNonce, &n, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), o + kSealNonce + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kSealTag, o + kSealNonce + plain.size()) != 1)
    return base::Fail(base::New(sslError("sealing")));
  return out;
}

bool GCMOpen(const std::string& key, std::string_view aad, std::string_view sealed, std::string& plain) {
  if (key.size() != kSealKey || sealed.size() < kSealNonce + kSealTag) return false;
  std::string_view nonce = sealed.substr(0, kSealNonce);
  std::string_view body = sealed.substr(kSealNonce, sealed.size() - kSealNonce - kSealTag);
  // A copy, because the control call that sets the tag wants a pointer to non-const bytes.
  std::string tag(sealed.substr(sealed.size() - kSealTag));
  CipherCtx c(EVP_CIPHER_CTX_new());
  plain.assign(body.size(), '\0');
  int n = 0, fin = 0;
  // The final call compares the tag, so the tag has to be set before it. By then `plain` already
  // holds decrypted bytes that nothing has vouched for, which is why a failure empties it below.
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kSealNonce, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &n, bytes(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, bytes(body),
                              static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kSealTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &fin) == 1;
  // Entries left in the queue would otherwise turn up as the cause in a later sslError.
  ERR_clear_error();
  if (!ok) plain.clear();
  return ok;
}

base::Result<std::string> SealKey(const std::string& path, bool create) {
  // The lambda captures nothing, since ReadOrCreateSecret takes a plain function pointer.
  base::Result<std::string> text = create ? ReadOrCreateSecret(path, [] () -> base::Result<std::string> {
    auto raw = RandomBytes(kSealKey);
    if (!raw) return raw;
    return base::Base64(*raw);
  }) : base::ReadFile(path);
  if (!text) return text;
  auto raw = base::Base64Decode(base::ascii::TrimSpace(*text));
  if (!raw || raw->size() != kSealKey) return base::Fail(base::Errorf("%s is not a valid key (32 bytes, base64)", path));
  return *raw;
}

}  // namespace kelvra::sys
