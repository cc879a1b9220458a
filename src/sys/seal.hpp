// AES-256-GCM sealing of small secrets kept on disk: a fresh 12-byte nonce
// from the kernel's random source for every seal, the 16-byte tag after the
// ciphertext, and additional data that binds the sealed bytes to where they
// belong (a file moved elsewhere no longer opens).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::sys {

inline constexpr size_t kSealNonce = 12;
inline constexpr size_t kSealTag = 16;
inline constexpr size_t kSealKey = 32;

// n bytes of the system's cryptographic random source.
base::Result<std::string> RandomBytes(size_t n);
// nonce || ciphertext || tag of plain under the 32-byte key.
base::Result<std::string> GCMSeal(const std::string& key, std::string_view aad, std::string_view plain);
// The plain bytes of nonce || ciphertext || tag; false when the bytes are too
// short, the tag does not match or the cipher fails.
bool GCMOpen(const std::string& key, std::string_view aad, std::string_view sealed, std::string& plain);

// The 32-byte key of a key file that holds it in standard base64 and a line
// feed (white space around it is accepted). With `create`, a missing or empty
// file is first made from fresh random bytes, complete, mode 0600 in a 0700
// directory, and linked into place (ReadOrCreateSecret: the first writer
// wins, no reader meets half a key). Without it, a missing file is an error
// that tests as ErrNotExist. Anything that is not 32 bytes of base64 is
// "%s is not a valid key (32 bytes, base64)" (the path).
base::Result<std::string> SealKey(const std::string& path, bool create);

}  // namespace kelvra::sys
