// Replication health: a pass that asks each registered secondary, over plain
// DNS, for the SOA serial of the zones this primary publishes; the re-sent
// NOTIFYs for what a secondary is behind on; the advisor's check row; and
// dns.replication.status. The pass lives in the advisor cache's replication
// section, not in a file of its own.
//
// No lock is taken here. A pass asks its queries one after another; a silent
// secondary costs one query time-out per compared zone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "advisor/cache.hpp"
#include "advisor/check.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "dns/api.hpp"
#include "dns/query.hpp"
#include "opreg/ctx.hpp"
#include "state/dns.hpp"

namespace kelvra::dns {

// At most this many zones are compared per pass; the window rotates.
inline constexpr size_t kReplicationWindow = 250;
// At most this many behind or missing zones are kept per secondary, and
// re-notified per pass.
inline constexpr size_t kReplicationBehindKept = 20;
// A section is due again after this long.
inline constexpr base::Duration kReplicationInterval{600 * base::Duration::Second};

// One primary zone of this node as the pass sees it.
struct publishedZone {
  std::string Name;  // as PowerDNS writes it, with the trailing dot
  uint32_t Serial = 0;
};

// The SOA at one address (soaAt's contract: nothing without an
// authoritative, error-free answer; an error when no reply comes).
using SOAProbe = std::function<base::Result<std::optional<SOA>>(std::string_view address, std::string_view zone)>;

// The pass. Never fails: problems are data in the section. The previous
// section supplies only last_zone and the secondaries' behind_since.
advisor::AdvisorReplication measureReplication(const opreg::Ctx* ctx, const advisor::AdvisorReplication& previous);
// The comparison itself, given the DNS state, this node's primary zones (in
// any order: the window is taken over them sorted by name, byte by byte) and
// the probe.
advisor::AdvisorReplication measureAgainst(const opreg::Ctx* ctx, const advisor::AdvisorReplication& previous,
                                           const state::DNSState& st, std::vector<publishedZone> zones,
                                           const SOAProbe& probe, base::Time now);
// The zones of the primary kinds (Master, Producer, Native) among the local server's.
std::vector<publishedZone> primaryZones(const std::vector<pdnsZone>& zones);

// Re-sends NOTIFY for what the answering secondaries are behind on. Best
// effort: nothing is reported but log lines.
void renotifyBehind(const opreg::Ctx* ctx, const advisor::AdvisorReplication& section);
// The zones renotifyBehind sends: lower case, no trailing dot, each once, at
// most kReplicationBehindKept.
std::vector<std::string> renotifyNames(const advisor::AdvisorReplication& section);

// The advisor's "dns replication" row; reads the clock and nothing else.
advisor::NodeCheck checkDNSReplication(const advisor::AdvisorReplication& section,
                                       base::Time now = base::Time::Now());

// The first IPv4 address, else the first address, else "".
std::string replicationProbeAddress(const std::vector<std::string>& addresses);
// Seconds under a minute, hours from an hour up, else minutes; halves away
// from zero; "42s", "5m0s", "2h0m0s".
std::string roundLag(base::Duration lag);

// ---- dns.replication.status -------------------------------------------------------

struct DNSReplicationStatusParams {
  bool Refresh = false;
};
KV_RECORD(DNSReplicationStatusParams,
          KV_FIELD(Refresh, R"~(json:"refresh,omitempty" cli:"refresh" doc:"Ask the secondaries again if the cached answer is past its interval")~"));

// A secondary as the cached pass has it (the answer's fields are the
// cache's own), its behind zones by name and its lag worked out.
struct DNSReplicationPeerStatus : advisor::AdvisorReplicationAnswer {
  std::vector<std::string> BehindZones;
  double LagSeconds = 0;
  std::string BehindSince;
};
KV_RECORD(DNSReplicationPeerStatus, KV_ADVISOR_REPLICATION_ANSWER,
          KV_FIELD(BehindZones, R"(json:"behind_zones,omitempty")"), KV_FIELD(LagSeconds, R"(json:"lag_seconds")"),
          KV_FIELD(BehindSince, R"(json:"behind_since,omitempty")"));

struct DNSReplicationStatus {
  std::string Mode;
  int64_t Zones = 0;
  int64_t Skipped = 0;
  std::string CheckedAt;
  std::string Error;
  std::vector<DNSReplicationPeerStatus> Peers;

  std::string Text() const;
};
KV_RECORD(DNSReplicationStatus, KV_FIELD(Mode, R"(json:"mode")"), KV_FIELD(Zones, R"(json:"zones")"),
          KV_FIELD(Skipped, R"(json:"skipped,omitempty")"), KV_FIELD(CheckedAt, R"(json:"checked_at,omitempty")"),
          KV_FIELD(Error, R"(json:"error,omitempty")"), KV_FIELD(Peers, R"(json:"peers")"));

// The view of a section at `now`.
DNSReplicationStatus replicationStatusView(const advisor::AdvisorReplication& section, base::Time now);
base::Result<DNSReplicationStatus> dnsReplicationStatus(opreg::Ctx& ctx, const DNSReplicationStatusParams& p);

// dns.replication.status.
void registerDNSReplicationStatus();
// The advisor's replication pass, its re-notify and its row.
void registerAdvisorHooks();

}  // namespace kelvra::dns
