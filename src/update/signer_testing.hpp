// Test-only: an Ed25519 minisign signer built on OpenSSL, for the tampered
// and odd signatures Debian's minisign will not make. Its good signatures
// are the same bytes minisign writes, so `minisign -V` accepts them.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/codec.hpp"
#include "update/minisign.hpp"

namespace kelvra::update::testing {

class TestSigner {
 public:
  // A fresh key with a random key id.
  TestSigner() : key_(nullptr, EVP_PKEY_free) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* k = nullptr;
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &k);
    key_.reset(k);
    unsigned char id[8];
    RAND_bytes(id, sizeof id);
    id_.assign(reinterpret_cast<char*>(id), sizeof id);
    unsigned char pub[32];
    size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(key_.get(), pub, &len);
    pub_.assign(reinterpret_cast<char*>(pub), len);
  }

  std::string RawID() const { return id_; }
  std::string ID() const { return keyIDText(id_); }
  // The base64 key line alone.
  std::string KeyLine() const { return base::Base64("Ed" + id_ + pub_); }
  // A public key file as minisign writes it.
  std::string PublicKeyFile() const { return "untrusted comment: minisign public key " + ID() + "\n" + KeyLine() + "\n"; }
  PublicKey Public() const { return ParsePublicKey(KeyLine()).value(); }

  // Raw Ed25519 over a message.
  std::string Raw(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return std::string(reinterpret_cast<char*>(sig), len);
  }

  // The parts of a signature file, for tests that alter one of them.
  struct Parts {
    std::string untrusted = "signature from the test signer";
    std::string alg = "ED";
    std::string id;        // empty: the signer's own
    std::string sig;       // the 64 bytes over the data
    std::string trusted;   // the trusted comment
    std::string global;    // the 64 bytes over sig + trusted
  };
  Parts Sign(std::string_view data, std::string_view trusted, std::string_view alg = "ED") const {
    Parts p;
    p.alg = std::string(alg);
    p.id = id_;
    p.sig = Raw(alg == "ED" ? blake2b(data) : std::string(data));
    p.trusted = std::string(trusted);
    p.global = Raw(p.sig + p.trusted);
    return p;
  }
  static std::string File(const Parts& p) {
    return "untrusted comment: " + p.untrusted + "\n" + base::Base64(p.alg + p.id + p.sig) +
           "\ntrusted comment: " + p.trusted + "\n" + base::Base64(p.global) + "\n";
  }
  // A signature file over data with the trusted comment.
  std::string SignFile(std::string_view data, std::string_view trusted, std::string_view alg = "ED") const {
    return File(Sign(data, trusted, alg));
  }

  static std::string blake2b(std::string_view data) {
    unsigned char out[64];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string id_, pub_;
};

}  // namespace kelvra::update::testing
