// The sources of live migrations: registering a source server with its
// credentials for an existing account, and the view of migrations the
// source operations answer with.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "livemig/credentials.hpp"
#include "livemig/record.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::livemig {

// The result of one connection test.
struct liveProbe {
  std::string Kind;    // ssh, ftp, mysql or imap
  std::string Target;  // user@host
  std::string Status;  // OK, WARN or FAIL
  std::string Detail;
  std::vector<std::string> Found;
};
KV_RECORD(liveProbe, KV_FIELD(Kind, R"(json:"kind")"), KV_FIELD(Target, R"(json:"target")"),
          KV_FIELD(Status, R"(json:"status")"), KV_FIELD(Detail, R"(json:"detail,omitempty")"),
          KV_FIELD(Found, R"(json:"found,omitempty")"));

struct MigrateSourceRow {
  std::string ID;
  std::string Account;
  std::string Label;
  std::string Host;
  std::vector<std::string> Services;
  bool HasCredentials = false;
  std::string ExpiresAt;
  int64_t Steps = 0;
  std::string CreatedAt;
};
KV_RECORD(MigrateSourceRow, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Label, R"(json:"label,omitempty")"), KV_FIELD(Host, R"(json:"host,omitempty")"),
          KV_FIELD(Services, R"(json:"services,omitempty")"), KV_FIELD(HasCredentials, R"(json:"has_credentials")"),
          KV_FIELD(ExpiresAt, R"(json:"expires_at,omitempty")"), KV_FIELD(Steps, R"(json:"steps")"),
          KV_FIELD(CreatedAt, R"(json:"created_at,omitempty")"));

struct MigrateSourceView {
  std::string ID;
  std::string Account;
  std::string Label;
  std::string Host;
  std::vector<std::string> Services;
  std::string PublicKey;
  std::string KeyFingerprint;
  std::vector<std::string> Mailboxes;
  bool HasCredentials = false;
  bool KeepForDelta = false;
  std::string ExpiresAt;
  std::string WipedAt;
  std::string CreatedAt;
  std::vector<LiveStep> Steps;
  std::vector<liveProbe> Probes;
  std::map<std::string, int64_t> Counts;
  std::vector<MigrateSourceRow> Sources;

  // The list layout when Sources is filled or ID is empty, else one migration.
  std::string Text() const;
};
KV_RECORD(MigrateSourceView, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Label, R"(json:"label,omitempty")"), KV_FIELD(Host, R"(json:"host,omitempty")"),
          KV_FIELD(Services, R"(json:"services,omitempty")"), KV_FIELD(PublicKey, R"(json:"public_key,omitempty")"),
          KV_FIELD(KeyFingerprint, R"(json:"key_fingerprint,omitempty")"),
          KV_FIELD(Mailboxes, R"(json:"mailboxes,omitempty")"), KV_FIELD(HasCredentials, R"(json:"has_credentials")"),
          KV_FIELD(KeepForDelta, R"(json:"keep_for_delta,omitempty")"),
          KV_FIELD(ExpiresAt, R"(json:"expires_at,omitempty")"), KV_FIELD(WipedAt, R"(json:"wiped_at,omitempty")"),
          KV_FIELD(CreatedAt, R"(json:"created_at,omitempty")"), KV_FIELD(Steps, R"(json:"steps,omitempty")"),
          KV_FIELD(Probes, R"(json:"probes,omitempty")"), KV_FIELD(Counts, R"(json:"counts,omitempty")"),
          KV_FIELD(Sources, R"(json:"sources,omitempty")"));

struct MigrateSourceAddParams {
  std::string Account;
  std::string ID;
  std::string Label;
  std::string Host;
  std::string Credentials;  // the JSON document; secret
  bool KeepForDelta = false;
  int64_t RetainDays = 0;
};
KV_RECORD(MigrateSourceAddParams,
          KV_FIELD(Account, R"~(json:"account" arg:"1" validate:"username" doc:"Destination account on this node")~"),
          KV_FIELD(ID, R"~(json:"id" cli:"id" doc:"Add to an existing migration instead of starting a new one")~"),
          KV_FIELD(Label, R"~(json:"label" cli:"label" doc:"What to call this source in the panel")~"),
          KV_FIELD(Host, R"~(json:"host" cli:"host" doc:"What to call the source server (display only)")~"),
          KV_FIELD(Credentials, R"~(json:"credentials" cli:"-" secret:"true" doc:"The source credentials, as JSON")~"),
          KV_FIELD(KeepForDelta,
                   R"~(json:"keep_for_delta" cli:"keep-for-delta" default:"false" doc:"Keep the credentials after the migration finishes, so delta passes need no retyping")~"),
          KV_FIELD(RetainDays,
                   R"~(json:"retain_days" cli:"retain-days" default:"0" doc:"Wipe the credentials automatically after this many days (default 14)")~"));

struct MigrateSourceListParams {
  std::string Account;
};
KV_RECORD(MigrateSourceListParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Only migrations for this account")~"));

struct MigrateIDParams {
  std::string ID;
};
KV_RECORD(MigrateIDParams, KV_FIELD(ID, R"~(json:"id" arg:"1" doc:"Live migration id")~"));

// The most days of retention whose span still fits in nanoseconds.
inline constexpr int64_t kMaxRetainDays = 106751;

// "2026-12-14 04:05" in the node's local zone; "—" for an empty text; a
// text that is not a time is returned as it is.
std::string shortStamp(std::string_view rfc3339);

// The first fault of a credentials document, as parameter_required on
// "credentials"; nil when it names at least one usable service.
base::Error validateCredentials(const liveCredentials& c);

// The view of a record; `creds` (may be null) gives the mailboxes.
MigrateSourceView liveViewOf(const LiveMigration& m, const liveCredentials* creds, std::vector<liveProbe> probes = {});

// The command line's way in for the credentials: all of standard input.
base::Result<base::Any> migrateSourceCLIInput(const base::Any& params);
// The same with the input given (the hook reads standard input into it).
base::Result<MigrateSourceAddParams> migrateSourceInput(MigrateSourceAddParams p, base::Result<std::string> input);

base::Result<MigrateSourceView> migrateSourceAdd(const opreg::Ctx* ctx, const MigrateSourceAddParams& p);
base::Result<MigrateSourceView> migrateSourceList(const opreg::Ctx* ctx, const MigrateSourceListParams& p);
base::Result<MigrateSourceView> migrateSourceShow(const opreg::Ctx* ctx, const MigrateIDParams& p);

}  // namespace kelvra::livemig
