// Which of a site's available updates its auto-update policy takes, for the
// safe-update pipeline's policy runs. Core "minor" takes only updates within
// the release series, "all" every one; plugins and themes "security" take
// only an update that fixes a published vulnerability, which needs the local
// vulnerability feed: without one the selection fails (feed_missing) rather
// than reading as "nothing to fix".
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "wp/registry.hpp"
#include "wpupdate/snapshot.hpp"

namespace kelvra::wpupdate {

// The "<type>:<slug in lower case>" keys of the site's components whose
// available update is at or above the fixed version of an advisory that
// affects the installed version. A site without a card gives none, without
// reading the feed.
base::Result<std::set<std::string>> wpFixableFindings(const wp::WPRecord& rec);

// While one of these lives on a thread, wpFixableFindings on that thread
// reads and indexes the feed once, at its first call, and every site after
// matches against that: a run over many sites reads the feed once, and the
// feed is not kept once the run is over. Runs on one thread nest; the
// outermost one holds the feed.
class wpFeedOncePerRun {
 public:
  wpFeedOncePerRun();
  ~wpFeedOncePerRun();
  wpFeedOncePerRun(const wpFeedOncePerRun&) = delete;
  wpFeedOncePerRun& operator=(const wpFeedOncePerRun&) = delete;
};

// The candidates the policy selects, in the order given, each with its Why
// saying which verb took it. A core candidate's Why holds its update kind
// ("minor" or "major") on the way in.
base::Result<std::vector<WPRunTarget>> wpPolicySelect(const wp::WPRecord& rec,
                                                      const std::vector<WPRunTarget>& candidates,
                                                      const WPPolicy& policy);

}  // namespace kelvra::wpupdate
