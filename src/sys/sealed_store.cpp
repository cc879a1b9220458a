/*
 * Keeps secrets as encrypted text files: Seal encrypts, encodes and writes, and Open runs the same
 * steps backwards. The key comes from a callback that is asked anew on each call, with true from
 * Seal, which may create it, and false from Open, which may not. Open turns the expected failures
 * into the owner's own errors and passes other read and key errors through as they are.
 */
#include "sys/sealed_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/ascii.hpp"
#include "base/codec.hpp"
#include "base/files.hpp"
#include "base/oserror.hpp"
#include "sys/seal.hpp"

namespace kelvra::sys {

base::Result<void> SealedStore::Seal(const std::string& path, std::string_view aad, std::string_view plain) const {
  auto k = key_(true);
  if (!k) return base::Fail(k.error());
  auto sealed = GCMSeal(*k, aad, plain);
  if (!sealed) return base::Fail(sealed.error());
  if (base::Error err = base::MkdirAll(path.substr(0, path.find_last_of('/')), 0700)) return base::Fail(err);
  return base::WriteFileAtomic(path, base::Base64(*sealed) + "\n", 0600);
}

base::Result<std::string> SealedStore::Open(const std::string& path, std::string_view aad,
                                            std::string_view name) const {
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist())) return base::Fail(words_.missing(name));
    return text;
  }
  auto k = key_(false);
  if (!k) return k;
  auto raw = base::Base64Decode(base::ascii::TrimSpace(*text));
  // This only rules out data shorter than a nonce. Data of 12 to 27 bytes gets past it, is refused
  // by GCMOpen for want of a full tag, and so counts as undecryptable.
  if (!raw || raw->size() < kSealNonce) return base::Fail(words_.corrupt(name));
  std::string plain;
  if (!GCMOpen(*k, aad, *raw, plain)) return base::Fail(words_.undecryptable(name));
  return plain;
}

base::Result<void> SealedStore::Remove(const std::string& path) const {
  // A file that is already gone does not end the call, because temporaries may still lie beside
  // it.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", path, errno));
  return base::RemoveAtomicTemporaries(path);
}

SealedStore::Key SealKeyFile(std::string path, std::function<base::Error()> missing) {
  // Both values move into the closure, which outlives this call.
  return [path = std::move(path), missing = std::move(missing)](bool create) -> base::Result<std::string> {
    auto k = SealKey(path, create);
    // Only an absent key file gets the owner's words; a malformed one keeps the message from
    // SealKey.
    if (!k && !create && base::Is(k.error(), base::ErrNotExist())) return base::Fail(missing());
    return k;
  };
}

base::Result<std::vector<std::string>> SealedNames(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotExist())) return out;
    return base::Fail(entries.error());
  }
  // The size test drops a file named just ".enc", whose entry name would be empty.
  for (const base::DirEntry& e : *entries)
    if (!e.dir && e.name.size() > 4 && e.name.ends_with(".enc")) out.push_back(e.name.substr(0, e.name.size() - 4));
  // Without the ending the order can differ ("a-b.enc" sorts before "a.enc").
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kelvra::sys
