// What the update chain has accepted, kept in /var/lib/kelvra/update-trust.json:
// the anti-rollback floor, the last verified latest statement of each channel,
// the verified working keys, the highest revocation-list serial, the allowed
// downgrades, the last verified install and the open alarms. Also the refusal
// value every refusal of the chain carries, and the wording of time spans.
//
// Locking: readers (the trust view) load without a lock; the file is only
// ever replaced whole, so they see the old content or the new. A writer takes
// LockUpdateTrust before it loads and holds it until its Save is done, so two
// writers never lose each other's change; the operations that hold the node
// write lock take it after that one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::opreg {
struct Ctx;
}

namespace kelvra::update {

struct ChannelTrust {
  base::Time SignedAt, ExpiresAt, SeenAt;
  std::map<std::string, std::string> Packages;
  // No expiry, or `at` is past it.
  bool Stale(base::Time at) const;
};
KV_RECORD(ChannelTrust, KV_FIELD(SignedAt, R"(json:"signed_at")"), KV_FIELD(ExpiresAt, R"(json:"expires_at")"),
          KV_FIELD(SeenAt, R"(json:"seen_at")"), KV_FIELD(Packages, R"(json:"packages,omitempty")"));

struct TrustAlarm {
  std::string Kind, Message;
  base::Time Since, LastSeen;
  int64_t Count = 0;
};
KV_RECORD(TrustAlarm, KV_FIELD(Kind, R"(json:"kind")"), KV_FIELD(Message, R"(json:"message")"),
          KV_FIELD(Since, R"(json:"since")"), KV_FIELD(LastSeen, R"(json:"last_seen")"),
          KV_FIELD(Count, R"(json:"count")"));

struct DowngradeRecord {
  std::string Package, From, To;
  base::Time At;
  std::string Actor, Reason;
};
KV_RECORD(DowngradeRecord, KV_FIELD(Package, R"(json:"package")"), KV_FIELD(From, R"(json:"from")"),
          KV_FIELD(To, R"(json:"to")"), KV_FIELD(At, R"(json:"at")"), KV_FIELD(Actor, R"(json:"actor")"),
          KV_FIELD(Reason, R"(json:"reason,omitempty")"));

struct WorkingKeyTrust {
  int64_t Serial = 0;
  std::string Comment;
  std::vector<std::string> Purpose;
  base::Time NotBefore, NotAfter;
  std::string IssuedBy;
  base::Time SeenAt;
  bool Revoked = false;
};
KV_RECORD(WorkingKeyTrust, KV_FIELD(Serial, R"(json:"serial")"), KV_FIELD(Comment, R"(json:"comment,omitempty")"),
          KV_FIELD(Purpose, R"(json:"purpose,omitempty")"), KV_FIELD(NotBefore, R"(json:"not_before")"),
          KV_FIELD(NotAfter, R"(json:"not_after")"), KV_FIELD(IssuedBy, R"(json:"issued_by")"),
          KV_FIELD(SeenAt, R"(json:"seen_at")"), KV_FIELD(Revoked, R"(json:"revoked,omitempty")"));

struct UpdateTrust {
  std::string Note;
  std::map<std::string, std::string> HighestVersion;
  std::map<std::string, ChannelTrust> Channels;
  std::map<std::string, TrustAlarm> Alarms;
  std::vector<DowngradeRecord> Downgrades;
  base::Time LastVerifiedAt;
  int64_t RevocationSerial = 0;
  std::map<std::string, WorkingKeyTrust> WorkingKeys;

  // The maps are std::map and so always present; kept for the callers that
  // change a map, which the file's users call after every change.
  void Normalise() {}
  // Writes the file whole (a temporary of this writer's own, flushed, then
  // renamed over it).
  base::Error Save();
  // Opens or refreshes the alarm of `kind`; true when it is new.
  bool Raise(const std::string& kind, const std::string& message, base::Time at);
  // Removes the alarm of `kind`; true when one was open.
  bool Clear(const std::string& kind);
  // The open alarms, oldest first, ties in kind order.
  std::vector<TrustAlarm> OpenAlarms() const;
};
KV_RECORD(UpdateTrust, KV_FIELD(Note, R"(json:"_note")"),
          KV_FIELD(HighestVersion, R"(json:"highest_version,omitempty")"),
          KV_FIELD(Channels, R"(json:"channels,omitempty")"), KV_FIELD(Alarms, R"(json:"alarms,omitempty")"),
          KV_FIELD(Downgrades, R"(json:"downgrades,omitempty")"),
          KV_FIELD(LastVerifiedAt, R"(json:"last_verified_at")"),
          KV_FIELD(RevocationSerial, R"(json:"revocation_serial,omitempty")"),
          KV_FIELD(WorkingKeys, R"(json:"working_keys,omitempty")"));

// /var/lib/kelvra/update-trust.json.
std::string updateTrustPath();
// The state on disk; an empty one when the file does not exist. A file that
// does not decode fails with a message that says how to recover; it is never
// replaced on its own.
base::Result<UpdateTrust> LoadUpdateTrust();
// The writers' lock (flock of "/var/lib/kelvra/update-trust.json.lock"),
// held until the object goes away.
base::Result<base::FileLock> LockUpdateTrust();

// A refusal of the update chain: its kind ("key", "signature", "artifact",
// "rollback") and the wrapped error whose text is its message.
class errUpdateRefused : public base::ErrorValue {
 public:
  errUpdateRefused(std::string kind, base::Error err) : Kind(std::move(kind)), Err(std::move(err)) {}
  std::string Message() const override { return Err.Message(); }
  base::Error Unwrap() const override { return Err; }
  std::string_view TypeName() const override { return "*update.errUpdateRefused"; }
  std::string Kind;
  base::Error Err;
};

// A new refusal of `kind`; the format's %w argument stays findable through it.
template <class... A>
base::Error refuse(std::string kind, std::string_view format, const A&... args) {
  return base::MakeError<errUpdateRefused>(std::move(kind), base::Errorf(format, args...));
}

// Records a refusal as an alarm of its kind ("signature" when it carries
// none), logs a new alarm and saves; a failed save is logged, not returned.
void recordRefusal(const opreg::Ctx* ctx, UpdateTrust& trust, const base::Error& err);

// "%dm", "%dh%02dm" or "%d days".
std::string roundDuration(base::Duration d);
// "<span> ago", "in the future", or "— there has never been one" for the zero time.
std::string humanSince(base::Time t, base::Time now);
// The span until t, or "no time at all" once it has passed.
std::string humanUntil(base::Time t, base::Time now);

}  // namespace kelvra::update
