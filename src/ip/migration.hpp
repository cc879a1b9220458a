// The record of an address migration: one JSON file per migration under
// /var/lib/kelvra/ip-migrations/<id>/run.json. Every step writes its result
// into a section of its own; the phase is never stored but derived from
// which sections are present.
//
// Nothing here takes a lock: the steps that save run under the node write
// lock; readers see a whole old or a whole new file (temporary file and
// rename).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/message.hpp"

namespace kelvra::ip {

struct IPMigCheck {
  std::string Name;
  bool OK = false;
  std::string Detail;
  std::optional<opreg::Message> DetailMsg;
  bool Blocking = false;
};
KV_RECORD(IPMigCheck, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(OK, R"(json:"ok")"),
          KV_FIELD(Detail, R"(json:"detail,omitempty")"), KV_FIELD(DetailMsg, R"(json:"detail_msg,omitempty")"),
          KV_FIELD(Blocking, R"(json:"blocking,omitempty")"));

struct IPMigPreflightResult {
  std::string At;
  std::string Iface;
  int64_t Prefix = 0;
  std::string PTR;
  std::vector<IPMigCheck> Checks;
  bool AgentReachable = false;
};
KV_RECORD(IPMigPreflightResult, KV_FIELD(At, R"(json:"at")"), KV_FIELD(Iface, R"(json:"iface,omitempty")"),
          KV_FIELD(Prefix, R"(json:"prefix,omitempty")"), KV_FIELD(PTR, R"(json:"ptr,omitempty")"),
          KV_FIELD(Checks, R"(json:"checks,omitempty")"), KV_FIELD(AgentReachable, R"(json:"agent_reachable")"));

struct IPMigTTLResult {
  std::string At;
  int64_t TTL = 0;
  int64_t PreviousTTL = 0;
  std::vector<std::string> Zones;
  int64_t Records = 0;
  std::string WaitUntil;
  std::vector<std::string> External;
};
KV_RECORD(IPMigTTLResult, KV_FIELD(At, R"(json:"at")"), KV_FIELD(TTL, R"(json:"ttl")"),
          KV_FIELD(PreviousTTL, R"(json:"previous_ttl")"), KV_FIELD(Zones, R"(json:"zones,omitempty")"),
          KV_FIELD(Records, R"(json:"records")"), KV_FIELD(WaitUntil, R"(json:"wait_until,omitempty")"),
          KV_FIELD(External, R"(json:"external,omitempty")"));

struct IPMigOverlapResult {
  std::string At;
  std::vector<std::string> Sites;
  std::vector<std::string> Accounts;
  std::vector<std::string> DNS;
  std::vector<std::string> SPF;
  bool Mail = false;
};
KV_RECORD(IPMigOverlapResult, KV_FIELD(At, R"(json:"at")"), KV_FIELD(Sites, R"(json:"sites,omitempty")"),
          KV_FIELD(Accounts, R"(json:"accounts,omitempty")"), KV_FIELD(DNS, R"(json:"dns,omitempty")"),
          KV_FIELD(SPF, R"(json:"spf,omitempty")"), KV_FIELD(Mail, R"(json:"mail,omitempty")"));

struct IPMigSample {
  std::string At;
  int64_t WindowHours = 0;
  int64_t Old = 0;
  int64_t New = 0;
  double SharePct = 0;
  bool Measured = false;
};
KV_RECORD(IPMigSample, KV_FIELD(At, R"(json:"at")"), KV_FIELD(WindowHours, R"(json:"window_hours")"),
          KV_FIELD(Old, R"(json:"old")"), KV_FIELD(New, R"(json:"new")"), KV_FIELD(SharePct, R"(json:"share_pct")"),
          KV_FIELD(Measured, R"(json:"measured")"));

inline constexpr size_t kMaxDrainSamples = 72;

struct IPMigDrainResult {
  std::string Since;
  int64_t MinHours = 0;
  double MaxPercent = 0;
  std::string Deadline;
  std::vector<IPMigSample> Samples;
  bool Ready = false;
  std::string Reason;

