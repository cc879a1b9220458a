// Matching the managed WordPress sites' components against a published
// vulnerability feed. This build carries no feed yet (there is no sync),
// so every match answers that the node has none: reporting no findings
// without one would read as a clean fleet.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::wp {

// One advisory naming a component of one measured site.
struct WPFinding {
  std::string Site, Account, Domain;
  std::string Component, Version, Advisory, Severity;
};

struct WPVulnReport {
  std::vector<WPFinding> Findings;
  std::map<std::string, int64_t> Counts;  // by severity
  std::optional<base::Time> CheckedAt;
  std::optional<base::Time> FeedGeneratedAt;
  std::vector<std::string> Unmeasured;  // site ids without a measurement yet
  std::string Attribution;
};

// The findings of one site or all (empty), of one account or all, at the
// lowest severity given ("critical", "high", "medium", "low"; empty: all),
// of active components only or all. Fails with "feed_missing" while the
// node has no feed.
base::Result<WPVulnReport> wpVulnList(opreg::Ctx& ctx, std::string_view site, std::string_view account,
                                      std::string_view minSeverity, bool activeOnly);

}  // namespace kelvra::wp
