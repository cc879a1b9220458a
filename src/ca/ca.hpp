// The panel's certificate authority, opened from one CA directory:
//
//   ca.crt, ca.key        the ECDSA P-256 root (0644, 0600)
//   server.crt/.key       the authority's own HTTPS pair
//   certs.json/.lock      the issued-certificate ledger (certs.hpp)
//   tokens.json/.lock     the join tokens (token.hpp)
//   admitted.json/.lock, firewall.json   the admission firewall (firewall.hpp)
//
// After Init/Open the root, its key and certPEM are only read, so one CA may
// serve any number of concurrent callers. `mu_` guards only `tokens_`, the
// token table as last loaded or written; it is taken after a store's flock
// and never held across file operations. Every store operation opens its own
// lock file afresh, which serialises it against other threads and processes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "ca/certs.hpp"
#include "ca/firewall.hpp"
#include "ca/openssl.hpp"
#include "ca/token.hpp"

namespace kelvra::ca {

// A host name's first label ("node1" of "node1.example.com").
inline std::string_view firstLabel(std::string_view name) { return name.substr(0, name.find('.')); }
// A time as the stores write it: UTC RFC 3339, whole seconds.
inline std::string stampSeconds(base::Time t) {
  return t.UTC().Truncate(base::Duration(base::Duration::Second)).RFC3339();
}

// A TLS key pair: the chain as PEM (leaf first, then the root), the key, and
// the parsed leaf.
struct KeyPair {
  std::string chain_pem;
  std::string key_pem;
  std::vector<Certificate> chain;
  PrivateKey key;
  Certificate leaf;
};

// What a signed leaf may name besides its common name, which is its one DNS
// name: the IP addresses the caller vouches for (canonical text). A request
// naming any other DNS name or address is refused.
struct NameBounds {
  std::vector<std::string> ips;
  // When set, exactly the leaf's organisational units (none when empty),
  // whatever the request asks.
  std::optional<std::vector<std::string>> units;
  // When set, a requested address outside `ips` is left out of the leaf and
  // listed here, rather than refusing the request.
  std::vector<std::string>* left_out = nullptr;
};

class CA {
 public:
  // Creates a root in dir unless it already holds ca.crt, then opens it.
  static base::Result<std::unique_ptr<CA>> Init(const std::string& dir, const std::string& common_name);
  // Loads the root, its key and the token table.
  static base::Result<std::unique_ptr<CA>> Open(const std::string& dir);

  const std::string& Dir() const { return dir_; }
  const Certificate& Cert() const { return cert_; }
  // ca.crt exactly as read: what the authority hands out as its certificate.
  const std::string& CertPEM() const { return certPEM_; }
  // Lowercase hex SHA-256 of the root's DER; Pin() is its first 16 digits.
  std::string Fingerprint() const;
  std::string Pin() const { return Fingerprint().substr(0, 16); }

  // ---- issuance -------------------------------------------------------------
  // Signs a leaf from a verified request and enters it in the ledger; a
  // ledger failure fails the issuance. Returns the DER.
  base::Result<std::string> sign(const CertRequest& req, base::Duration lifetime,
                                 const std::vector<ExtKeyUsage>& usages, std::string_view default_ou,
                                 const NameBounds& bounds) const;
  // A 30-day client certificate (PEM) and its new key (SEC 1 PEM). Writes nothing.
  base::Result<std::pair<std::string, std::string>> IssueClient(const std::string& common_name,
                                                                const std::string& ou) const;
  // The service's own pair from server.crt/server.key, renewed when due or
  // issued for another host.
  base::Result<KeyPair> ServerPair(const std::string& host, const std::vector<std::string>& ips) const;

  // ---- ledger (certs.cpp) --------------------------------------------------
  base::Result<void> record(std::string_view der) const;
  base::Result<std::vector<Revocation>> Revoke(std::string node, std::string serial, std::string common_name,
                                               std::string reason, std::string actor,
                                               std::string presenting) const;
  // Fails closed: an unreadable ledger counts as a revocation. A
  // certificate superseded by a renewal counts as revoked once its overlap
  // ended.
  std::pair<bool, Revocation> IsRevoked(std::string_view serial) const;
  // Records that `renewed` was issued by a renewal made with `presented`:
  // the presented certificate is refused after kSupersedeOverlap or once the
  // renewed one is presented, and an earlier renewal made with it that was
  // never used is refused at once.
  base::Result<void> Supersede(std::string_view presented, std::string_view renewed) const;
  // A certificate presented to the service: the ones it superseded are
  // refused from now on.
  base::Result<void> Presented(std::string_view serial) const;
  base::Result<ca::Denylist> Denylist() const;
  // Every entry, the latest not_after first.
  base::Result<std::vector<Revocation>> Issued() const;
  // Refuses a common name whose holder (its name in one form, base::FoldName,
  // and its role) holds a certificate in force under another spelling: a
  // name that differs from another only in case or in how it is written
  // would be that holder to the caps, the paces and the logs. Revoked,
  // superseded and expired certificates hold no name.
  base::Result<void> HolderFree(const std::string& common_name, const std::string& role) const;
  base::Result<void> withCerts(const std::function<base::Result<bool>(certTable&)>& change) const;
  base::Result<certTable> readCerts() const;
  base::Result<void> writeCerts(const certTable& table) const;
  std::string certsPath() const { return dir_ + "/certs.json"; }

