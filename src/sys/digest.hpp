// File digests.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::sys {

// A SHA-256 digest computed piece by piece over a stream (an archive on its
// way to its file, one fetched back).
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;
  void Write(std::string_view piece);
  // The digest of everything written, in lowercase hexadecimal; once.
  std::string Hex();

 private:
  void* md_;  // EVP_MD_CTX
};

// The lower-case hexadecimal SHA-256 of a file, read in one streaming pass.
base::Result<std::string> fileSHA256(const std::string& path);
// The same of the file open at `fd`, read from its start (pread: the
// descriptor's offset stays where it was).
base::Result<std::string> fdSHA256(int fd, const std::string& shown);

}  // namespace kelvra::sys
