/*
 * Keeps two sets of named secrets, provider credentials and TSIG keys, as sealed files handled by
 * one shared SealedStore; the two differ there only in a table of file names, messages and a name
 * rule. A Put checks its arguments, turns the record into JSON and passes the text to seal; a Get
 * comes back the same way through openRecord. List is built on Get, so it opens each entry and
 * shows a placeholder for one that fails.
 */
#include "dns/credentials.hpp"

#include <dirent.h>
#include <openssl/sha.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "base/ascii.hpp"
#include "base/codec.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "dns/api.hpp"
#include "dns/model.hpp"
#include "sys/seal.hpp"

namespace kelvra::dns {

namespace {

std::string secretsDir(std::string dir) { return dir.empty() ? paths::Secrets() : dir; }

}  // namespace

base::Result<std::string> randomBytes(size_t n) { return sys::RandomBytes(n); }

// ---- the layout -------------------------------------------------------------------

namespace {

// FullMatch must cover the whole name, so "a/b" is refused rather than accepted for its "a". The
// piece is built from pointer and length because a string_view need not end in a NUL.
bool validName(const SealedNames& names, std::string_view name) {
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), names.rule());
}

}  // namespace

// keyPath() already runs in this initialiser list and reads dir_ and names_, so both must stay
// declared ahead of files_. The message callbacks hold a reference to the table, which therefore
// has to outlive the store; the two tables in this file are namespace-scope constants.
SealedStore::SealedStore(std::string dir, const SealedNames& names)
    : dir_(std::move(dir)),
      names_(names),
      files_(sys::SealKeyFile(keyPath(), [key = keyPath(), &names] { return base::Errorf(names.no_key, key); }),
             {
                 .missing = [&names](std::string_view name) { return base::New(names.not_found(name)); },
                 .corrupt = [&names](std::string_view name) { return base::Errorf(names.corrupt, name); },
                 .undecryptable = [key = keyPath(), &names](std::string_view name) {
                   // The key path is captured by value, so the callback does not depend on the
                   // store object's address.
                   return base::Errorf(names.undecryptable, name, key);
                 },
             }) {}

std::string SealedStore::keyPath() const { return dir_ + "/" + names_.key_file; }

// A plain join with no check of its own: seal, open, Has and Delete each test the name before they
// ask for a path.
std::string SealedStore::entryPath(std::string_view name) const {
  return dir_ + "/" + names_.entry_dir + "/" + std::string(name) + ".enc";
}

base::Error SealedStore::seal(std::string_view name, std::string_view plain) const {
  if (!validName(names_, name)) return base::Errorf(names_.bad_name, name);
  if (auto w = files_.Seal(entryPath(name), name, plain); !w) return w.error();
  // A base::Error is null on success, the reverse of a Result, so callers read a true value from
  // seal as failure.
  return nullptr;
}

base::Result<std::string> SealedStore::open(std::string_view name) const {
  // An unusable name can never have been stored (and must not become a path).
  if (!validName(names_, name)) return base::Fail(base::New(names_.not_found(name)));
  return files_.Open(entryPath(name), name, name);
}

// Tests for the path alone and decrypts nothing, so a corrupt entry still counts as present. A
// stat that fails for whatever reason reads as absent.
bool SealedStore::Has(std::string_view name) const {
  if (!validName(names_, name)) return false;
  struct stat st;
  return ::stat(entryPath(name).c_str(), &st) == 0;
}

base::Result<std::vector<std::string>> SealedStore::names() const {
  return sys::SealedNames(dir_ + "/" + names_.entry_dir);
}

base::Result<void> SealedStore::Delete(std::string_view name) const {
  // An unusable name was never stored, so removing it succeeds with nothing to do.
  if (!validName(names_, name)) return base::Ok();
  return files_.Remove(entryPath(name));
}

// ---- provider credentials ---------------------------------------------------------

namespace {

std::string credentialNotFound(std::string_view name) {
  return base::Sprintf("no DNS provider credential named %q (kelvctl dns credential set %s --token-stdin)", name,
                       name);
}

// Filled by position: the first six members are all C strings, so two swapped lines would still
// compile and only show up as wrong paths or messages.
const SealedNames kCredentialNames{
    "dns-provider.key",
    "dns-providers",
    "no DNS provider credentials on this node yet (%s is missing)",
    "invalid credential name %q (a-z0-9.-_, max 63)",
    "credential %q is corrupt",
    "credential %q could not be decrypted (wrong or replaced %s)",
    credentialNotFound,
    CredentialNameRule,
};

std::string tsigNotFound(std::string_view name) { return base::Sprintf("no TSIG key named %q on this node", name); }

const SealedNames kTSIGNames{
    "dns-tsig.key",
    "dns-tsig",
    "no TSIG keys on this node yet (%s is missing)",
    "invalid TSIG key name %q (a-z0-9.-_, max 63)",
    "TSIG key %q is corrupt",
    "TSIG key %q could not be decrypted (wrong or replaced %s)",
    tsigNotFound,
    TSIGNameRule,
};

// Shared by both Get methods. Fails either when the entry does not open or when its plain text is
// not the JSON of T; the error is passed on unchanged in both cases.
template <class T>
base::Result<T> openRecord(const SealedStore& s, std::string_view name) {
  auto plain = s.open(name);
  if (!plain) return base::Fail(plain.error());
  T out;
  if (auto r = base::UnmarshalJSON(*plain, out); !r) return base::Fail(r.error());
  return out;
}

}  // namespace