  // ---- join tokens (token.cpp) ----------------------------------------------
  base::Result<std::string> NewToken(const std::string& label, base::Duration lifetime);
  // The token's node label; the token is spent.
  base::Result<std::string> UseToken(std::string_view token);
  // Checks the token, then runs `use` with its node label and spends the
  // token only when `use` succeeds, all under the token store's lock: a
  // request refused after the check leaves the token as it was, and of two
  // racing callers only one gets to `use` it. An unusable token gives
  // ErrInvalidToken without calling `use`; `use`'s error is returned as is.
  // Whether the token is one of this authority's, unused and unexpired, as
  // the store stands: looked at without the store's lock and without
  // spending it (SpendTokenFor decides), so that a source that sent only
  // valid tokens is told apart from a guesser beside it at little cost.
  bool TokenOpen(std::string_view token) const;
  base::Result<std::string> SpendTokenFor(std::string_view token,
                                          const std::function<base::Result<void>(const std::string& label)>& use);
  base::Result<int> RevokeTokens(const std::string& label);
  base::Result<void> withTokens(const std::function<base::Result<bool>(tokenTable&)>& change);
  base::Result<tokenTable> readTokens() const;
  base::Result<void> writeTokens(const tokenTable& table) const;
  base::Result<void> loadTokens();
  tokenTable Tokens() const;

  // ---- admission firewall (firewall.cpp) ------------------------------------
  base::Result<std::string> FirewallFragment() const;
  base::Result<void> SetFirewall(std::string fragment) const;
  base::Result<void> Admit(std::string name, const std::vector<std::string>& addresses, base::Time expiry,
                           const std::string& source) const;
  base::Result<void> Settle(std::string name, std::string_view peer) const;
  base::Result<int> Withdraw(std::string name, bool pending_only) const;
  base::Result<int> Forget(std::string_view address) const;
  base::Result<std::vector<Admission>> Admissions() const;
  bool Admitted(std::string_view peer) const;
  base::Result<void> RenderFirewall() const;
  base::Result<void> PruneFirewall() const;

  // The clock, the fragment loader ("nft -f <path>") and the local-address
  // test; tests replace them.
  std::function<base::Time()> clock = [] { return base::Time::Now().UTC(); };
  std::function<base::Result<void>(const std::string&)> applyFragment;
  std::function<bool(const std::string&)> isLocalAddress;

 private:
  CA();
  base::Result<void> withAdmissions(
      bool write, const std::function<base::Result<bool>(std::vector<Admission>&)>& change) const;

  std::string dir_;
  Certificate cert_;
  std::string certPEM_;
  PrivateKey key_;
  mutable std::mutex mu_;
  tokenTable tokens_;  // guarded by mu_
};

// The moment two thirds of the way from start to end (nanosecond arithmetic,
// multiplied before dividing).
base::Time RenewAt(base::Time start, base::Time end);

// A uniformly random 128-bit serial, big-endian bytes.
base::Result<std::string> newSerial();

// Writes one PEM block to path with mode, atomically.
base::Result<void> writePEM(const std::string& path, std::string_view type, std::string_view der, mode_t mode);

// A request for one key: the common name, exactly one organisational unit
// (even an empty one), the DNS names and addresses as given.
base::Result<CertRequest> requestFor(const PrivateKey& key, const std::string& common_name, const std::string& ou,
                                     const std::vector<std::string>& dns, const std::vector<std::string>& ips);

// The pair from a certificate file, its key file and the CA's PEM, which
// follows the certificate in the chain. The key must match the certificate.
base::Result<KeyPair> loadPair(const std::string& cert_path, const std::string& key_path,
                               std::string_view ca_pem);

}  // namespace kelvra::ca
