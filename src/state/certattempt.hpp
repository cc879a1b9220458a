// The certificate attempt ledger, /etc/kelvra/ssl/attempts.json: per
// certificate name, how the last issuance attempts went and what the last
// renewal run decided, with the back-off that keeps a failing order from
// hammering a certificate authority.
//
// Writers (RecordCertAttempt, RecordCertRenewals, ForgetCertAttempt) hold an
// exclusive flock on attempts.json.lock from the load to the rename, across
// processes; the file is replaced whole through the fixed temporary
// attempts.json.tmp (flushed with its directory). Readers take no lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::state {

struct CertAttemptEntry {
  base::Time At;
  std::string Outcome;  // "ok" or "failed"
  std::string Error;
};
KV_RECORD(CertAttemptEntry, KV_FIELD(At, R"(json:"at")"), KV_FIELD(Outcome, R"(json:"outcome")"),
          KV_FIELD(Error, R"(json:"error,omitempty")"));

// What the last renewal run decided for a name. A note without the CA's
// window carries the zero time in both window fields.
struct CertRenewalNote {
  base::Time At;
  std::string Source;  // "ari" or "schedule"
  bool Due = false;
  std::string Reason;
  base::Time WindowStart;
  base::Time WindowEnd;
  std::string ExplanationURL;
};
KV_RECORD(CertRenewalNote, KV_FIELD(At, R"(json:"at")"), KV_FIELD(Source, R"(json:"source")"),
          KV_FIELD(Due, R"(json:"due")"), KV_FIELD(Reason, R"(json:"reason,omitempty")"),
          KV_FIELD(WindowStart, R"(json:"window_start")"), KV_FIELD(WindowEnd, R"(json:"window_end")"),
          KV_FIELD(ExplanationURL, R"(json:"explanation_url,omitempty")"));

struct CertAttempt {
  std::string Name;  // the ledger key
  int64_t Failures = 0;
  base::Time LastAt;
  std::string LastOutcome;
  std::string LastError;
  std::vector<CertAttemptEntry> History;  // newest first, at most kCertHistory
  std::optional<CertRenewalNote> Renewal;

  // last_at, plus the back-off of min(failures, 7) when failures > 0.
  base::Time RetryAfter() const;
  bool Due(base::Time now) const { return !now.Before(RetryAfter()); }
};
KV_RECORD(CertAttempt, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Failures, R"(json:"failures")"),
          KV_FIELD(LastAt, R"(json:"last_at")"), KV_FIELD(LastOutcome, R"(json:"last_outcome")"),
          KV_FIELD(LastError, R"(json:"last_error,omitempty")"), KV_FIELD(History, R"(json:"history,omitempty")"),
          KV_FIELD(Renewal, R"(json:"renewal,omitempty")"));

struct CertAttempts {
  std::vector<CertAttempt> Attempts;

  // The first record whose key is name's key; nullptr when none.
  const CertAttempt* For(std::string_view name) const;
  // True when the name has no record, else that record's Due.
  bool Due(std::string_view name, base::Time now) const;
};
KV_RECORD(CertAttempts, KV_FIELD(Attempts, R"(json:"attempts,omitempty")"));

inline constexpr size_t kCertAttemptCap = 2000;
inline constexpr size_t kCertHistory = 5;
inline constexpr size_t kCertErrorBytes = 600;

// /etc/kelvra/ssl/attempts.json and its lock file.
std::string CertAttemptsPath();
std::string CertAttemptsLockPath();

// The wait after the n-th consecutive failure (n >= 1; 7 and more: 7 days).
base::Duration certAttemptBackoff(int64_t failures);
// One trailing "." dropped, then white space trimmed, then lower-cased.
std::string certAttemptKey(std::string_view name);
// The stored form of an error: trimmed, redacted, one line, single spaces,
// at most 600 bytes (cut at a character boundary) plus "…".
std::string trimAttemptError(std::string_view text);
// At most 2000 records: failing ones first, then the most recent.
std::vector<CertAttempt> capCertAttempts(const std::vector<CertAttempt>& list);

// The ledger's exclusive lock, held until the object goes away or Release.
class CertAttemptLock {
 public:
  CertAttemptLock(CertAttemptLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  CertAttemptLock& operator=(CertAttemptLock&&) = delete;
  ~CertAttemptLock() { Release(); }
  void Release();

 private:
  friend base::Result<CertAttemptLock> certAttemptLock();
  explicit CertAttemptLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};
// Creates /etc/kelvra/ssl (0700) when missing, opens the lock file (0600)
// and blocks until the exclusive lock is granted.
base::Result<CertAttemptLock> certAttemptLock();

// The records; a missing, unreadable or malformed file gives none.
std::vector<CertAttempt> LoadCertAttempts();
// Sorts by key (stable) and replaces the file. Callers hold the lock.
base::Result<void> SaveCertAttempts(std::vector<CertAttempt> list);

// Records one attempt; an empty error text is a success. An empty key
// records nothing.
base::Result<void> RecordCertAttempt(std::string_view name, std::string_view errText, base::Time now);
// Stores each note on its name's record (creating the record when needed).
base::Result<void> RecordCertRenewals(const std::map<std::string, CertRenewalNote>& notes);
// Removes the name's records; writes nothing when there were none.
base::Result<void> ForgetCertAttempt(std::string_view name);

}  // namespace kelvra::state
