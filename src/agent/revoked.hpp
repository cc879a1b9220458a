// The revoked-serial list as the HTTPS server consults it on every request.
//
// Each lookup looks at the file's metadata and reads it again whenever its
// modification time, size or inode differ from the last load (so a list put
// back with an older time is read too); an absent file empties the set; a
// file that cannot be read keeps the last set and is looked at again on the
// next lookup. No path: nothing is ever refused.
//
// Threads: `mu_` is held for the comparison with the last load, the reload
// and the look-up in the set; the metadata is read before taking it.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kelvra::agent {

class RevocationList {
 public:
  // `parse` gives the canonical serials of the file's content;
  // `normalise` the canonical form of one serial.
  using Parse = std::function<std::vector<std::string>(std::string_view)>;
  using Normalise = std::function<std::string(std::string_view)>;
  RevocationList(std::string path, Parse parse, Normalise normalise)
      : path_(std::move(path)), parse_(std::move(parse)), normalise_(std::move(normalise)) {}

  bool Contains(std::string_view serial);

 private:
  std::string path_;
  Parse parse_;
  Normalise normalise_;
  std::mutex mu_;
  bool loaded_ = false;
  struct timespec mod_ {};
  off_t size_ = 0;
  ino_t ino_ = 0;
  dev_t dev_ = 0;
  std::set<std::string, std::less<>> set_;
};

}  // namespace kelvra::agent
