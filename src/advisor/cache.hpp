// The advisor's cache, /var/lib/kelvra/advisor/cache.json: one section per
// measurement. The replication pass owns its section and rewrites it whole;
// every other section is carried through exactly as it was read.
//
// Threads: no lock. Each save replaces the whole file through a temporary
// file of its own, so two writers (the advisor's refresh under the node
// write lock, dns.replication.status beside it) never share one; the later
// rename wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/node.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::advisor {

// What every section carries: when it was measured, and why it could not be.
struct AdvisorProbe {
  std::optional<base::Time> CheckedAt;
  std::string Error;

  // Measured, and more than `interval` ago.
  bool Stale(base::Duration interval, base::Time now = base::Time::Now()) const;
};
KV_RECORD(AdvisorProbe, KV_FIELD(CheckedAt, R"(json:"checked_at,omitempty")"),
          KV_FIELD(Error, R"(json:"error,omitempty")"));

struct AdvisorReplicationZone {
  std::string Zone;  // without trailing dot
  uint32_t Serial = 0;
  uint32_t TheirSerial = 0;  // 0 when the secondary does not serve it
};
KV_RECORD(AdvisorReplicationZone, KV_FIELD(Zone, R"(json:"zone")"), KV_FIELD(Serial, R"(json:"serial")"),
          KV_FIELD(TheirSerial, R"(json:"their_serial")"));

struct AdvisorReplicationPeer {
  std::string Host;
  std::string Address;
  bool Answered = false;
  std::string Error;
  std::string TSIGKey;
  int64_t ZonesChecked = 0;
  int64_t ZonesBehind = 0;
  int64_t ZonesMissing = 0;
  std::vector<AdvisorReplicationZone> Behind;
  std::optional<base::Time> BehindSince;

  // Seconds from BehindSince to now, with fractions; 0 when unset or later.
  double LagSeconds(base::Time now) const;
};
KV_RECORD(AdvisorReplicationPeer, KV_FIELD(Host, R"(json:"host")"), KV_FIELD(Address, R"(json:"address,omitempty")"),
          KV_FIELD(Answered, R"(json:"answered")"), KV_FIELD(Error, R"(json:"error,omitempty")"),
          KV_FIELD(TSIGKey, R"(json:"tsig_key,omitempty")"), KV_FIELD(ZonesChecked, R"(json:"zones_checked")"),
          KV_FIELD(ZonesBehind, R"(json:"zones_behind")"), KV_FIELD(ZonesMissing, R"(json:"zones_missing")"),
          KV_FIELD(Behind, R"(json:"behind,omitempty")"), KV_FIELD(BehindSince, R"(json:"behind_since,omitempty")"));

// The replication pass: what each registered secondary serves of this
// primary's zones.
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

struct AdvisorCache {
  AdvisorReplication Replication;
  // The document as read; its other sections are written back unchanged.
  base::Node Document;
};

// A missing or unreadable file is an empty cache.
AdvisorCache LoadAdvisorCache();
// Directory 0750, file 0600, two-space JSON with a final newline.
base::Error SaveAdvisorCache(const AdvisorCache& cache);

// /var/lib/kelvra/advisor/cache.json
std::string AdvisorCachePath();

}  // namespace kelvra::advisor
