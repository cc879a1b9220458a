/*
 * Feeds data piecewise through OpenSSL's SHA-256 and returns the digest as 64 lowercase hex
 * characters; Hex finalizes the context, so it is called once, after the last Write.
 */
#include "userbackup/digest.hpp"

#include <openssl/evp.h>

namespace kelvra::userbackup {

sha256::sha256() : md_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(md_), EVP_sha256(), nullptr); }

sha256::~sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(md_)); }

void sha256::Write(std::string_view piece) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(md_), piece.data(), piece.size()); }

std::string sha256::Hex() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(md_), d, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half of the byte first: 0xa7 becomes "a7".
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

}  // namespace kelvra::userbackup
