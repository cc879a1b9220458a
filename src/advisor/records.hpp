// The advisor's records that other subsystems fill.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::advisor {

// The opcache figures of one PHP pool in the advisor's cache.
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

// One source of the SSH exposure probe.
struct AdvisorSSHSource {
  std::string Address;
  int64_t Failed = 0;
  bool Allowed = false;
};
KV_RECORD(AdvisorSSHSource, KV_FIELD(Address, R"(json:"address")"), KV_FIELD(Failed, R"(json:"failed")"),
          KV_FIELD(Allowed, R"(json:"allowed")"));

// The SSH exposure probe ("ssh exposure"): failed and accepted logins of the
// last hour, from the SSH subsystem.
struct AdvisorSSH {
  base::Time CheckedAt;
  std::string Error;
  int64_t FailedPerHour = 0;
  int64_t Accepted = 0;
  bool AllowlistOpen = false;
  int64_t AllowlistedFailures = 0;
  std::vector<AdvisorSSHSource> Sources;
};
KV_RECORD(AdvisorSSH, KV_FIELD(CheckedAt, R"(json:"checked_at")"), KV_FIELD(Error, R"(json:"error,omitempty")"),
          KV_FIELD(FailedPerHour, R"(json:"failed_per_hour")"), KV_FIELD(Accepted, R"(json:"accepted")"),
          KV_FIELD(AllowlistOpen, R"(json:"allowlist_open")"),
          KV_FIELD(AllowlistedFailures, R"(json:"allowlisted_failures,omitempty")"),
          KV_FIELD(Sources, R"(json:"sources,omitempty")"));

// One source of the mail exposure probe.
struct AdvisorMailSource {
  std::string Address;
  int64_t Failed = 0;
};
KV_RECORD(AdvisorMailSource, KV_FIELD(Address, R"(json:"address")"), KV_FIELD(Failed, R"(json:"failed")"));

// The mail exposure probe ("mail"): failed and accepted mailbox logins of the
// last hour, from the mail security subsystem.
struct AdvisorMail {
  std::optional<base::Time> CheckedAt;
  std::string Error;
  int64_t FailedPerHour = 0;
  int64_t Accepted = 0;
  int64_t Unattributable = 0;
  std::vector<AdvisorMailSource> Sources;
};
KV_RECORD(AdvisorMail, KV_FIELD(CheckedAt, R"(json:"checked_at,omitempty")"),
          KV_FIELD(Error, R"(json:"error,omitempty")"), KV_FIELD(FailedPerHour, R"(json:"failed_per_hour")"), KV_FIELD(Accepted, R"(json:"accepted")"),
          KV_FIELD(Unattributable, R"(json:"unattributable,omitempty")"),
          KV_FIELD(Sources, R"(json:"sources,omitempty")"));

}  // namespace kelvra::advisor
