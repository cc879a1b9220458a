// Test-only: one discovery with a step log of its own, as the discovery
// step runs it; the log's lines are kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "livemig/discover.hpp"

namespace kelvra::livemig {

inline base::Result<LiveDiscovery> discoverWithLog(LiveMigration& m, liveCredentials& creds, std::string_view home,
                                                   const std::vector<std::string>& zones, bool deep,
                                                   std::vector<std::string>* lines = nullptr) {
  opreg::Ctx ctx{.Log = [lines](const std::string& l) {
    if (lines) lines->push_back(l);
  }};
  auto log = openStepLog(&ctx, m, m.StartStep("discover", "discover", "initial", ""), &creds);
  if (!log) return base::Fail(log.error());
  auto d = runDiscovery(**log, m, creds, home, zones, deep);
  (*log)->Close();
  return d;
}

}  // namespace kelvra::livemig
