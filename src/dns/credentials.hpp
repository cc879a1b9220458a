// The two sealed stores under /etc/kelvra/secrets: hosted-provider
// credentials (dns-provider.key, dns-providers/<name>.enc) and TSIG keys
// (dns-tsig.key, dns-tsig/<name>.enc).
//
// One engine seals both: AES-256-GCM under a 32-byte node-local key, a fresh
// 12-byte nonce per write, the entry's name as additional data (a file moved
// to another name does not open), base64 text with a final line feed. The key
// is made once, linked into place complete (the first writer wins, no reader
// meets half a key); entries are replaced through a temporary file and a
// rename, so a failed write keeps the entry that was there.
//
// The stores take no lock: writes come from mutating operations under the
// node write lock, reads may run beside them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "sys/sealed_store.hpp"

namespace re2 {
class RE2;
}

namespace kelvra::dns {

// What tells the two stores apart: file names and message texts.
struct SealedNames {
  const char* key_file;       // "dns-provider.key"
  const char* entry_dir;      // "dns-providers"
  const char* no_key;         // "... (%s is missing)": the key path
  const char* bad_name;       // "invalid ... name %q ...": the name
  const char* corrupt;        // "... %q is corrupt": the name
  const char* undecryptable;  // "... %q could not be decrypted (wrong or replaced %s)": name, key path
  std::string (*not_found)(std::string_view name);
  const re2::RE2& (*rule)();
};

// The layout and names of one store over the node's sealed files: sealed
// bytes in, sealed bytes out, no record type.
class SealedStore {
 public:
  SealedStore(std::string dir, const SealedNames& names);

  const std::string& dir() const { return dir_; }
  std::string keyPath() const;
  std::string entryPath(std::string_view name) const;

  // Checks the name, then seals `plain` under the key (made when missing).
  base::Error seal(std::string_view name, std::string_view plain) const;
  // The plain bytes of an entry: entry read first, then the key (never made).
  base::Result<std::string> open(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Entry names (files ending in ".enc", no directories), byte order; a
  // missing directory lists none.
  base::Result<std::vector<std::string>> names() const;
  // Removes the entry (and what killed seals left of it).
  base::Result<void> Delete(std::string_view name) const;
  // The store key, made when missing and `create`.
  base::Result<std::string> key(bool create) const { return files_.key(create); }

 private:
  std::string dir_;
  const SealedNames& names_;
  sys::SealedStore files_;
};

// ---- provider credentials ---------------------------------------------------------

struct Credential {
  std::string Provider;
  std::string Token;
  std::string AccountID;
  std::string APIURL;
  std::string CreatedAt;
};
KV_RECORD(Credential, KV_FIELD(Provider, R"(json:"provider")"), KV_FIELD(Token, R"(json:"token")"),
          KV_FIELD(AccountID, R"(json:"account_id,omitempty")"), KV_FIELD(APIURL, R"(json:"api_url,omitempty")"),
          KV_FIELD(CreatedAt, R"(json:"created_at,omitempty")"));

struct CredentialInfo {
  std::string Name;
  std::string Provider;
  std::string AccountID;
  std::string APIURL;
  std::string CreatedAt;
};
KV_RECORD(CredentialInfo, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Provider, R"(json:"provider")"),
          KV_FIELD(AccountID, R"(json:"account_id,omitempty")"), KV_FIELD(APIURL, R"(json:"api_url,omitempty")"),
          KV_FIELD(CreatedAt, R"(json:"created_at,omitempty")"));

class Store {
 public:
  // The store under `dir`; empty means /etc/kelvra/secrets.
  explicit Store(std::string dir = "");

  base::Result<void> Put(std::string_view name, std::string_view provider, std::string_view token,
                         std::string_view accountID, std::string_view apiURL, std::string_view createdAt) const;
  base::Result<Credential> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return sealed_.Has(name); }
  base::Result<std::vector<CredentialInfo>> List() const;
  base::Result<void> Delete(std::string_view name) const { return sealed_.Delete(name); }
  const SealedStore& sealed() const { return sealed_; }

 private:
  SealedStore sealed_;
};

// ---- TSIG keys --------------------------------------------------------------------

struct TSIGKey {
  std::string Algorithm;
  std::string Secret;
  std::string CreatedAt;
  std::string Peer;
};
KV_RECORD(TSIGKey, KV_FIELD(Algorithm, R"(json:"algorithm")"), KV_FIELD(Secret, R"(json:"secret")"),
          KV_FIELD(CreatedAt, R"(json:"created_at,omitempty")"), KV_FIELD(Peer, R"(json:"peer,omitempty")"));

struct TSIGKeyInfo {
  std::string Name;
  std::string Algorithm;  // "unreadable" when the entry cannot be opened
  std::string Fingerprint;
  std::string Peer;
  std::string CreatedAt;
};
KV_RECORD(TSIGKeyInfo, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Algorithm, R"(json:"algorithm")"),
          KV_FIELD(Fingerprint, R"(json:"fingerprint")"), KV_FIELD(Peer, R"(json:"peer,omitempty")"),
          KV_FIELD(CreatedAt, R"(json:"created_at,omitempty")"));

// The algorithms a key may use, in the order messages list them.
const std::vector<std::string>& TSIGAlgorithms();
// Allowed, ignoring case.
bool TSIGAlgorithmAllowed(std::string_view algorithm);

class TSIGStore {
 public:
  explicit TSIGStore(std::string dir = "");

  base::Result<void> Put(std::string_view name, std::string_view algorithm, std::string_view secret,
                         std::string_view createdAt, std::string_view peer) const;
  base::Result<TSIGKey> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return sealed_.Has(name); }
  base::Result<std::vector<TSIGKeyInfo>> List() const;
  base::Result<void> Delete(std::string_view name) const { return sealed_.Delete(name); }
  const SealedStore& sealed() const { return sealed_; }

 private:
  SealedStore sealed_;
};

// New material for the algorithm (lower-cased): 20 bytes for sha1 and
// sha224, 48 for sha384, 64 for sha512, else 32; standard base64.
base::Result<std::string> GenerateTSIGSecret(std::string_view algorithm);
// SHA-256 of the material text as stored, lower-case hex, first 16 digits.
std::string TSIGFingerprint(std::string_view secret);

// Random bytes from the system's source.
base::Result<std::string> randomBytes(size_t n);

}  // namespace kelvra::dns
