/*
 * Resolves a certificate's directory, reads its fullchain.pem and hands out the leaf or its
 * expiry, with a separate check that a key belongs to a leaf. Nothing is cached, so each lookup
 * reads the file again. Failures travel back as errors, except in the lookup that turns them into
 * an empty optional.
 */
#include "ssl/store.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"

namespace kelvra::ssl {

base::Result<std::string> certDir(std::string_view name) {
  // The name becomes one path component: a slash or ".." could leave the ssl directory, and a NUL
  // would cut the path short in C calls.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return base::Fail(base::Errorf("invalid certificate name %q", name));
  return paths::Etc() + "/ssl/" + std::string(name);
}

base::Result<ca::Certificate> parseLeaf(std::string_view pem, std::string_view label) {
  // Blocks of other types, such as a key ahead of the leaf, are skipped, but a first CERTIFICATE
  // that fails to parse is not passed over for the next.
  for (const ca::PEMBlock& b : ca::DecodeAllPEM(pem))
    if (b.type == "CERTIFICATE") return ca::Certificate::FromDER(b.der);
  return base::Fail(base::Errorf("no certificate in %s", label));
}

base::Error checkKeyPair(const std::string& keyPEM, const ca::Certificate& leaf) {
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())), BIO_free);
  if (!bio) return base::New("tls: failed to read the private key");
  // With no callback, OpenSSL takes a non-null last argument as the passphrase, so an encrypted
  // key does not stop at a terminal prompt.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(""));
  if (!key) return base::New("tls: failed to find any PEM data in key input");
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> owned(key, EVP_PKEY_free);
  if (X509_check_private_key(leaf.get(), key) != 1) return base::New("tls: private key does not match public key");
  return nullptr;
}

base::Result<ca::Certificate> leafCertificate(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error());
  return parseLeaf(*data, path);
}

std::optional<ca::Certificate> currentLeaf(const std::string& dir) {
  auto leaf = leafCertificate(dir + "/fullchain.pem");
  if (!leaf) return std::nullopt;
  return *leaf;
}

base::Result<base::Time> certExpiry(std::string_view name) {
  auto dir = certDir(name);
  if (!dir) return base::Fail(dir.error());
  auto leaf = leafCertificate(*dir + "/fullchain.pem");
  if (!leaf) return base::Fail(leaf.error());
  return base::Time::Unix(leaf->NotAfter());
}

std::string expiryDate(const ca::Certificate& cert) {
  base::Time t = base::Time::Unix(cert.NotAfter());
  return base::Sprintf("%04d-%02d-%02d", t.Year(), t.Month(), t.Day());
}

}  // namespace kelvra::ssl
