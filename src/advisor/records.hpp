// The advisor's records: the sections of its cache, filled by the subsystems
// that measure them (the blocklist and runtime passes, PHP's opcache probe,
// SSH and mail exposure, DNS replication, the application pass) and judged
// by the advisory rows. Values only.
//
// Points in time are UTC and written as RFC 3339 with nanoseconds; an unset
// optional time is a zero time and its key is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::advisor {

// What every section starts with: when it was measured, and why it (or part
// of it) could not be. Each section embeds it, so its keys stand at the
// section's own level.
struct AdvisorProbe {
  std::optional<base::Time> CheckedAt;
  std::string Error;

  // CheckedAt is set and not the zero time.
  bool Measured() const;
  // Measured, and strictly more than `maxAge` ago. A section never measured
  // is not stale.
  bool Stale(base::Duration maxAge, base::Time now = base::Time::Now()) const;
};
KV_RECORD(AdvisorProbe, KV_FIELD(CheckedAt, R"(json:"checked_at,omitempty")"),
          KV_FIELD(Error, R"(json:"error,omitempty")"));

// ---- "rbl": the DNS blocklist ----

struct AdvisorListing {
  std::string Address;
  std::string Zone;
  std::vector<std::string> Codes;  // the zone's answers, in answer order
  std::string Reason;              // the known codes' English texts joined with "; "
  std::string Delist;              // the operator's lookup page for the address
};
KV_RECORD(AdvisorListing, KV_FIELD(Address, R"(json:"address")"), KV_FIELD(Zone, R"(json:"zone")"),
          KV_FIELD(Codes, R"(json:"codes,omitempty")"), KV_FIELD(Reason, R"(json:"reason,omitempty")"),
          KV_FIELD(Delist, R"(json:"delist,omitempty")"));

struct AdvisorRBL {
  AdvisorProbe Probe;
  std::vector<std::string> Checked;  // IPv4 addresses looked up, in lookup order
  std::vector<AdvisorListing> Listings;
};
KV_RECORD(AdvisorRBL, KV_EMBED(Probe), KV_FIELD(Checked, R"(json:"checked,omitempty")"),
          KV_FIELD(Listings, R"(json:"listings,omitempty")"));

// ---- "eol": runtime end of life ----

struct AdvisorRuntime {
  std::string Product;  // "php", "mariadb", "mysql" or the OS identifier
  std::string Label;    // "PHP 8.1"
  std::string Cycle;    // "8.1"
  std::optional<base::Time> EOL;  // midnight UTC; unset when the data gives no date
  bool Ended = false;
  bool Unknown = false;  // no lifecycle entry for the cycle (or no data at all)
  std::string Coverage;  // who still ships security fixes; empty for nobody
};
KV_RECORD(AdvisorRuntime, KV_FIELD(Product, R"(json:"product")"), KV_FIELD(Label, R"(json:"label")"),
          KV_FIELD(Cycle, R"(json:"cycle")"), KV_FIELD(EOL, R"(json:"eol,omitempty")"),
          KV_FIELD(Ended, R"(json:"ended")"), KV_FIELD(Unknown, R"(json:"unknown,omitempty")"),
          KV_FIELD(Coverage, R"(json:"coverage,omitempty")"));

struct AdvisorEOL {
  AdvisorProbe Probe;
  std::vector<AdvisorRuntime> Runtimes;
};
KV_RECORD(AdvisorEOL, KV_EMBED(Probe), KV_FIELD(Runtimes, R"(json:"runtimes,omitempty")"));

// ---- "opcache": PHP opcode caches ----

