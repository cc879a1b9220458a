/*
 * Turns the cards of WordPress sites and the local advisory feed into a sorted report of findings,
 * and renders that report and the feed's state as text. A listing loads the feed, selects the site
 * records, and hands the feed's index and the records to wpMatchSites, which flattens each card
 * into components, looks each up by kind and slug, and keeps the advisories whose range holds the
 * installed version. Matches are first held as pointers and views into the records and the feed,
 * and strings are copied only once the order is known, so both sources must stay unchanged until
 * the matching returns. The status path reads the same feed but turns a load error into a message.
 */
#include "wp/vuln.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "opreg/failure.hpp"
#include "state/tables.hpp"
#include "textfmt/text.hpp"
#include "wp/sites.hpp"
#include "wp/version.hpp"

namespace kelvra::wp {

std::vector<wpScannableComponent> wpScannable(const WPCard& card) {
  std::vector<wpScannableComponent> out;
  out.reserve(card.Plugins.size() + card.Themes.size() + 1);
  if (!card.CoreVersion.empty())
    out.push_back({.kind = "core",
                   .slug = "wordpress",
                   .name = "WordPress",
                   .version = card.CoreVersion,
                   .update = card.CoreUpdate,
                   .active = true});
  // Both kinds are string literals, so these views, unlike the other texts, do not depend on the
  // card.
  for (auto [kind, list] : {std::pair{std::string_view("plugin"), &card.Plugins}, {"theme", &card.Themes}})
    for (const WPComponent& c : *list)
      out.push_back(
          {.kind = kind, .slug = c.Slug, .name = c.Name, .version = c.Version, .update = c.Update, .active = c.Active()});
  return out;
}

const WPAffected* wpAdvisoryHits(const WPAdvisory& a, std::string_view kind, std::string_view slug,
                                 std::string_view version) {
  // Kind and slug are tested before the range, which has to walk both versions. The pointer
  // returned goes into a.Affected and is valid only while that vector is alive and unchanged.
  for (const WPAffected& e : a.Affected)
    if (e.Type == kind && base::ascii::EqualFold(e.Slug, slug) &&
        wpVersionInRange(version, e.From, e.FromInclusive, e.To, e.ToInclusive))
      return &e;
  return nullptr;
}

int wpSeverityRank(std::string_view severity) {
  static constexpr std::array<std::string_view, 4> kRanks{"critical", "high", "medium", "low"};
  for (size_t i = 0; i < kRanks.size(); i++)
    if (severity == kRanks[i]) return static_cast<int>(i);
  // An unlisted severity ranks after "low", so it sorts last and a threshold of "low" (3) leaves
  // it out.
  return 4;
}

bool WPFinding::Fixed() const {
  // Both texts must be present: an empty PatchedIn compares older than any number, so without the
  // test an advisory with no fix would count as fixed. With a fix in "6.4.2", an offered "6.5"
  // gives true and "6.4.1" false.
  return !UpdateAvailable.empty() && !PatchedIn.empty() && wpVersionCompare(UpdateAvailable, PatchedIn) >= 0;
}

std::string WPVulnReport::Text() const {
  std::string out;
  if (Findings.empty()) {
    out = "WORDPRESS VULNERABILITIES\n  (no matches)";
  } else {
    out = base::Sprintf("WORDPRESS VULNERABILITIES — %d finding(s)", Findings.size());
    // The fixed list puts the worst first; the map's own order is alphabetical, with "low" before
    // "medium". find() leaves the map as it is, where operator[] would insert and is not allowed
    // in a const method.
    for (std::string_view s : {"critical", "high", "medium", "low", "unknown"})
      if (auto it = Counts.find(std::string(s)); it != Counts.end() && it->second > 0)
        out += base::Sprintf("  %s:%d", s, it->second);
    out += "\n";
    for (const WPFinding& f : Findings) {
      // The widths are minimums: a longer site id is not cut but pushes the later columns to the
      // right.
      out += base::Sprintf("  [%-8s] %-34s %-7s %-26s %-10s %-8s %s\n", base::ascii::ToUpper(f.Severity), f.Site, f.Type,
                           f.Slug, f.Version, f.Active ? "active" : "inactive",
                           f.PatchedIn.empty() ? std::string("no fix published") : "fixed in " + f.PatchedIn);
      out += base::Sprintf("             %s (%s)\n", f.Title, f.CVE.empty() ? f.Advisory : f.CVE);
    }
    out += base::Sprintf("\n  site data measured %s; feed generated %s", textfmt::humanAge(CheckedAt),
                         textfmt::humanAge(FeedGeneratedAt));
  }
  // Printed with or without findings, so "no matches" is not read as covering sites that have no
  // card.
  if (!Unmeasured.empty()) out += "\n  not scanned (never measured): " + textfmt::Join(Unmeasured, ", ");
  for (const std::string& a : Attribution) out += "\n  " + a;
  return textfmt::trimTrailingNewlines(std::move(out));
}

void wpMatchSites(const WPFeedIndex& index, const std::vector<WPRecord*>& recs, const WPVulnParams& p,
                  WPVulnReport& out) {
  // Lower ranks are worse. "high" gives 1, which lets through critical (0) and high (1) and drops
  // medium (2); an empty severity gives 4, which switches the filter off and keeps unlisted
  // severities too.
  const int threshold = p.Severity.empty() ? 4 : wpSeverityRank(p.Severity);
  // A finding to be: a component of a site and the advisory entry holding
  // its version. The findings are large; each is built once, in its place
  // in the report's order.
  struct Match {
    const WPRecord* rec;
    wpScannableComponent c;
    const WPAdvisory* a;
    const WPAffected* entry;
  };
  std::vector<Match> matches;
  std::vector<std::pair<wpScannableComponent, const std::vector<WPFeedHit>*>> found;  // one card's
  std::string key;
  for (const WPRecord* rec : recs) {
    if (!rec->Card) {
      out.Unmeasured.push_back(rec->ID);
      continue;
    }
    // A zero time means no card has been seen yet. After that only an earlier time replaces it, so
    // one stale card sets the age of the whole report.
    if (out.CheckedAt.IsZero() || rec->Card->CheckedAt.Before(out.CheckedAt)) out.CheckedAt = rec->Card->CheckedAt;
    // The whole card's hits are asked for before the first is read: they lie
    // all over memory, and their fetches overlap.
    found.clear();
    for (const wpScannableComponent& c : wpScannable(*rec->Card)) {
      if (p.ActiveOnly && !c.active) continue;
      setFeedKey(key, c.kind, c.slug);
      auto hit = index.find(key);
      if (hit == index.end()) continue;
      // The prefetch is only a hint: leaving it out changes the speed, not the findings.
      for (const WPFeedHit& h : hit->second) __builtin_prefetch(&h);
      found.emplace_back(c, &hit->second);
    }
    for (const auto& [c, hits] : found)
      // An advisory naming the component in several entries gives one finding.
      wpEachAffecting(*hits, c.kind, c.slug, c.version, [&](const WPAdvisory& a, const WPAffected& entry) {
        if (threshold < 4 && wpSeverityRank(a.Severity) > threshold) return;
        matches.push_back({rec, c, &a, &entry});
        // Counted after the filter, so the tallies agree with the findings this call adds.
        out.Counts[a.Severity]++;
      });
  }
  // The order of the findings already there and the new ones, compared
  // through views of the texts the findings take (the records', the cards'
  // and the feed's, which lie closer together than the findings would).
  struct Ranked {
    int rank;
    std::string_view site, slug, advisory;
    size_t at;  // below the findings already there: one of them; else a match
  };
  // `out` may already hold findings. They are sorted again together with the new ones, so repeated
  // calls still give one ordered list.
  const size_t had = out.Findings.size();
  std::vector<Ranked> order;
  order.reserve(had + matches.size());
  for (size_t i = 0; i < had; i++) {
    const WPFinding& f = out.Findings[i];
    order.push_back({wpSeverityRank(f.Severity), f.Site, f.Slug, f.Advisory, i});
  }
  // Matches are numbered on from the old findings: with 2 there and 3 matches they get 2, 3 and 4,
  // and subtracting `had` below gives back 0, 1 and 2.
  for (size_t i = 0; i < matches.size(); i++) {
    const Match& m = matches[i];
    order.push_back({wpSeverityRank(m.a->Severity), m.rec->ID, m.c.slug, m.a->ID, had + i});
  }
  // Severity compares as a rank, since its texts would sort alphabetically; the other three keys
  // compare as bytes.
  std::sort(order.begin(), order.end(), [](const Ranked& x, const Ranked& y) {
    return std::tie(x.rank, x.site, x.slug, x.advisory) < std::tie(y.rank, y.site, y.slug, y.advisory);
  });
  std::vector<WPFinding> sorted;
  sorted.reserve(order.size());
  for (const Ranked& r : order) {
    if (r.at < had) {
      // Moving a finding can invalidate the views `order` holds into its strings. That is harmless
      // only because sorting is over and from here on just `at` is read.
      sorted.push_back(std::move(out.Findings[r.at]));
      continue;
    }
    const Match& m = matches[r.at - had];
    const WPAdvisory& a = *m.a;
    sorted.push_back({.Site = m.rec->ID,
                      .Account = m.rec->Account,
                      .Type = std::string(m.c.kind),
                      .Slug = std::string(m.c.slug),
                      .Name = std::string(m.c.name),
                      .Version = std::string(m.c.version),
                      .Active = m.c.active,
                      .Severity = a.Severity,
                      .CVSS = a.CVSS,
                      .CVE = a.CVE,
                      .Advisory = a.ID,
                      .Title = a.Title,
                      .Source = a.Source,
                      .PatchedIn = m.entry->PatchedIn,
                      .UpdateAvailable = std::string(m.c.update),
                      .Reference = a.Reference});
  }
  out.Findings = std::move(sorted);
  std::sort(out.Unmeasured.begin(), out.Unmeasured.end());
}

base::Result<WPVulnReport> wpVulnList(opreg::Ctx& ctx, const WPVulnParams& p) {
  auto feed = LoadWPFeed();
  if (!feed) {
    // Only a missing feed gets the code feed_missing and the advice to sync. A feed that exists
    // but fails to load keeps its own error, so the two can be told apart.
    if (base::Is(feed.error(), base::ErrNotExist()))
      return base::Fail(opreg::Fail("feed_missing", "",
                                    "this node has no vulnerability feed yet — run `kelvctl wp vuln sync`. Reporting "
                                    "no findings without one would be indistinguishable from a clean fleet."));
    return base::Fail(feed.error());
  }
  auto sel = wpSiteRecords(ctx, p.Account, p.Site);
  if (!sel) return base::Fail(sel.error());

  WPVulnReport out;
  out.FeedGeneratedAt = feed->GeneratedAt;
  out.Attribution = feed->Attributions();
  // The findings own copies of their texts, so the report outlives the feed and the records, which
  // end with this function.
  wpMatchSites(feed->Index(), sel->recs, p, out);
  return out;
}

std::string WPVulnStatusResult::Text() const {
  // Without a feed the other fields hold only defaults, so nothing but the advice and the reason
  // is printed.
  if (!Present)
    return "VULNERABILITY FEED\n  not synced yet — run `kelvctl wp vuln sync`\n  " + Message;
  std::string out = base::Sprintf("VULNERABILITY FEED\n  %d advisories, generated %s (%s)\n", Advisories,
                                  GeneratedAt.UTC().RFC3339(), textfmt::humanAge(GeneratedAt));
  for (const WPFeedSource& s : Sources)
    out += base::Sprintf("  %-12s %6d records  %s%s\n", s.ID, s.Records, s.License,
                         s.Fixture ? "  [FIXTURE — not live vendor data]" : "");
  for (const std::string& a : Attribution) out += "  " + a + "\n";
  return textfmt::trimTrailingNewlines(std::move(out));
}

base::Result<WPVulnStatusResult> wpVulnStatus(opreg::Ctx&, const WPVulnStatusParams&) {
  WPVulnStatusResult out;
  // Set before loading, so the result names the file's place even when there is no feed.
  out.Path = std::string(state::kWPVuln) + "/feed.json";
  auto feed = LoadWPFeed();
  if (!feed) {
    // The error ends here as text: the call itself succeeds, and a caller has to look at Present
    // to learn whether there is a feed.
    out.Message = base::Is(feed.error(), base::ErrNotExist()) ? "no feed on this node yet" : feed.error().Message();
    return out;
  }
  out.Present = true;
  out.GeneratedAt = feed->GeneratedAt;
  out.Advisories = static_cast<int64_t>(feed->Advisories.size());
  out.Attribution = feed->Attributions();
  // Moved rather than copied, as the feed is a local that ends here; it comes last so that
  // everything above reads the feed whole.
  out.Sources = std::move(feed->Sources);
  return out;
}

}  // namespace kelvra::wp
