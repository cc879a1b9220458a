/*
 * Answers tracking queries from the stored day files. TrackedMessages picks the domains and days,
 * decodes each file, keeps the messages that TrackQuery::matches accepts, then sorts them by last
 * update across domains. The limit is applied after the sort, so what it drops are the oldest
 * updates.
 */
#include "stats/mailtrack.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace kelvra::stats {

bool TrackQuery::matches(const TrackedMessage& m) const {
  if (!ID.empty() && !base::ascii::EqualFold(m.ID, ID)) return false;
  if (!Status.empty() && m.Status != Status) return false;
  // The two bounds test different times: the last update against Since, the queue time against
  // Until. A message queued at 10:00 and updated at 11:00 passes a Since of 10:30.
  if (!Since.IsZero() && m.UpdatedAt.Before(Since)) return false;
  if (!Until.IsZero() && m.At.After(Until)) return false;
  if (Address.empty()) return true;
  // Only the needle is lowered, so a match relies on From and To being stored in lower case.
  const std::string needle = base::ascii::ToLower(Address);
  if (m.From.find(needle) != std::string::npos) return true;
  return std::any_of(m.Recipients.begin(), m.Recipients.end(),
                     [&](const TrackedRecipient& r) { return r.To.find(needle) != std::string::npos; });
}

base::Result<TrackedMessagesResult> Collector::TrackedMessages(const TrackQuery& q) const {
  TrackedMessagesResult out;
  auto domains = domainDirs("mailtrack", q.Domains);
  if (!domains) return base::Fail(domains.error());
  for (const std::string& domain : *domains) {
    auto days = dayFiles("mailtrack", domain, q.Since, q.Until);
    if (!days) return base::Fail(days.error());
    for (const std::string& day : *days) {
      trackDayFile f;
      if (auto found = readJSON(root() + "/mailtrack/" + domain + "/" + day + ".json", f); !found || !*found) continue;
      for (auto& [id, m] : f.Messages) {
        if (!q.matches(m)) continue;
        m.Domain = domain;
        std::sort(m.Recipients.begin(), m.Recipients.end(),
                  [](const TrackedRecipient& a, const TrackedRecipient& b) { return a.To < b.To; });
        out.Messages.push_back(std::move(m));
      }
    }
  }
  std::stable_sort(out.Messages.begin(), out.Messages.end(), [](const TrackedMessage& a, const TrackedMessage& b) {
    if (!a.UpdatedAt.Equal(b.UpdatedAt)) return a.UpdatedAt.After(b.UpdatedAt);
    return a.ID < b.ID;
  });
  if (out.Messages.size() > static_cast<size_t>(q.limit())) {
    out.Messages.resize(static_cast<size_t>(q.limit()));
    out.Truncated = true;
  }
  return out;
}

}  // namespace kelvra::stats
