#include "sys/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fmt.hpp"
#include "base/oserror.hpp"

namespace kelvra::sys {

SHA256Stream::SHA256Stream() : md_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(md_), EVP_sha256(), nullptr);
}

SHA256Stream::~SHA256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(md_)); }

void SHA256Stream::Write(std::string_view piece) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(md_), piece.data(), piece.size());
}

std::string SHA256Stream::Hex() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(md_), d, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

base::Result<std::string> fdSHA256(int fd, const std::string& shown) {
  SHA256Stream digest;
  std::vector<char> buf(1 << 16);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", shown, errno));
    if (n == 0) break;
    digest.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    at += n;
  }
  return digest.Hex();
}

base::Result<std::string> fileSHA256(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  auto out = fdSHA256(fd, path);
  ::close(fd);
  return out;
}

}  // namespace kelvra::sys
