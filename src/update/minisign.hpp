// Minisign public keys and signatures, verified with Ed25519 (OpenSSL).
//
// Pure functions over bytes: nothing here reads a file or keeps state, so
// every function may run on any number of threads at once. Signatures come
// in the plain form "Ed" (the data is signed) and the pre-hashed form "ED"
// (the 64-byte unkeyed BLAKE2b-512 digest of the data is signed); a public
// key is always "Ed". Key ids are the 8 raw bytes in file order; their text
// is those bytes read as a little-endian number, printed as 16 lowercase hex
// digits (so in reverse order).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::update {

struct PublicKey {
  std::string ID;       // key id text
  std::string Comment;  // untrusted comment; empty without a comment line
  std::string id;       // 8 raw key-id bytes
  std::string key;      // 32-byte Ed25519 public key
};

struct Signature {
  std::string KeyID;             // signer's key id text
  std::string TrustedComment;    // covered by the global signature
  std::string UntrustedComment;  // covered by nothing
  std::string alg;               // "Ed" or "ED"
  std::string id;                // 8 raw key-id bytes
  std::string sig;               // 64 bytes over the data (or its BLAKE2b-512 for "ED")
  std::string globalSig;         // 64 bytes over sig followed by TrustedComment

  // The trusted comment's first word when it holds no "="; else empty.
  std::string TrustedKind() const;
  // Every word with "=" cut at its first "=" (empty names ignored, later
  // words win).
  std::map<std::string, std::string> TrustedFields() const;
};

// "signature was made by a different key" and "signature does not verify":
// every verification failure against a key wraps one of them.
const base::Error& ErrKeyMismatch();
const base::Error& ErrBadSignature();

base::Result<PublicKey> ParsePublicKey(std::string_view data);
base::Result<Signature> ParseSignature(std::string_view data);
// No error when sig holds for data under key.
base::Error Verify(const PublicKey* key, const Signature* sig, std::string_view data);
// The first key of the list that verified the signature. A signature that
// fails under a key of its own id ends the search at once.
base::Result<PublicKey> VerifyAny(const std::vector<const PublicKey*>& keys, const Signature& sig,
                                  std::string_view data);
base::Result<PublicKey> VerifyAny(const std::vector<PublicKey>& keys, const Signature& sig, std::string_view data);

// The key id text of 8 raw bytes.
std::string keyIDText(std::string_view raw);
// Standard base64 with padding, strictly: only the canonical encoding of
// some bytes is accepted.
base::Result<std::string> strictBase64(std::string_view text);

// Line handling of both formats: CR LF as LF, split at LF, trailing blank
// lines dropped.
std::vector<std::string_view> textLines(std::string_view data);
// The value after prefix with at most one leading space removed.
base::Result<std::string> commentValue(std::string_view line, std::string_view prefix);
struct splitKey {
  std::string comment, key;
};
base::Result<splitKey> split(std::string_view data, std::string_view prefix);

}  // namespace kelvra::update
