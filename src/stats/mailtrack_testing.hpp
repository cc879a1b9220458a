// Tracking day files for tests, written as the mail collection writes them.
#pragma once

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "stats/mailtrack.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::stats::testing {

inline base::Time At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

// A message queued at `at`, last touched at `updated`, to each recipient.
inline TrackedMessage Message(std::string id, std::string from, const char* at, const char* updated,
                              std::vector<std::string> to, std::string status = "accepted") {
  TrackedMessage m{.ID = std::move(id), .Direction = "out", .At = At(at), .UpdatedAt = At(updated),
                   .From = std::move(from), .Status = status};
  for (std::string& r : to) m.Recipients.push_back({.To = std::move(r), .Status = status, .At = At(updated)});
  return m;
}

// <stats>/mailtrack/<domain>/<day>.json under the paths root.
inline void WriteTrackDay(const std::string& domain, const std::string& day,
                          const std::vector<TrackedMessage>& messages) {
  trackDayFile f{.Domain = domain, .Day = day};
  for (const TrackedMessage& m : messages) {
    f.Messages[m.ID] = m;
    f.Messages[m.ID].Domain = domain;
  }
  kelvra::testing::WriteFile(paths::At(std::string(kStatsRoot) + "/mailtrack/" + domain + "/" + day + ".json"),
                             base::ToJSON(f));
}

}  // namespace kelvra::stats::testing
