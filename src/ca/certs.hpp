// The issued-certificate ledger (certs.json): what the authority signed, its
// revocations, and the denylist the panel carries to the nodes.
//
// The ledger operations themselves are methods of CA (ca.hpp); every one is a
// transaction under the exclusive flock of certs.lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::ca {

// One ledger entry, keyed by its normalised serial.
struct certRecord {
  std::string CommonName;
  std::string OU;
  base::Time NotBefore;
  base::Time NotAfter;
  std::optional<base::Time> RevokedAt;
  std::string Reason;
  std::string RevokedBy;
  // A renewal made with this certificate: the serial of the renewed one,
  // and the moment from which this one is refused (the renewal plus a short
  // overlap, or the first use of the renewed one, whichever comes first).
  std::string SupersededBy;
  std::optional<base::Time> SupersededAt;
};
KV_RECORD(certRecord, KV_FIELD(CommonName, R"(json:"common_name")"), KV_FIELD(OU, R"(json:"ou")"),
          KV_FIELD(NotBefore, R"(json:"not_before")"), KV_FIELD(NotAfter, R"(json:"not_after")"),
          KV_FIELD(RevokedAt, R"(json:"revoked_at,omitempty")"), KV_FIELD(Reason, R"(json:"reason,omitempty")"),
          KV_FIELD(RevokedBy, R"(json:"revoked_by,omitempty")"),
          KV_FIELD(SupersededBy, R"(json:"superseded_by,omitempty")"),
          KV_FIELD(SupersededAt, R"(json:"superseded_at,omitempty")"));

// How long a renewed certificate stays accepted beside its successor while
// the successor is not yet in use: a holder that renewed has that long to
// switch over.
inline constexpr int64_t kSupersedeOverlap = 15 * base::Duration::Minute;

using certTable = std::map<std::string, certRecord>;

// A certificate as the ledger reports it, revoked or not.
struct Revocation {
  std::string Serial;
  std::string CommonName;
  std::string OU;
  std::string Reason;
  base::Time RevokedAt;  // the zero time when not revoked
  std::string RevokedBy;
  base::Time NotAfter;
};
KV_RECORD(Revocation, KV_FIELD(Serial, R"(json:"serial")"), KV_FIELD(CommonName, R"(json:"common_name")"),
          KV_FIELD(OU, R"(json:"ou,omitempty")"), KV_FIELD(Reason, R"(json:"reason")"),
          KV_FIELD(RevokedAt, R"(json:"revoked_at")"), KV_FIELD(RevokedBy, R"(json:"revoked_by")"),
          KV_FIELD(NotAfter, R"(json:"not_after")"));

// The revocation list as distributed: serials ascending in byte order.
struct Denylist {
  std::vector<std::string> Serials;
  std::vector<Revocation> Records;
  std::string Generation;
  base::Time GeneratedAt;
};
KV_RECORD(Denylist, KV_FIELD(Serials, R"(json:"serials")"), KV_FIELD(Records, R"(json:"records")"),
          KV_FIELD(Generation, R"(json:"generation")"), KV_FIELD(GeneratedAt, R"(json:"generated_at")"));

// Causes of the two Revoke failures callers tell apart (base::Is).
extern const base::Error ErrNoCertificate;  // "this authority has no certificate on record for that node"
extern const base::Error ErrSelfRevoke;     // "a caller may not revoke the certificate it is presenting"

// The 16 hexadecimal digits naming a set of serials: the start of the
// SHA-256 of the sorted serials joined by line feeds.
std::string Generation(std::vector<std::string> serials);

// Removes the entries whose not_after plus 24 hours lies before now.
bool pruneCerts(certTable& table, base::Time now);

// Whether an entry is refused at `now`: revoked, or superseded by a renewal.
bool retired(const certRecord& rec, base::Time now);

// The Revocation form of an entry at `now`: a superseded one reads as
// revoked from the moment it was superseded.
Revocation revocationOf(const std::string& serial, const certRecord& rec, base::Time now);

}  // namespace kelvra::ca
