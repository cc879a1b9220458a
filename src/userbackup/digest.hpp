// A SHA-256 digest computed piece by piece over a stream, for the archives
// the worker writes and the node fetches back.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::userbackup {

class sha256 {
 public:
  sha256();
  ~sha256();
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;
  void Write(std::string_view piece);
  // The digest of everything written, in lowercase hexadecimal; once.
  std::string Hex();

 private:
  void* md_;  // EVP_MD_CTX
};

}  // namespace kelvra::userbackup
