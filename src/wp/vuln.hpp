// Matching the managed WordPress sites against the local vulnerability feed
// (feed.hpp): every component a site's last measured card lists (core, its
// plugins, its themes) whose installed version lies in an advisory's
// affected range. Nothing is measured or fetched here, so a report is as
// fresh as the last card and the last sync, and says how old both are.
// wp.vuln.list gives the findings, wp.vuln.status the state of the feed.
// Without a feed the findings are refused (feed_missing): no findings
// without one would read as a clean fleet.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "wp/feed.hpp"
#include "wp/registry.hpp"
#include "wp/version.hpp"

namespace kelvra::wp {

// One component of a card as the matching sees it; the texts are views into
// the card.
struct wpScannableComponent {
  std::string_view kind;  // "core", "plugin" or "theme"
  std::string_view slug, name, version, update;
  bool active = false;  // core always; a plugin or theme by WPComponent::Active
};

// Core first (only when the card names a core version), then the plugins
// and the themes in card order. The card must outlive the list.
std::vector<wpScannableComponent> wpScannable(const WPCard& card);

// The first affected entry of the advisory for exactly this kind, this slug
// ignoring case and a range holding the version; nullptr when none.
const WPAffected* wpAdvisoryHits(const WPAdvisory& a, std::string_view kind, std::string_view slug,
                                 std::string_view version);

// Over the hits of wpFeedKey(kind, slug), in order: fn(advisory, entry)
// once per advisory, with the first of its entries there that is for
// exactly this kind, this slug ignoring case and a range holding the version
// (as wpAdvisoryHits finds it).
template <class F>
void wpEachAffecting(const std::vector<WPFeedHit>& hits, std::string_view kind, std::string_view slug,
                     std::string_view version, F&& fn) {
  // An entry is read only when its hit does not hold what matching needs;
  // those lie all over the feed: ask for all of them before reading the
  // first, so their fetches from memory overlap.
  const bool plainKind = kind.find(':') == std::string_view::npos;
  for (const WPFeedHit& h : hits) {
    if (h.held && h.keyed && plainKind) continue;
    __builtin_prefetch(&h.entry->Type);
    __builtin_prefetch(&h.entry->From);
    __builtin_prefetch(&h.entry->To);
  }
  const WPAdvisory* matched = nullptr;
  for (const WPFeedHit& h : hits) {
    if (h.advisory == matched) continue;
    // Under its own key, an entry whose type holds no ':' is for this kind
    // and this slug in any case: both keys are "<type>:<lower-case slug>".
    const bool forIt = (h.keyed && plainKind) ||
                       (h.entry->Type == kind && base::ascii::EqualFold(h.entry->Slug, slug));
    if (!forIt) continue;
    const bool inRange =
        h.held ? wpVersionInRange(version, h.From(), h.fromInclusive, h.fromOpen, h.To(), h.toInclusive, h.toOpen)
               : wpVersionInRange(version, h.entry->From, h.entry->FromInclusive, h.entry->To, h.entry->ToInclusive);
    if (inRange) {
      matched = h.advisory;
      fn(*h.advisory, *h.entry);
    }
  }
}

// "critical" 0, "high" 1, "medium" 2, "low" 3, every other text 4; exact.
int wpSeverityRank(std::string_view severity);

// One matched advisory for one component of one site.
struct WPFinding {
  std::string Site, Account, Type, Slug, Name, Version;
  bool Active = false;
  std::string Severity;
  double CVSS = 0;
  std::string CVE, Advisory, Title, Source, PatchedIn, UpdateAvailable, Reference;
  // The update on offer is at or above the first fixed version.
  bool Fixed() const;
};
KV_RECORD(WPFinding, KV_FIELD(Site, R"(json:"site")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Type, R"(json:"type")"), KV_FIELD(Slug, R"(json:"slug")"), KV_FIELD(Name, R"(json:"name,omitempty")"),
          KV_FIELD(Version, R"(json:"version")"), KV_FIELD(Active, R"(json:"active")"),
          KV_FIELD(Severity, R"(json:"severity")"), KV_FIELD(CVSS, R"(json:"cvss,omitempty")"),
          KV_FIELD(CVE, R"(json:"cve,omitempty")"), KV_FIELD(Advisory, R"(json:"advisory")"),
          KV_FIELD(Title, R"(json:"title")"), KV_FIELD(Source, R"(json:"source")"),
          KV_FIELD(PatchedIn, R"(json:"patched_in,omitempty")"),
          KV_FIELD(UpdateAvailable, R"(json:"update_available,omitempty")"),
          KV_FIELD(Reference, R"(json:"reference,omitempty")"));

struct WPVulnReport {
  std::vector<WPFinding> Findings;
  std::map<std::string, int64_t> Counts;  // by severity text as the feed writes it
  base::Time CheckedAt;                   // the oldest card of the selected sites
  base::Time FeedGeneratedAt;
  std::vector<std::string> Unmeasured;  // selected site ids without a card
  std::vector<std::string> Attribution;
  std::string Text() const;
};
KV_RECORD(WPVulnReport, KV_FIELD(Findings, R"(json:"findings")"), KV_FIELD(Counts, R"(json:"counts")"),
          KV_FIELD(CheckedAt, R"(json:"checked_at")"), KV_FIELD(FeedGeneratedAt, R"(json:"feed_generated_at")"),
          KV_FIELD(Unmeasured, R"(json:"unmeasured,omitempty")"),
          KV_FIELD(Attribution, R"(json:"attribution,omitempty")"));

struct WPVulnParams {
  std::string Site, Account, Severity;
  bool ActiveOnly = false;
};
KV_RECORD(WPVulnParams, KV_FIELD(Site, R"~(json:"site" cli:"site" doc:"One site by id")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Only this account's sites")~"),
          KV_FIELD(Severity,
                   R"~(json:"severity" cli:"severity" enum:"critical,high,medium,low" doc:"Only findings at this severity or worse")~"),
          KV_FIELD(ActiveOnly,
                   R"~(json:"active_only" cli:"active-only" default:"false" doc:"Only components that are currently active")~"));

// Matches the cards of the records under the index into `out`: findings
// (severity threshold and active_only of `p`), counts, the oldest card time
// and the unmeasured sites, in report order.
void wpMatchSites(const WPFeedIndex& index, const std::vector<WPRecord*>& recs, const WPVulnParams& p,
                  WPVulnReport& out);

// The findings of the sites the parameters select within the caller's
// scope, by severity (critical first), site, slug and advisory id. The feed
// is loaded first: a node without one fails feed_missing whatever the
// selection; another feed error is returned as it is.
base::Result<WPVulnReport> wpVulnList(opreg::Ctx& ctx, const WPVulnParams& p);

struct WPVulnStatusParams {};
KV_RECORD(WPVulnStatusParams);

struct WPVulnStatusResult {
  bool Present = false;
  std::string Path;
  base::Time GeneratedAt;
  int64_t Advisories = 0;
  std::vector<WPFeedSource> Sources;
  std::vector<std::string> Attribution;
  std::string Message;  // why the feed is not present
  std::string Text() const;
};
KV_RECORD(WPVulnStatusResult, KV_FIELD(Present, R"(json:"present")"), KV_FIELD(Path, R"(json:"path")"),
          KV_FIELD(GeneratedAt, R"(json:"generated_at")"), KV_FIELD(Advisories, R"(json:"advisories")"),
          KV_FIELD(Sources, R"(json:"sources,omitempty")"), KV_FIELD(Attribution, R"(json:"attribution,omitempty")"),
          KV_FIELD(Message, R"(json:"message,omitempty")"));

// The state of the local feed; never fails.
base::Result<WPVulnStatusResult> wpVulnStatus(opreg::Ctx& ctx, const WPVulnStatusParams& p);

}  // namespace kelvra::wp