// The opcache figures of one PHP pool.
struct AdvisorOpcachePool {
  std::string Pool;
  std::string PHP;
  bool Enabled = false;
  int64_t Hits = 0;
  int64_t Misses = 0;
  double HitRate = 0;
  int64_t Restarts = 0;
  bool Full = false;
  std::string Error;
};
KV_RECORD(AdvisorOpcachePool, KV_FIELD(Pool, R"(json:"pool")"), KV_FIELD(PHP, R"(json:"php")"),
          KV_FIELD(Enabled, R"(json:"enabled")"), KV_FIELD(Hits, R"(json:"hits")"),
          KV_FIELD(Misses, R"(json:"misses")"), KV_FIELD(HitRate, R"(json:"hit_rate")"),
          KV_FIELD(Restarts, R"(json:"restarts,omitempty")"), KV_FIELD(Full, R"(json:"full,omitempty")"),
          KV_FIELD(Error, R"(json:"error,omitempty")"));

struct AdvisorOpcache {
  AdvisorProbe Probe;
  std::vector<AdvisorOpcachePool> Pools;
  int64_t Skipped = 0;    // pools not probed in this pass
  std::string NextAfter;  // the last pool probed; the next pass goes on after it
};
KV_RECORD(AdvisorOpcache, KV_EMBED(Probe), KV_FIELD(Pools, R"(json:"pools,omitempty")"),
          KV_FIELD(Skipped, R"(json:"skipped,omitempty")"), KV_FIELD(NextAfter, R"(json:"next_after,omitempty")"));

// ---- "ssh": SSH login exposure over the last hour ----

struct AdvisorSSHSource {
  std::string Address;
  int64_t Failed = 0;
  bool Allowed = false;
};
KV_RECORD(AdvisorSSHSource, KV_FIELD(Address, R"(json:"address")"), KV_FIELD(Failed, R"(json:"failed")"),
          KV_FIELD(Allowed, R"(json:"allowed")"));

struct AdvisorSSH {
  AdvisorProbe Probe;
  int64_t FailedPerHour = 0;
  int64_t Accepted = 0;
  bool AllowlistOpen = false;  // no source allow list armed: the port is open to all
  int64_t AllowlistedFailures = 0;
  std::vector<AdvisorSSHSource> Sources;  // worst first
};
KV_RECORD(AdvisorSSH, KV_EMBED(Probe), KV_FIELD(FailedPerHour, R"(json:"failed_per_hour")"),
          KV_FIELD(Accepted, R"(json:"accepted")"), KV_FIELD(AllowlistOpen, R"(json:"allowlist_open")"),
          KV_FIELD(AllowlistedFailures, R"(json:"allowlisted_failures,omitempty")"),
          KV_FIELD(Sources, R"(json:"sources,omitempty")"));

// ---- "mail": mailbox login exposure over the last hour ----

struct AdvisorMailSource {
  std::string Address;
  int64_t Failed = 0;
};
KV_RECORD(AdvisorMailSource, KV_FIELD(Address, R"(json:"address")"), KV_FIELD(Failed, R"(json:"failed")"));

struct AdvisorMail {
  AdvisorProbe Probe;
  int64_t FailedPerHour = 0;
  int64_t Accepted = 0;
  int64_t Unattributable = 0;  // refusals without a client address
  std::vector<AdvisorMailSource> Sources;  // worst first
};
KV_RECORD(AdvisorMail, KV_EMBED(Probe), KV_FIELD(FailedPerHour, R"(json:"failed_per_hour")"),
          KV_FIELD(Accepted, R"(json:"accepted")"), KV_FIELD(Unattributable, R"(json:"unattributable,omitempty")"),
          KV_FIELD(Sources, R"(json:"sources,omitempty")"));

// ---- "replication": what each DNS secondary serves of this primary's zones ----

struct AdvisorReplicationZone {
  std::string Zone;  // without trailing dot
  uint32_t Serial = 0;
  uint32_t TheirSerial = 0;  // 0 when the secondary does not serve it
};
KV_RECORD(AdvisorReplicationZone, KV_FIELD(Zone, R"(json:"zone")"), KV_FIELD(Serial, R"(json:"serial")"),
          KV_FIELD(TheirSerial, R"(json:"their_serial")"));

