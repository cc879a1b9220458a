/*
 * Reads minisign public keys and signatures and checks data against them with OpenSSL. Both
 * parsers cut the text into lines, decode the base64 strictly and check the length before slicing
 * out algorithm, key ID and key or signature bytes. Parsing proves nothing about authenticity: a
 * trusted comment may be relied on only after Verify or VerifyAny has succeeded. Verify compares
 * the key IDs first, then checks the signature over the data, then the one over the trusted
 * comment. VerifyAny tries several keys and tells a foreign key from a bad signature by the two
 * shared error values.
 */
#include "update/minisign.hpp"

#include <openssl/evp.h>

#include <memory>

#include "base/ascii.hpp"
#include "base/codec.hpp"
#include "base/fmt.hpp"
#include "textfmt/text.hpp"

namespace kelvra::update {
namespace {

// A key is 2 bytes of algorithm, 8 of key ID and 32 of Ed25519 key, 42 in all. A signature has the
// same first 10 bytes followed by 64 of signature, which makes 74.
constexpr size_t kKeyLen = 42, kSigLen = 74, kEd25519SigLen = 64;
constexpr std::string_view kUntrusted = "untrusted comment:", kTrusted = "trusted comment:";

// Every OpenSSL failure, from a key of the wrong length to a failed allocation, comes back as
// false, so a caller cannot mistake an error for a valid signature.
bool ed25519Verify(std::string_view key, std::string_view message, std::string_view sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest type stays null because Ed25519 does its own hashing; OpenSSL refuses a digest here
  // and offers only the one-shot verify call for this key type.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // The call may return 0 or a negative number on failure, so only an exact 1 counts.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string blake2b512(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

// One shared instance, wrapped with %w by the callers, so that base::Is can recognise it.
// VerifyAny relies on this to decide whether to try the next key.
const base::Error& ErrKeyMismatch() {
  static const base::Error e = base::New("signature was made by a different key");
  return e;
}

const base::Error& ErrBadSignature() {
  static const base::Error e = base::New("signature does not verify");
  return e;
}

// Prints the bytes from last to first, since the ID is a little-endian number: the bytes 01 02 03
// 04 05 06 07 08 become 0807060504030201.
std::string keyIDText(std::string_view raw) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // The test comes before the decrement, so index 0 is still visited and an empty input does not
  // wrap around.
  for (size_t i = raw.size(); i-- > 0;) {
    auto b = static_cast<unsigned char>(raw[i]);
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Decodes, encodes the result again and compares it with the input, so a spelling the decoder
// might tolerate is refused unless it differs only in the unused bits.
base::Result<std::string> strictBase64(std::string_view text) {
  auto bytes = base::Base64Decode(text);
  if (!bytes) return bytes;
  std::string canonical = base::Base64(*bytes);
  // The last character before the padding carries bits no byte uses; minisign takes any value there, so a
  // line that differs from the canonical form only in those bits is the same signature.
  size_t pad = canonical.size() - canonical.find_last_not_of('=') - 1;
  // Index of the last character before the padding. For QQ== the padding is 2 and the index 1;
  // QR== decodes to the same byte and differs only there, so it is accepted.
  size_t last = canonical.size() - pad - 1;
  // The test for padding has to come first. Without padding there are no spare bits, and for an
  // empty text the index above has wrapped around.
  bool spareBitsOnly = pad > 0 && canonical.size() == text.size() &&
                       std::string_view(canonical).substr(0, last) == text.substr(0, last) &&
                       std::string_view(canonical).substr(last + 1) == text.substr(last + 1);
  if (canonical != text && !spareBitsOnly) {
    // Counts the leading bytes that agree, so the message names the first differing position, or
    // the length of the shorter text if one begins with the other.
    size_t at = 0;
    while (at < canonical.size() && at < text.size() && canonical[at] == text[at]) at++;
    return base::Fail(base::New("illegal base64 data at input byte " + std::to_string(at)));
  }
  return bytes;
}

// Returns views into the data, which must outlive them. Blank lines at the end are dropped, but
// those in between stay, because the parsers go by position. Empty input gives no lines at all.
std::vector<std::string_view> textLines(std::string_view data) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string_view::npos) nl = data.size();
    std::string_view line = data.substr(start, nl - start);
    // A CR LF pair ends the line at the CR; a lone CR elsewhere stays.
    if (nl < data.size() && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  while (!lines.empty() && base::ascii::TrimSpace(lines.back()).empty()) lines.pop_back();
  return lines;
}

base::Result<std::string> commentValue(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return base::Fail(base::Errorf("line does not start with %q", prefix));
  line.remove_prefix(prefix.size());
  // Removes one space at most. Any further space belongs to the comment, and for the trusted
  // comment each byte is covered by the signature.
  if (line.starts_with(' ')) line.remove_prefix(1);
  return std::string(line);
}

base::Result<splitKey> split(std::string_view data, std::string_view prefix) {
  std::vector<std::string_view> lines = textLines(data);
  if (lines.empty()) return base::Fail(base::New("file is empty"));
  // Accepts a key file with its comment line or the bare base64 line. A comment line on its own is
  // not taken as a comment; it goes on as the key and fails in the base64 decoding.
  if (lines.size() >= 2 && lines[0].starts_with(prefix)) {
    auto comment = commentValue(lines[0], prefix);
    if (!comment) return base::Fail(comment.error());
    return splitKey{*comment, std::string(base::ascii::TrimSpace(lines[1]))};
  }
  return splitKey{"", std::string(base::ascii::TrimSpace(lines[0]))};
}

base::Result<PublicKey> ParsePublicKey(std::string_view data) {
  auto parts = split(data, kUntrusted);
  if (!parts) return base::Fail(base::Errorf("public key: %w", parts.error()));
  auto raw = strictBase64(parts->key);
  if (!raw) return base::Fail(base::Errorf("public key: not base64: %w", raw.error()));
  // The fixed offsets below depend on this exact length.
  if (raw->size() != kKeyLen)
    return base::Fail(base::Errorf("public key: is %d bytes, want %d", static_cast<int64_t>(raw->size()),
                                   static_cast<int64_t>(kKeyLen)));
  std::string alg = raw->substr(0, 2);
  // A key is marked Ed even when its signatures use the prehashed form ED, so only a signature may
  // carry either mark.
  if (alg != "Ed") return base::Fail(base::Errorf("public key: unsupported algorithm %q", alg));
  PublicKey k;
  k.id = raw->substr(2, 8);
  k.key = raw->substr(10, 32);
  k.ID = keyIDText(k.id);
  k.Comment = parts->comment;
  return k;
}

base::Result<Signature> ParseSignature(std::string_view data) {
  std::vector<std::string_view> lines = textLines(data);
  // Lines after the fourth are ignored.
  if (lines.size() < 4)
    return base::Fail(
        base::New("signature: want four lines (comment, signature, trusted comment, global signature)"));
  auto untrusted = commentValue(lines[0], kUntrusted);
  if (!untrusted) return base::Fail(base::Errorf("signature: %w", untrusted.error()));
  auto trusted = commentValue(lines[2], kTrusted);
  if (!trusted) return base::Fail(base::Errorf("signature: %w", trusted.error()));
  auto raw = strictBase64(base::ascii::TrimSpace(lines[1]));
  if (!raw) return base::Fail(base::Errorf("signature: not base64: %w", raw.error()));
  if (raw->size() != kSigLen)
    return base::Fail(base::Errorf("signature: is %d bytes, want %d", static_cast<int64_t>(raw->size()),
                                   static_cast<int64_t>(kSigLen)));
  auto global = strictBase64(base::ascii::TrimSpace(lines[3]));
  if (!global) return base::Fail(base::Errorf("signature: global signature is not base64: %w", global.error()));
  if (global->size() != kEd25519SigLen)
    return base::Fail(base::Errorf("signature: global signature is %d bytes, want %d",
                                   static_cast<int64_t>(global->size()), static_cast<int64_t>(kEd25519SigLen)));
  std::string alg = raw->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return base::Fail(base::Errorf("signature: unsupported algorithm %q", alg));
  Signature s;
  // Verify does not cover this comment, so no decision may rest on it.
  s.UntrustedComment = *untrusted;
  s.TrustedComment = *trusted;
  s.alg = alg;
  s.id = raw->substr(2, 8);
  s.KeyID = keyIDText(s.id);
  s.sig = raw->substr(10);
  s.globalSig = *global;
  return s;
}

// The first word of the trusted comment, unless it is a field: "agent version=2" gives "agent",
// while "version=2" gives an empty string.
std::string Signature::TrustedKind() const {
  std::vector<std::string> words = textfmt::fields(TrustedComment);
  if (words.empty() || words.front().find('=') != std::string::npos) return {};
  return words.front();
}

// Splits each word at its first equals sign, so a=b=c maps a to b=c. Words without a name or
// without the sign are skipped, and a repeated name keeps its last value.
std::map<std::string, std::string> Signature::TrustedFields() const {
  std::map<std::string, std::string> out;
  for (const std::string& word : textfmt::fields(TrustedComment)) {
    size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

base::Error Verify(const PublicKey* key, const Signature* sig, std::string_view data) {
  if (!key || !sig) return base::New("minisign: nil key or signature");
  // The ID only tells which key to use and proves nothing by itself. Checking it first lets a
  // signature by another key be reported as such and not as a corrupt one.
  if (sig->id != key->id) return base::Errorf("%w: signed with %s, pinned key is %s", ErrKeyMismatch(), sig->KeyID, key->ID);
  // Declared outside the branch because message may point into it until the verification is done.
  std::string digest;
  std::string_view message = data;
  if (sig->alg == "ED") {
    digest = blake2b512(data);
    message = digest;
  }
  if (!ed25519Verify(key->key, message, sig->sig))
    return base::Errorf("%w: the artifact does not match its signature", ErrBadSignature());
  // The second signature covers the 64 raw signature bytes followed by the comment without its
  // prefix. This ties the comment to this one signature, so it cannot be moved to another.
  if (!ed25519Verify(key->key, sig->sig + sig->TrustedComment, sig->globalSig))
    return base::Errorf("%w: the trusted comment does not match its signature", ErrBadSignature());
  return nullptr;
}

base::Result<PublicKey> VerifyAny(const std::vector<const PublicKey*>& keys, const Signature& sig,
                                  std::string_view data) {
  if (keys.empty()) return base::Fail(base::New("minisign: no trusted keys are pinned"));
  std::vector<std::string> ids;
  base::Error last;
  for (const PublicKey* key : keys) {
    if (!key) continue;
    ids.push_back(key->ID);
    base::Error err = Verify(key, &sig, data);
    if (!err) return *key;
    // The ID matched this key and the check still failed, so the error is final and the remaining
    // keys are not tried. Only a mismatch moves on to the next one.
    if (!base::Is(err, ErrKeyMismatch())) return base::Fail(err);
    last = err;
  }
  return base::Fail(base::Errorf("%w: signed with %s, trusted keys are %s (last: %v)", ErrKeyMismatch(), sig.KeyID,
                                 textfmt::Join(ids, ", "), last));
}

base::Result<PublicKey> VerifyAny(const std::vector<PublicKey>& keys, const Signature& sig, std::string_view data) {
  std::vector<const PublicKey*> ptrs;
  // The pointers refer to the caller's vector and are used only during this call; the key handed
  // back is a copy.
  for (const PublicKey& k : keys) ptrs.push_back(&k);
  return VerifyAny(ptrs, sig, data);
}

}  // namespace kelvra::update
