/*
 * Narrows a site's candidate updates to those its policy takes. The feed is consulted only when
 * some verb is "security": the site's card is matched against it into a set of type and slug keys,
 * and each candidate is then kept or dropped by its own verb and that set. While a run guard is
 * open, the feed read sits in a thread-local slot shared by the calls on that thread; without one,
 * each call that needs the feed reads it for itself.
 */
#include "wpupdate/policyselect.hpp"

#include <memory>

#include "base/oserror.hpp"
#include "opreg/failure.hpp"
#include "wp/feed.hpp"
#include "wp/version.hpp"
#include "wp/vuln.hpp"

namespace kelvra::wpupdate {

namespace {

// The feed as read once, with its index into it.
struct LoadedFeed {
  // Starts as a failure so that a feed never read cannot pass for an empty one.
  base::Result<wp::WPFeed> feed = base::Fail(base::New("not read"));
  wp::WPFeedIndex index;
};

// The runs open on this thread and the read of the outermost one.
struct RunFeed {
  int open = 0;
  std::unique_ptr<LoadedFeed> loaded;
};
thread_local RunFeed tRun;

std::unique_ptr<LoadedFeed> readFeed() {
  auto out = std::make_unique<LoadedFeed>();
  out->feed = wp::LoadWPFeed();
  // Indexed only once the feed is in its heap object; later only the pointer changes hands, so the
  // feed stays where the index was built on it.
  if (out->feed) out->index = out->feed->Index();
  return out;
}

}  // namespace

wpFeedOncePerRun::wpFeedOncePerRun() { tRun.open++; }

wpFeedOncePerRun::~wpFeedOncePerRun() {
  if (--tRun.open == 0) tRun.loaded.reset();
}

base::Result<std::set<std::string>> wpFixableFindings(const wp::WPRecord& rec) {
  std::set<std::string> fixable;
  if (!rec.Card) return fixable;
  std::unique_ptr<LoadedFeed> own;
  LoadedFeed* loaded = nullptr;
  if (tRun.open > 0) {
    // A failed read is kept too, so every site of the run gets the same error without another try.
    if (!tRun.loaded) tRun.loaded = readFeed();
    loaded = tRun.loaded.get();
  } else {
    own = readFeed();
    loaded = own.get();
  }
  const auto& feed = loaded->feed;
  if (!feed) {
    if (base::Is(feed.error(), base::ErrNotExist()))
      return base::Fail(opreg::Fail(
          "feed_missing", "",
          "a `security` policy needs the vulnerability feed, and this node has none — run `kelvctl wp vuln sync`. "
          "Treating a node with no feed as a node with no vulnerabilities is how a fleet silently stops being "
          "patched."));
    return base::Fail(feed.error());
  }
  const wp::WPFeedIndex& index = loaded->index;
  for (const wp::wpScannableComponent& c : wp::wpScannable(*rec.Card)) {
    if (c.update.empty()) continue;
    std::string key = wp::wpFeedKey(c.kind, c.slug);
    auto hit = index.find(key);
    if (hit == index.end()) continue;
    bool fixed = false;
    wp::wpEachAffecting(hit->second, c.kind, c.slug, c.version, [&](const wp::WPAdvisory&, const wp::WPAffected& e) {
      // One fixed advisory is enough. An update to 2.1 fixes what is patched in 2.1, an update to
      // 1.9 does not fix what is patched in 2.0, and an advisory without a patched version never
      // counts.
      fixed = fixed || (!e.PatchedIn.empty() && wp::wpVersionCompare(c.update, e.PatchedIn) >= 0);
    });
    if (fixed) fixable.insert(std::move(key));
  }
  return fixable;
}

base::Result<std::vector<WPRunTarget>> wpPolicySelect(const wp::WPRecord& rec,
                                                      const std::vector<WPRunTarget>& candidates,
                                                      const WPPolicy& policy) {
  bool security = policy.Core == "security" || policy.Plugins == "security" || policy.Themes == "security";
  // A single override is enough to need the feed, even if that plugin has no candidate.
  for (const auto& [slug, verb] : policy.PerPlugin) security = security || verb == "security";
  std::set<std::string> fixable;
  if (security) {
    auto found = wpFixableFindings(rec);
    if (!found) return base::Fail(found.error());
    fixable = std::move(*found);
  }
  std::vector<WPRunTarget> out;
  for (const WPRunTarget& c : candidates) {
    const std::string verb = c.Type == "core"     ? policy.Core
                             : c.Type == "plugin" ? PluginVerb(policy, c.Slug)
                                                  : policy.Themes;
    WPRunTarget t = c;
    if (verb == "all") {
      t.Why = "policy: all";
    } else if (verb == "minor" && c.Type == "core" && c.Why == "minor") {
      t.Why = "policy: minor core releases";
    } else if (verb == "security" && fixable.contains(wp::wpFeedKey(c.Type, c.Slug))) {
      t.Why = "policy: fixes a published vulnerability";
    } else {
      continue;
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace kelvra::wpupdate
