// Test-only: small zones and planned writes for the impact rule tests.
#pragma once

#include <string>
#include <vector>

#include "dnsrecord/impact.hpp"

namespace kelvra::dnsrecord::fixture {

struct Set {
  std::string name, type;
  std::vector<std::string> contents;
  int64_t ttl = 3600;
};

inline dns::Zone zoneOf(const std::vector<Set>& sets) {
  dns::Zone z{.Name = "example.com"};
  for (const auto& s : sets) {
    dns::RRSet r{.Name = s.name, .Type = s.type, .TTL = s.ttl};
    for (const auto& c : s.contents) r.Records.push_back({.Content = c});
    z.RRsets.push_back(std::move(r));
  }
  return z;
}

using Keys = std::vector<std::string>;

// "level code [subject]" of each finding.
inline Keys keys(const std::vector<DNSImpact>& fs) {
  Keys out;
  for (const auto& f : fs) out.push_back(f.Level + " " + f.Code + " [" + f.Subject + "]");
  return out;
}

// A write of one value as the record operations plan it: added to the set
// at the name and type, or replacing it (always so when there is none).
inline plannedRecord plan(const impactContext& c, std::string name, std::string type, std::string content,
                          bool replace = false) {
  plannedRecord p{.Name = name, .Type = type, .TTL = 3600, .Content = content};
  if (const auto* cur = c.find(name, type)) {
    p.Current = *cur;
    p.Existing = cur->Records;
  }
  p.Replaces = replace || p.Existing.empty();
  if (!p.Replaces) p.Records = p.Existing;
  p.Records.push_back({.Content = content});
  return p;
}

}  // namespace kelvra::dnsrecord::fixture
