// The statistics store: JSON files in one tree, by default
// /var/lib/kelvra/stats, written by the collections and read by the views.
//
//   mailtrack/<domain>/<YYYY-MM-DD>.json   tracked messages of one UTC day
//   mail-senders.json                      the sender profiles
//
// A reader takes no lock: every file is replaced whole by its writer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/time.hpp"

namespace kelvra::stats {

struct TrackQuery;
struct TrackedMessagesResult;

inline constexpr std::string_view kStatsRoot = "/var/lib/kelvra/stats";

// The handle through which every query reaches the store; it keeps nothing
// open between calls.
struct Collector {
  std::string Root;  // empty: /var/lib/kelvra/stats under the paths root

  std::string root() const;
  // The domains to read for a kind: the given names that are safe file
  // names, sorted, or else every
  // directory under <Root>/<kind>, sorted (a missing one gives none).
  base::Result<std::vector<std::string>> domainDirs(std::string_view kind,
                                                    const std::vector<std::string>& domains) const;
  // The YYYY-MM-DD days of the domain's day files, oldest first, without the
  // days before the UTC day of `since` and those after `until` (a zero time
  // bounds nothing). A missing directory gives none.
  base::Result<std::vector<std::string>> dayFiles(std::string_view kind, std::string_view domain, base::Time since,
                                                  base::Time until) const;

  // The tracked messages a query matches (mailtrack.hpp).
  base::Result<TrackedMessagesResult> TrackedMessages(const TrackQuery& q) const;
};

// Midnight UTC of the instant's UTC date.
base::Time dayStart(base::Time t);

// Reads one JSON file into `into`: false for a file that is missing, empty
// or does not decode; the error only for one that cannot be read.
template <typename T>
base::Result<bool> readJSON(const std::string& path, T& into) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist())) return false;
    return base::Fail(data.error());
  }
  if (data->empty() || !base::UnmarshalJSON(*data, into)) {
    into = T{};
    return false;
  }
  return true;
}

}  // namespace kelvra::stats
