/*
 * Carries out the four card operations and formats their answers as text. Each operation selects
 * records with wpSiteRecords and walks them one by one; a site that cannot be reached becomes a
 * row or a line of its card, so it does not end the run for the others. Inspecting measures first
 * and then writes the cards in one registry update, and listing updates reads only those stored
 * cards. Verifying and probing go to the live site and leave the cards alone.
 */
#include "wp/cardops.hpp"

#include <chrono>

#include "appengine/probe.hpp"
#include "base/fmt.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "wp/card.hpp"
#include "wp/runner.hpp"
#include "wp/sites.hpp"

namespace kelvra::wp {

std::string WPInspectResult::Text() const {
  // An unset and an empty list read the same here, although they differ in JSON.
  if (!Sites || Sites->empty()) return "[kelvra] no managed WordPress sites to inspect (run `kelvctl wp scan` first)";
  std::string out = base::Sprintf("WORDPRESS INSPECT — %d site(s)\n", Sites->size());
  for (const WPRecord& r : *Sites) {
    if (!r.Card) {
      out += base::Sprintf("  %-38s (not measured)\n", r.ID);
      continue;
    }
    // The widths are minimums: an id longer than 38 characters is printed in full and shifts the
    // columns after it.
    out += base::Sprintf("  %-38s core %-9s %d update(s)  php %-5s ssl %-4s integrity %s\n", r.ID, r.Card->CoreVersion,
                         UpdateCount(r.Card), r.Card->PHP, r.Card->SSL ? "yes" : "no", r.Card->Integrity);
    for (const std::string& e : r.Card->Errors) out += base::Sprintf("       ! %s\n", e);
  }
  return textfmt::trimTrailingNewlines(std::move(out));
}

std::string WPUpdates::Text() const {
  std::string out;
  if (!Updates.empty()) {
    out = base::Sprintf("WORDPRESS UPDATES — %d available\n", Updates.size());
    for (const WPUpdate& u : Updates)
      out += base::Sprintf("  %-34s %-7s %-28s %s → %s\n", u.Site, u.Type, u.Slug, u.Current, u.Latest);
    // Printed only beside updates, where wpUpdates has seen at least one card and CheckedAt is
    // therefore set.
    out += base::Sprintf("\n  measured %s\n", textfmt::humanAge(CheckedAt));
  } else {
    out = "WORDPRESS UPDATES\n  (everything measured is up to date)\n";
  }
  if (!Unmeasured.empty()) {
    out += "  not measured yet: " + textfmt::Join(Unmeasured, ", ") + "\n";
    out += "  (`kelvctl wp inspect` measures them)\n";
  }
  return textfmt::trimTrailingNewlines(std::move(out));
}

std::string WPVerify::Text() const {
  if (empty()) return "WORDPRESS INTEGRITY\n  (no managed sites)";
  std::string out = "WORDPRESS INTEGRITY (wp core verify-checksums)\n";
  for (const WPVerdict& v : *this) {
    out += base::Sprintf("  %-38s %s\n", v.Site, v.Status);
    for (const std::string& f : v.Files) out += base::Sprintf("       %s\n", f);
    if (!v.Message.empty()) out += base::Sprintf("       %s\n", v.Message);
  }
  return textfmt::trimTrailingNewlines(std::move(out));
}

std::string WPHealth::Text() const {
  if (empty()) return "WORDPRESS HEALTH\n  (no managed sites)";
  std::string out = "WORDPRESS HEALTH\n";
  for (const WPHealthRow& r : *this) {
    out += base::Sprintf("  %-38s %-8s boot:%-4s db:%-4s http:%d\n", r.Site, r.Healthy ? "ok" : "PROBLEM",
                         r.Boots ? "yes" : "no", r.Database ? "yes" : "no", r.HTTPStatus);
    if (!r.Detail.empty()) out += base::Sprintf("       %s\n", r.Detail);
  }
  return textfmt::trimTrailingNewlines(std::move(out));
}

base::Result<int64_t> wpHTTPProbe(std::string_view url) {
  auto answer = appengine::appNoRedirectClient{.max_body = 65536}.Get(url);
  if (!answer) return base::Fail(answer.error());
  return static_cast<int64_t>(answer->status);
}

// The checks do not depend on each other: a site that does not boot still has its database and its
// URL tried, so one row shows how far the trouble reaches.
WPHealthRow wpProbe(const opreg::Ctx& ctx, const WPRecord& rec) {
  WPHealthRow row{.Site = rec.ID};
  auto r = wpRunnerFor(ctx, rec);
  // Without a runner the HTTP request is skipped too; the row keeps its zero status and is not
  // healthy.
  if (!r) {
    row.Detail = textfmt::shortErr(r.error());
    return row;
  }
  // Keeps the first problem only. If both the boot and the database check fail, Detail tells of
  // the boot.
  auto problem = [&row](const base::Error& err) {
    if (row.Detail.empty()) row.Detail = textfmt::shortErr(err);
  };
  if (auto boots = (*r)->run(ctx, {"core", "is-installed"})) row.Boots = true;
  else problem(boots.error());
  // Informative only: a failure leaves SiteURL empty and affects neither Detail nor Healthy.
  if (auto url = (*r)->run(ctx, {"option", "get", "siteurl"})) row.SiteURL = std::string(textfmt::TrimSpace(*url));
  if (auto db = (*r)->run(ctx, {"db", "check"})) row.Database = true;
  else problem(db.error());
  // A steady clock, so that setting the system time cannot distort the duration. The time is
  // recorded for a failed request as well.
  const auto start = std::chrono::steady_clock::now();
  auto status = wpHTTPProbe(rec.URL);
  row.HTTPMillis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (status) row.HTTPStatus = *status;
  else problem(status.error());
  // Redirects are not followed, so a 301 is a final answer and counts as healthy; 404 and 503 do
  // not, nor does the 0 left by a transport error.
  row.Healthy = row.Boots && row.Database && row.HTTPStatus >= 200 && row.HTTPStatus <= 399;
  return row;
}

base::Result<WPInspectResult> wpInspect(opreg::Ctx& ctx, const WPInspectParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto sel = wpSiteRecords(ctx, p.Account, p.Site);
  if (!sel) return base::Fail(sel.error());
  WPInspectResult out;
  // Sites stays unset here, which gives null in JSON and the hint to scan first in the text.
  if (sel->recs.empty()) return out;
  // Measured outside the registry lock (WP-CLI may take minutes); only the
  // cards are written back, into the records as they are then.
  std::vector<std::pair<std::string, WPCard>> cards;
  for (const WPRecord* rec : sel->recs) {
    ctx.Logf("measuring %s", rec->ID);
    cards.emplace_back(rec->ID, wpMeasure(ctx, *rec));
  }
  out.Sites.emplace();
  base::Error err = wpRegistryUpdate([&](WPRegistry& reg) -> base::Error {
    // Starts from an empty list and copies the cards below instead of moving them, so running this
    // callback again would give the same rows, not doubled or blank ones.
    out.Sites->clear();
    for (size_t i = 0; i < cards.size(); i++) {
      // `cards` was filled in the order of sel->recs, so index i means the same site in both.
      WPRecord* stored = reg.Get(cards[i].first);
      // Taking the record as stored now keeps changes made to it during the measurement. A site no
      // longer registered falls back to the selected record and still appears in the answer.
      WPRecord copy = stored ? *stored : *sel->recs[i];
      wpStoreCard(copy, cards[i].second);
      if (stored) *stored = copy;  // a site detached meanwhile stays detached
      out.Sites->push_back(std::move(copy));
    }
    return {};
  });
  if (err) return base::Fail(err);
  return out;
}

// Works from stored cards alone, so it needs no root and its answer is as old as the last
// inspection.
base::Result<WPUpdates> wpUpdates(opreg::Ctx& ctx, const WPUpdatesParams& p) {
  auto sel = wpSiteRecords(ctx, p.Account, p.Site);
  if (!sel) return base::Fail(sel.error());
  WPUpdates out;
  for (const WPRecord* rec : sel->recs) {
    if (!rec->Card) {
      out.Unmeasured.push_back(rec->ID);
      continue;
    }
    const WPCard& c = *rec->Card;
    // The oldest card sets the time: with cards from 08:00 and 10:00 the answer says 08:00, so no
    // row is older than stated. A zero time means no card has been seen yet.
    if (out.CheckedAt.IsZero() || c.CheckedAt.Before(out.CheckedAt)) out.CheckedAt = c.CheckedAt;
    if (!c.CoreUpdate.empty())
      out.Updates.push_back({.Site = rec->ID,
                             .Type = "core",
                             .Slug = "wordpress",
                             .Name = "WordPress",
                             .Current = c.CoreVersion,
                             .Latest = c.CoreUpdate,
                             .Active = true,
                             .UpdateType = c.CoreUpdateType});
    // The pairs hold pointers, so the lists are not copied. Plugins come before themes, and an
    // empty Update means there is nothing to install.
    for (auto [type, list] : {std::pair{"plugin", &c.Plugins}, {"theme", &c.Themes}})
      for (const WPComponent& comp : *list)
        if (!comp.Update.empty())
          out.Updates.push_back({.Site = rec->ID,
                                 .Type = type,
                                 .Slug = comp.Slug,
                                 .Name = comp.Name,
                                 .Current = comp.Version,
                                 .Latest = comp.Update,
                                 .Active = comp.Active()});
  }
  return out;
}

base::Result<WPVerify> wpVerify(opreg::Ctx& ctx, const WPVerifyParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto sel = wpSiteRecords(ctx, p.Account, p.Site);
  if (!sel) return base::Fail(sel.error());
  WPVerify out;
  for (const WPRecord* rec : sel->recs) {
    auto r = wpRunnerFor(ctx, *rec);
    // A site without a runner gets the status "unknown" and the loop goes on to the next one.
    if (!r) {
      out.push_back({.Site = rec->ID, .Status = "unknown", .Message = textfmt::shortErr(r.error())});
      continue;
    }
    WPChecksumResult sums = wpChecksums(ctx, **r);
    (*r)->close();
    out.push_back({.Site = rec->ID, .Status = sums.status, .Files = std::move(sums.files), .Message = sums.message});
  }
  return out;
}

// Fails as a whole only for a missing root or a failed selection; what goes wrong at a site is
// told in its row.
base::Result<WPHealth> wpHealth(opreg::Ctx& ctx, const WPHealthParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto sel = wpSiteRecords(ctx, p.Account, p.Site);
  if (!sel) return base::Fail(sel.error());
  WPHealth out;
  for (const WPRecord* rec : sel->recs) out.push_back(wpProbe(ctx, *rec));
  return out;
}

}  // namespace kelvra::wp