// What one secondary answered in a pass: the fields the cached pass and
// dns.replication.status's view of it share, described by
// KV_ADVISOR_REPLICATION_ANSWER in each record that carries them.
struct AdvisorReplicationAnswer {
  std::string Host;
  std::string Address;
  bool Answered = false;
  std::string Error;
  std::string TSIGKey;
  int64_t ZonesChecked = 0;
  int64_t ZonesBehind = 0;
  int64_t ZonesMissing = 0;
};
#define KV_ADVISOR_REPLICATION_ANSWER                                                                           \
  KV_FIELD(Host, R"(json:"host")"), KV_FIELD(Address, R"(json:"address,omitempty")"),                          \
      KV_FIELD(Answered, R"(json:"answered")"), KV_FIELD(Error, R"(json:"error,omitempty")"),                  \
      KV_FIELD(TSIGKey, R"(json:"tsig_key,omitempty")"), KV_FIELD(ZonesChecked, R"(json:"zones_checked")"),    \
      KV_FIELD(ZonesBehind, R"(json:"zones_behind")"), KV_FIELD(ZonesMissing, R"(json:"zones_missing")")

struct AdvisorReplicationPeer : AdvisorReplicationAnswer {
  std::vector<AdvisorReplicationZone> Behind;
  std::optional<base::Time> BehindSince;

  // Seconds from BehindSince to now, with fractions; 0 when unset or later.
  double LagSeconds(base::Time now) const;
};
KV_RECORD(AdvisorReplicationPeer, KV_ADVISOR_REPLICATION_ANSWER, KV_FIELD(Behind, R"(json:"behind,omitempty")"),
          KV_FIELD(BehindSince, R"(json:"behind_since,omitempty")"));

struct AdvisorReplication {
  AdvisorProbe Probe;
  int64_t Zones = 0;
  int64_t Skipped = 0;
  std::string LastZone;  // as PowerDNS writes it, with the trailing dot
  std::vector<AdvisorReplicationPeer> Secondaries;
};
KV_RECORD(AdvisorReplication, KV_EMBED(Probe), KV_FIELD(Zones, R"(json:"zones")"),
          KV_FIELD(Skipped, R"(json:"skipped,omitempty")"), KV_FIELD(LastZone, R"(json:"last_zone,omitempty")"),
          KV_FIELD(Secondaries, R"(json:"secondaries,omitempty")"));

// ---- "apps": managed web applications ----

struct AdvisorAppTrouble {
  std::string Instance;
  std::string Account;
  bool RolledBack = false;
  std::string Detail;
};
KV_RECORD(AdvisorAppTrouble, KV_FIELD(Instance, R"(json:"instance")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(RolledBack, R"(json:"rolled_back,omitempty")"), KV_FIELD(Detail, R"(json:"detail,omitempty")"));

struct AdvisorAppFindings {
  std::string Account;
  int64_t Sites = 0;
  int64_t Total = 0;
  int64_t Critical = 0;
};
KV_RECORD(AdvisorAppFindings, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Sites, R"(json:"sites")"),
          KV_FIELD(Total, R"(json:"total")"), KV_FIELD(Critical, R"(json:"critical,omitempty")"));

struct AdvisorApps {
  AdvisorProbe Probe;
  std::vector<AdvisorAppTrouble> Troubles;
  std::vector<AdvisorAppFindings> Findings;
  std::string FeedError;
  std::vector<std::string> Accounts;
  int64_t Unmeasured = 0;
  std::optional<base::Time> FeedGeneratedAt;
};
KV_RECORD(AdvisorApps, KV_EMBED(Probe), KV_FIELD(Troubles, R"(json:"troubles,omitempty")"),
          KV_FIELD(Findings, R"(json:"findings,omitempty")"), KV_FIELD(FeedError, R"(json:"feed_error,omitempty")"),
          KV_FIELD(Accounts, R"(json:"accounts,omitempty")"), KV_FIELD(Unmeasured, R"(json:"unmeasured,omitempty")"),
          KV_FIELD(FeedGeneratedAt, R"(json:"feed_generated_at,omitempty")"));

}  // namespace kelvra::advisor