Store::Store(std::string dir) : sealed_(secretsDir(std::move(dir)), kCredentialNames) {}

base::Result<void> Store::Put(std::string_view name, std::string_view provider, std::string_view token,
                              std::string_view accountID, std::string_view apiURL, std::string_view createdAt) const {
  // seal tests the name as well, but checking here first means a bad name is reported ahead of an
  // empty token.
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), CredentialNameRule()))
    return base::Fail(base::Errorf(kCredentialNames.bad_name, name));
  // Trimming serves this test only; the record keeps the token exactly as given.
  if (base::ascii::TrimSpace(token).empty()) return base::Fail(base::New("empty token"));
  Credential c{std::string(provider), std::string(token), std::string(accountID), std::string(apiURL),
               std::string(createdAt)};
  if (base::Error err = sealed_.seal(name, base::ToJSON(c))) return base::Fail(err);
  return base::Ok();
}

base::Result<Credential> Store::Get(std::string_view name) const { return openRecord<Credential>(sealed_, name); }

base::Result<std::vector<CredentialInfo>> Store::List() const {
  auto names = sealed_.names();
  if (!names) return base::Fail(names.error());
  std::vector<CredentialInfo> out;
  for (const std::string& n : *names) {
    auto c = Get(n);
    // One entry that fails must not hide the others, so the error is dropped and only the name is
    // kept. With the key file gone, every entry ends up here. The token is left out of the
    // readable ones too.
    if (!c)
      out.push_back({.Name = n, .Provider = "unreadable"});
    else
      out.push_back({n, c->Provider, c->AccountID, c->APIURL, c->CreatedAt});
  }
  return out;
}

// ---- TSIG keys --------------------------------------------------------------------

const std::vector<std::string>& TSIGAlgorithms() {
  static const std::vector<std::string> all{"hmac-sha256", "hmac-sha384", "hmac-sha512", "hmac-sha1",
                                            "hmac-sha224"};
  return all;
}

// "HMAC-SHA512" passes, and Put then stores the caller's spelling rather than the one in the list.
bool TSIGAlgorithmAllowed(std::string_view algorithm) {
  for (const std::string& a : TSIGAlgorithms())
    if (base::ascii::EqualFold(a, algorithm)) return true;
  return false;
}

TSIGStore::TSIGStore(std::string dir) : sealed_(secretsDir(std::move(dir)), kTSIGNames) {}

base::Result<void> TSIGStore::Put(std::string_view name, std::string_view algorithm, std::string_view secret,
                                  std::string_view createdAt, std::string_view peer) const {
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), TSIGNameRule()))
    return base::Fail(base::Errorf(kTSIGNames.bad_name, name));
  if (!TSIGAlgorithmAllowed(algorithm)) {
    std::string all;
    for (const std::string& a : TSIGAlgorithms()) all += (all.empty() ? "" : ", ") + a;
    return base::Fail(base::Errorf("unsupported TSIG algorithm %q (one of: %s)", algorithm, all));
  }
  std::string_view trimmed = base::ascii::TrimSpace(secret);
  // Tested ahead of the base64 check so that blank input gets its own message.
  if (trimmed.empty()) return base::Fail(base::New("empty TSIG secret"));
  // The message never quotes the material itself.
  if (!base::Base64Decode(trimmed)) return base::Fail(base::Errorf("a TSIG secret is base64; %q is not", "…"));
  TSIGKey k{std::string(algorithm), std::string(secret), std::string(createdAt), std::string(peer)};
  if (base::Error err = sealed_.seal(name, base::ToJSON(k))) return base::Fail(err);
  return base::Ok();
}

base::Result<TSIGKey> TSIGStore::Get(std::string_view name) const { return openRecord<TSIGKey>(sealed_, name); }

base::Result<std::vector<TSIGKeyInfo>> TSIGStore::List() const {
  auto names = sealed_.names();
  if (!names) return base::Fail(names.error());
  std::vector<TSIGKeyInfo> out;
  for (const std::string& n : *names) {
    auto k = Get(n);
    // Works as in Store::List; a readable key is represented by its fingerprint, so the secret
    // stays out of the listing.
    if (!k)
      out.push_back({.Name = n, .Algorithm = "unreadable"});
    else
      out.push_back({n, k->Algorithm, TSIGFingerprint(k->Secret), k->Peer, k->CreatedAt});
  }
  return out;
}

base::Result<std::string> GenerateTSIGSecret(std::string_view algorithm) {
  // Lower-casing lets "HMAC-SHA384" reach its 48 bytes. The name is not checked against
  // TSIGAlgorithms: "hmac-sha256" and an unknown name both keep the default of 32. Base64
  // lengthens the result, so 64 bytes become 88 characters.
  std::string a = base::ascii::ToLower(algorithm);
  size_t n = 32;
  if (a == "hmac-sha1" || a == "hmac-sha224")
    n = 20;
  else if (a == "hmac-sha384")
    n = 48;
  else if (a == "hmac-sha512")
    n = 64;
  auto raw = randomBytes(n);
  if (!raw) return raw;
  return base::Base64(*raw);
}

std::string TSIGFingerprint(std::string_view secret) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Eight of the 32 digest bytes give the 16 digits, high half first: 0x6c indexes 6, then 12, and
  // yields "6c". The bytes are unsigned, so the shift cannot produce a negative index.
  for (int i = 0; i < 8; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

}  // namespace kelvra::dns
