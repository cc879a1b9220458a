// Sealed files on disk: each one base64 of nonce, ciphertext and tag
// (GCMSeal) and a line feed, mode 0600 in a 0700 directory, its additional
// data naming where it belongs. A seal goes through a temporary file of its
// own, flushed and renamed over the old file, so a crash leaves the old file
// or the new one whole; the temporary a killed seal leaves beside it goes
// with the file when it is removed.
//
// The owner of the files brings the key and the words for a file that does
// not open; the store takes no lock (writers serialise themselves).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::sys {

class SealedStore {
 public:
  // The 32-byte key; made when missing only with `create`.
  using Key = std::function<base::Result<std::string>(bool create)>;
  // The owner's error for an entry, given the entry's name.
  using Word = std::function<base::Error(std::string_view name)>;
  struct Words {
    Word missing;        // no file at the entry's path
    Word corrupt;        // not base64, or too short to hold a nonce
    Word undecryptable;  // the key does not open it (wrong or replaced key, moved or edited file)
  };

  SealedStore(Key key, Words words) : key_(std::move(key)), words_(std::move(words)) {}

  // Seals `plain` with `aad` under the key (made when missing) into `path`,
  // its directory made 0700 when missing.
  base::Result<void> Seal(const std::string& path, std::string_view aad, std::string_view plain) const;
  // The plain bytes of the entry `name` at `path`: the file is read first,
  // then the key (never made).
  base::Result<std::string> Open(const std::string& path, std::string_view aad, std::string_view name) const;
  // Removes the file and the temporaries killed seals left beside it; a
  // missing file is no error. Errors read "remove <path>: ...".
  base::Result<void> Remove(const std::string& path) const;
  base::Result<std::string> key(bool create) const { return key_(create); }

 private:
  Key key_;
  Words words_;
};

// The key of a key file (SealKey): when it is missing and not to be made,
// `missing` words the error.
SealedStore::Key SealKeyFile(std::string path, std::function<base::Error()> missing);

// The entry names of a directory of sealed files: its entries ending in
// ".enc" that are not directories themselves, less the ending, in byte
// order; a missing directory lists none.
base::Result<std::vector<std::string>> SealedNames(const std::string& dir);

}  // namespace kelvra::sys
