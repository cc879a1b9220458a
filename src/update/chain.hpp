// The release trust chain: documents from the product repository verify
// against the pinned root keys, or against a working key that a root key
// certified for the purpose asked and has not revoked.
//
// Roots come from node.yaml's updates.repo.trust_roots, then the ".pub" files
// of /etc/kelvra/trusted-keys.d, and only when both give none and node.yaml
// names no repository, from the built-in release key. A repoTrust is made
// afresh for one operation and used by one thread; it changes only its
// in-memory UpdateTrust (working-key records, revoked marks, the revocation
// serial), which a caller that wants them kept saves under the writers' lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "state/node.hpp"
#include "update/minisign.hpp"
#include "update/trust.hpp"

namespace kelvra::update {

// The product's release root, as the 56-character base64 key line.
inline constexpr std::string_view kBuiltinReleaseKey = "RWQ2yJ2cnf+iHhtMnkdDdp89krfzIRxB195U7IZ821Qh4lSQNyp2F7Cr";
// Its key id, computed once; empty when it does not parse.
const std::string& builtinRootID();

// The root keys in the order found, without repeated ids.
base::Result<std::vector<PublicKey>> rootKeys(const state::NodeState* node);
// rootKeys of loadNodeOrNone.
base::Result<std::vector<PublicKey>> trustedKeys();
// None when node.yaml does not exist, else LoadNode's answer.
base::Result<std::optional<state::NodeState>> loadNodeOrNone();

// A document whose signature held.
struct verified {
  std::string body;
  Signature sig;
  PublicKey key;
  bool byRoot = false;
};

// A certified working key.
struct workingKey {
  PublicKey pub;
  int64_t serial = 0;
  std::set<std::string> purposes;
  base::Time notBefore, notAfter;  // UTC, whole seconds
  std::string issuedBy, comment;
};

// kelvra/keys/<key id>.cert.
struct workingKeyCert {
  int64_t Schema = 0;
  std::string KeyID, Pubkey, Comment;
  std::vector<std::string> Purpose;
  std::string NotBefore, NotAfter;
  int64_t Serial = 0;
  std::string Issued, Issuer;
};
KV_RECORD(workingKeyCert, KV_FIELD(Schema, R"(json:"schema")"), KV_FIELD(KeyID, R"(json:"key_id")"),
          KV_FIELD(Pubkey, R"(json:"pubkey")"), KV_FIELD(Comment, R"(json:"comment")"),
          KV_FIELD(Purpose, R"(json:"purpose")"), KV_FIELD(NotBefore, R"(json:"not_before")"),
          KV_FIELD(NotAfter, R"(json:"not_after")"), KV_FIELD(Serial, R"(json:"serial")"),
          KV_FIELD(Issued, R"(json:"issued")"), KV_FIELD(Issuer, R"(json:"issuer")"));

struct revocationEntry {
  std::string KeyID, Since, Reason;
};
KV_RECORD(revocationEntry, KV_FIELD(KeyID, R"(json:"key_id")"), KV_FIELD(Since, R"(json:"since")"),
          KV_FIELD(Reason, R"(json:"reason")"));

// kelvra/keys/revocations.json.
struct revocationList {
  int64_t Schema = 0, Serial = 0;
  std::string Issued;
  std::vector<revocationEntry> Revoked;
};
KV_RECORD(revocationList, KV_FIELD(Schema, R"(json:"schema")"), KV_FIELD(Serial, R"(json:"serial")"),
          KV_FIELD(Issued, R"(json:"issued")"), KV_FIELD(Revoked, R"(json:"revoked")"));

struct repoTrust {
  std::string repo;  // the repository root URL, no trailing slash
  std::optional<state::NodeState> node;
  std::vector<PublicKey> roots;
  std::set<std::string> rootIDs;
  UpdateTrust trust;
  std::map<std::string, update::workingKey> certs;  // only successes
  std::optional<revocationList> revs;
  bool revDone = false;
  base::Error revErr;
  // The clock of the working keys' windows (UTC).
  std::function<base::Time()> now = [] { return base::Time::Now().UTC(); };

  // Fetches a document and its ".minisig" and verifies them for the purpose.
  base::Result<verified> fetchVerified(const std::string& url, const std::string& purpose);
  // Verifies bytes in hand: by a root for any purpose, else by a working key
  // certified for the purpose.
  base::Result<verified> verifySigned(std::string_view body, std::string_view sigFile, const std::string& purpose);
  // Fetches and verifies a document only a root may sign.
  base::Result<verified> verifyRootSigned(const std::string& url);
  // The working key of that id, certified, within its window (an hour of
  // skew either side), for the purpose and not revoked; every failure a
  // refusal of kind "key".
  base::Result<update::workingKey> workingKey(const std::string& keyID, const std::string& purpose);
  base::Result<update::workingKey> fetchWorkingKey(const std::string& keyID);
  base::Error checkRevoked(const std::string& keyID);
  base::Result<revocationList> fetchRevocations();

 private:
  // The document at url and its signature file.
  base::Result<std::pair<std::string, std::string>> fetchPair(const std::string& url);
};

// The trust of an operation: the repository (the record's RepoURL, else the
// older apt source), its roots and the given state (or an empty one).
base::Result<repoTrust> newRepoTrust(const std::optional<state::NodeState>& node, const UpdateTrust* trust);
// newRepoTrust of loadNodeOrNone and LoadUpdateTrust.
base::Result<repoTrust> loadRepoTrust();

// The purposes sorted, joined by ", ".
std::string joinPurposes(const std::set<std::string>& purposes);

}  // namespace kelvra::update
