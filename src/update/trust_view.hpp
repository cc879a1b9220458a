// What the node accepts from its update channel (`kelvctl update trust`):
// the roots, the verified working keys, the revocation serial, the floor, the
// channel's latest statement checked live, the open alarms and the recorded
// downgrades. A read: the live check's findings are never saved.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "update/trust.hpp"

namespace kelvra::opreg {
// Declared only, since the handler below takes it by reference and this header needs no more.
struct Ctx;
}

namespace kelvra::update {

struct TrustedKeyView {
  std::string ID, Comment;
  // True when the ID equals builtinRootID(). False is omitted from the JSON, so a configured root
  // has no such key.
  bool BuiltIn = false;
};
KV_RECORD(TrustedKeyView, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Comment, R"(json:"comment,omitempty")"),
          KV_FIELD(BuiltIn, R"(json:"built_in,omitempty")"));

// One saved working key; ID is its key in the trust state's map.
struct WorkingKeyView {
  std::string ID, Comment;
  int64_t Serial = 0;
  // Sorted by nodeUpdateTrust before it gets here.
  std::vector<std::string> Purpose;
  // Written to the JSON even when zero, unlike the optional times in UpdateTrustView.
  base::Time NotBefore, NotAfter;
  std::string IssuedBy;
  bool Revoked = false;
};
KV_RECORD(WorkingKeyView, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Comment, R"(json:"comment,omitempty")"),
          KV_FIELD(Serial, R"(json:"serial")"), KV_FIELD(Purpose, R"(json:"purpose,omitempty")"),
          KV_FIELD(NotBefore, R"(json:"not_before")"), KV_FIELD(NotAfter, R"(json:"not_after")"),
          KV_FIELD(IssuedBy, R"(json:"issued_by")"), KV_FIELD(Revoked, R"(json:"revoked,omitempty")"));

struct UpdateTrustView {
  std::string Channel, Repo;
  std::vector<TrustedKeyView> Keys;
  std::vector<WorkingKeyView> WorkingKeys;
  // Zero means no list to report: the JSON omits the field and the text has no revocations line.
  int64_t RevocationSerial = 0;
  std::map<std::string, std::string> HighestVersion;
  // Taken from the stored statement, then replaced if the live check returns one; unset when there
  // is neither.
  std::optional<base::Time> StatementSignedAt, StatementExpiresAt, StatementSeenAt;
  // Written even when false, so a reader need not infer it from a missing key.
  bool Fresh = false;
  // Can be set while Fresh is true, when a stored statement covers a failed refresh. Empty with
  // Fresh false means a statement was verified but has expired.
  std::string LiveError;
  // The stored open alarms, plus at most one stale_latest computed for this view.
  std::vector<TrustAlarm> Alarms;
  std::vector<DowngradeRecord> Downgrades;
  // Comes from the saved state; the live check does not move it forward.
  std::optional<base::Time> LastVerifiedAt;
  std::string Text() const;
};
// These strings are the names that JSON readers see, so renaming one breaks them even though the
// C++ still compiles.
KV_RECORD(UpdateTrustView, KV_FIELD(Channel, R"(json:"channel")"), KV_FIELD(Repo, R"(json:"repo,omitempty")"),
          KV_FIELD(Keys, R"(json:"keys")"), KV_FIELD(WorkingKeys, R"(json:"working_keys,omitempty")"),
          KV_FIELD(RevocationSerial, R"(json:"revocation_serial,omitempty")"),
          KV_FIELD(HighestVersion, R"(json:"highest_version,omitempty")"),
          KV_FIELD(StatementSignedAt, R"(json:"statement_signed_at,omitempty")"),
          KV_FIELD(StatementExpiresAt, R"(json:"statement_expires_at,omitempty")"),
          KV_FIELD(StatementSeenAt, R"(json:"statement_seen_at,omitempty")"), KV_FIELD(Fresh, R"(json:"fresh")"),
          KV_FIELD(LiveError, R"(json:"live_error,omitempty")"), KV_FIELD(Alarms, R"(json:"alarms,omitempty")"),
          KV_FIELD(Downgrades, R"(json:"downgrades,omitempty")"),
          KV_FIELD(LastVerifiedAt, R"(json:"last_verified_at,omitempty")"));

struct NodeUpdateTrustParams {};
KV_RECORD(NodeUpdateTrustParams);

base::Result<UpdateTrustView> nodeUpdateTrust(opreg::Ctx& ctx, const NodeUpdateTrustParams& p);
// "never" for no time, else "2006-01-02 15:04 UTC".
std::string stamp(const std::optional<base::Time>& t);

}  // namespace kelvra::update
