// The advisor's records that other subsystems fill.
#pragma once

#include <cstdint>
#include <string>

#include "base/record.hpp"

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

}  // namespace kelvra::advisor