  // Whether the old address may go now, and why (or why not). Reads only.
  std::pair<bool, std::string> DrainVerdict(base::Time now) const;
};
KV_RECORD(IPMigDrainResult, KV_FIELD(Since, R"(json:"since")"), KV_FIELD(MinHours, R"(json:"min_hours")"),
          KV_FIELD(MaxPercent, R"(json:"max_percent")"), KV_FIELD(Deadline, R"(json:"deadline,omitempty")"),
          KV_FIELD(Samples, R"(json:"samples,omitempty")"), KV_FIELD(Ready, R"(json:"ready")"),
          KV_FIELD(Reason, R"(json:"reason,omitempty")"));

// The verdict of an absent drain section.
std::pair<bool, std::string> DrainVerdict(const std::optional<IPMigDrainResult>& drain, base::Time now);

struct IPMigReleaseResult {
  std::string At;
  bool Removed = false;
  bool Forced = false;
};
KV_RECORD(IPMigReleaseResult, KV_FIELD(At, R"(json:"at")"), KV_FIELD(Removed, R"(json:"removed")"),
          KV_FIELD(Forced, R"(json:"forced,omitempty")"));

struct IPMigration {
  std::string ID;
  std::string From;
  std::string To;
  std::string Family;
  std::string Type;
  std::string Note;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::optional<IPMigPreflightResult> Preflight;
  std::optional<IPMigTTLResult> TTL;
  std::optional<IPMigOverlapResult> Overlap;
  std::optional<IPMigDrainResult> Drain;
  std::optional<IPMigReleaseResult> Released;
  std::string StoppedAt;
  std::string StopReason;

  // "preflight", "ttl", "overlap", "drain", "release", "done" or "stopped".
  std::string Phase() const;
  // Neither stopped nor released.
  bool Active() const;
  // Sets UpdatedAt and writes run.json through a temporary file.
  base::Result<void> Save();
};
KV_RECORD(IPMigration, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(From, R"(json:"from")"), KV_FIELD(To, R"(json:"to")"),
          KV_FIELD(Family, R"(json:"family")"), KV_FIELD(Type, R"(json:"type")"),
          KV_FIELD(Note, R"(json:"note,omitempty")"), KV_FIELD(CreatedAt, R"(json:"created_at")"),
          KV_FIELD(UpdatedAt, R"(json:"updated_at,omitempty")"), KV_FIELD(Preflight, R"(json:"preflight,omitempty")"),
          KV_FIELD(TTL, R"(json:"ttl,omitempty")"), KV_FIELD(Overlap, R"(json:"overlap,omitempty")"),
          KV_FIELD(Drain, R"(json:"drain,omitempty")"), KV_FIELD(Released, R"(json:"released,omitempty")"),
          KV_FIELD(StoppedAt, R"(json:"stopped_at,omitempty")"), KV_FIELD(StopReason, R"(json:"stop_reason,omitempty")"));

// /var/lib/kelvra/ip-migrations and the directory of one migration.
std::string IPMigrationsDir();
std::string IPMigrationDir(std::string_view id);

// "ipm-<unix seconds>-<6 hex digits>" from the cryptographic random source.
base::Result<std::string> NewIPMigrationID();
base::Result<IPMigration> LoadIPMigration(std::string_view id);
// Every readable migration, newest first; broken directories are skipped.
base::Result<std::vector<IPMigration>> ListIPMigrations();
// The newest active migration whose old or new address is `address`.
base::Result<std::optional<IPMigration>> ActiveIPMigrationFor(std::string_view address);

// The current time as the records write it: RFC 3339, UTC, whole seconds.
std::string migrationStamp(base::Time t);
// A duration rounded to the nearest whole minute, as "71h59m0s", "45m0s", "0s".
std::string roundedLeft(base::Duration d);

}  // namespace kelvra::ip
