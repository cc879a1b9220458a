/*
 * Discovers WordPress installations under the websites' document roots, keeps the registry of
 * managed sites in step with them, and turns a typed account and site id into registry records. A
 * scan matches the installations on disk by id against the registry to decide what is attached,
 * already managed or gone. Lasting changes are made inside a callback given to wpRegistryUpdate;
 * the other paths load a registry of their own and save nothing. Site selection settles the
 * account scope before it looks at an id, and opening a site builds on that selection.
 */
#include "wp/sites.hpp"

#include <algorithm>
#include <set>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "homedoor/door.hpp"
#include "homedoor/watch.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "wp/site.hpp"

namespace kelvra::wp {

std::string wpSiteKey(std::string_view typed) { return base::ascii::ToLower(base::ascii::TrimSpace(typed)); }

namespace {


// The stored id a caller typed: ids are kept lower-cased except for the
// capitals of a subdirectory, so a lowered id that is not stored is looked
// up again as typed and ignoring case (one match only).
std::string storedID(const WPRegistry& reg, std::string_view site) {
  // The lowered id is tried first. "BLOG.test/news" becomes "blog.test/news"; if only
  // "blog.test/News" is stored, Resolve finds that one. An empty result means no such site, and
  // callers must test for it.
  const std::string lower = wpSiteKey(site);
  if (reg.Sites.contains(lower)) return lower;
  return reg.Resolve(base::ascii::TrimSpace(site));
}

}  // namespace

void wpEachInstallDir(const std::string& root,
                      const std::function<void(const std::string&, const std::string&)>& fn) {
  fn(root, "");
  // Only the listing goes through paths::At. `fn` gets the path built from `root` as the caller
  // wrote it, so a relocated root does not leak into reported paths.
  auto entries = homedoor::ListIn(paths::At(root));
  if (!entries) return;
  for (const base::DirEntry& e : *entries)
    if (e.dir && !e.name.starts_with('.')) fn(root + "/" + e.name, e.name);
}

std::vector<WPFound> wpFindUnder(const state::Domain& d) {
  std::vector<WPFound> out;
  wpEachInstallDir(d.Docroot(), [&](const std::string& dir, const std::string& path) {
    // The watch has to exist before wpVersionAt reads, and a new one for each directory keeps one
    // installation's refusal from being blamed on the next.
    homedoor::RefusalWatch watch;
    auto [version, found] = wpVersionAt(dir);
    // A directory with neither a version file nor a refusal is an ordinary one and is dropped. A
    // refusal is kept, because the directory may still hold a managed site.
    if (!found && watch.refusals().empty()) return;
    out.push_back({.ID = WPSiteID(d.Name, path),
                   .Domain = d.Name,
                   .Account = d.Account,
                   .Path = path,
                   .URL = wpSiteURL(d.Name, path),
                   .Version = version,
                   .Docroot = dir,
                   .Refused = found ? "" : watch.refusals().front()});
  });
  return out;
}

// The entries of `recs` point into `reg` of the same selection, so the two must stay together for
// as long as a record is used.
base::Result<WPSelection> wpSiteRecords(const opreg::Ctx& ctx, std::string_view account, std::string_view site) {
  auto scoped = wpScopeAccount(ctx, account);
  if (!scoped) return base::Fail(scoped.error());
  // Trimmed because the owner is compared exactly below; an empty account means no restriction by
  // owner.
  const std::string acc(base::ascii::TrimSpace(*scoped));
  auto reg = LoadWPRegistry();
  if (!reg) return base::Fail(reg.error());
  WPSelection sel{.reg = std::move(*reg)};
  if (!base::ascii::TrimSpace(site).empty()) {
    const std::string id = storedID(sel.reg, site);
    WPRecord* rec = id.empty() ? nullptr : sel.reg.Get(id);
    if (!rec)
      return base::Fail(opreg::Fail("not_found", "site",
                                    base::Sprintf("%s is not a managed WordPress site; `kelvctl wp sites` lists them and "
                                                  "`kelvctl wp scan` finds new ones",
                                                  wpSiteKey(site))));
    // An id that exists but belongs to another account fails as not_found. With account carol and
    // bob's shop.test, the stored id is named and no record is handed out.
    if (!acc.empty() && rec->Account != acc)
      return base::Fail(
          opreg::Fail("not_found", "site", base::Sprintf("%s does not belong to account %s", rec->ID, acc)));
    sel.recs.push_back(rec);
    return sel;
  }
  // An account without records gives an empty selection, not a failure.
  sel.recs = sel.reg.List(acc);
  return sel;
}

base::Result<WPSelection> wpOneSite(const opreg::Ctx& ctx, std::string_view account, std::string_view site) {
  // Checked before wpSiteRecords, which takes a blank id to mean every site in scope; an operation
  // meant for one site would otherwise act on whichever came first.
  if (base::ascii::TrimSpace(site).empty())
    return base::Fail(opreg::Fail("parameter_required", "site", base::Sprintf("%s is required", "site")));
  return wpSiteRecords(ctx, account, site);
}

base::Error wpOpenOne(opreg::Ctx& ctx, std::string_view account, const std::string& id, WPOpened& out) {
  auto sel = wpOneSite(ctx, account, id);
  if (!sel) return sel.error();
  // The selection goes into the holder before the site is opened, so the record passed to
  // wpOpenSite lives as long as the holder. If opening fails, `out.site` is not set.
  out.sel = std::move(*sel);
  if (out.sel.recs.empty())
    return opreg::Fail("not_found", "site", base::Sprintf("%s is not a managed WordPress site", id));
  auto site = wpOpenSite(ctx, *out.sel.recs.front());
  if (!site) return site.error();
  out.site.emplace(std::move(*site));
  return {};
}

std::string installScanText(std::string_view title, const std::vector<ScanLine>& lines, size_t attached,
                            size_t already, size_t pruned, const std::vector<std::string>& missing,
                            std::string_view prune_hint) {
  std::string out = base::Sprintf("%s — %d installation(s)\n", title, lines.size());
  for (const ScanLine& l : lines)
    out += base::Sprintf("%s %-44s %-10s %s\n", l.attached ? " *" : "  ", l.id, l.version, l.account);
  out += base::Sprintf("\n  attached now: %d   already managed: %d", attached, already);
  if (pruned > 0) out += base::Sprintf("   detached: %d", pruned);
  if (!missing.empty()) {
    out += "\n  missing (in the registry, not on disk): " + textfmt::Join(missing, ", ");
    // Pruned ids stay in the missing list too, so the hint depends on the count: one missing and
    // one pruned prints "detached: 1" and the id, but no hint.
    if (pruned == 0) out += base::Sprintf("\n  (they are kept; `%s` detaches them)", prune_hint);
  }
  return textfmt::trimTrailingNewlines(std::move(out));
}

std::string WPScanResult::Text() const {
  std::vector<ScanLine> lines;
  if (Found)
    for (const WPFound& f : *Found) lines.push_back({f.Attached, f.ID, f.Version, f.Account});
  return installScanText("WORDPRESS SCAN", lines, Attached.size(), Already.size(), Pruned.size(), Missing,
                         "kelvctl wp scan --prune");
}

std::string WPSiteList::Text() const {
  if (empty()) return "WORDPRESS SITES\n  (none attached — run `kelvctl wp scan`)";
  std::string out = "WORDPRESS SITES\n";
  for (const WPRecord& r : *this) {
    // Without a card there is nothing to report but the id and account. Both rows use the same
    // format string, so a column width changed in one must change in the other.
    if (!r.Card) {
      out += base::Sprintf("  %-38s %-8s upd:%-4s php:%-5s ssl:%-4s %-10s %s\n", r.ID, "?", "-", "?", "no", r.Account,
                           "never");
      continue;
    }
    const int64_t n = UpdateCount(r.Card);
    out += base::Sprintf("  %-38s %-8s upd:%-4s php:%-5s ssl:%-4s %-10s %s\n", r.ID, r.Card->CoreVersion,
                         n == 0 ? std::string("-") : std::to_string(n), r.Card->PHP.empty() ? "?" : r.Card->PHP,
                         r.Card->SSL ? "yes" : "no", r.Account, textfmt::humanAge(r.Card->CheckedAt));
  }
  return textfmt::trimTrailingNewlines(std::move(out));
}

std::string WPAttachResult::Text() const {
  if (Added) return base::Sprintf("[kelvra] %s is now managed (%s, account %s)", Site.ID, Site.Label, Site.Account);
  return base::Sprintf("[kelvra] %s was already managed", Site.ID);
}

std::string WPDetachResult::Text() const {
  if (Detached) return base::Sprintf("[kelvra] %s is no longer managed. Nothing inside the installation was touched.", Site);
  return base::Sprintf("[kelvra] %s was not managed; nothing to do", Site);
}

// ---- operations ----

base::Result<WPScanResult> wpScan(opreg::Ctx& ctx, const WPScanParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  WPScanResult res;
  // One body serves both modes: under wpRegistryUpdate its changes are kept, while on a registry
  // loaded just for looking they are lost with that copy.
  auto scan = [&](WPRegistry& reg) -> base::Error {
    res = {};
    // A failure here must end the scan. Treated as an empty list, it would make every record look
    // gone and let a prune detach them all.
    auto domains = state::ListDomains();
    if (!domains) return domains.error();
    const std::string account(base::ascii::TrimSpace(p.Account));
    const base::Time now = base::Time::Now().UTC();
    std::vector<WPFound> found;
    std::set<std::string> seen;
    for (const state::Domain& d : *domains) {
      if (!account.empty() && d.Account != account) continue;
      for (WPFound& f : wpFindUnder(d)) {
        // Recorded before the refusal check, so a site that could not be examined still counts as
        // present and is not pruned.
        seen.insert(f.ID);
        if (!f.Refused.empty()) {
          ctx.Warnf("warning: %s was not examined: %s", f.ID, f.Refused);
          res.NotExamined.push_back(f.ID + ": " + f.Refused);
          continue;
        }
        // A managed site takes its account and URL from the disk side again, which follows a
        // domain that changed hands; its other fields are left alone.
        if (WPRecord* rec = reg.Get(f.ID)) {
          rec->Account = f.Account;
          rec->URL = f.URL;
          f.Attached = true;
          res.Already.push_back(f.ID);
        } else if (p.Attach) {
          auto [stored, added] = reg.Attach({.ID = f.ID, .Domain = f.Domain, .Account = f.Account, .Path = f.Path,
                                             .URL = f.URL, .Source = "scan"},
                                            now);
          f.Attached = true;
          if (added) {
            res.Attached.push_back(f.ID);
            ctx.Logf("attached %s (WordPress %s, account %s)", f.ID, f.Version, f.Account);
          } else {
            res.Already.push_back(f.ID);
          }
        }
        found.push_back(std::move(f));
      }
    }
    // Ids are copied out first because Detach removes records from the registry that List's
    // pointers refer to.
    std::vector<std::string> gone;
    for (WPRecord* rec : reg.List(account))
      if (!seen.contains(rec->ID)) gone.push_back(rec->ID);
    for (const std::string& id : gone) {
      res.Missing.push_back(id);
      if (p.Prune && reg.Detach(id)) {
        res.Pruned.push_back(id);
        ctx.Logf("detached %s: no installation at %s", id, id);
      }
    }
    std::stable_sort(found.begin(), found.end(), [](const WPFound& a, const WPFound& b) { return a.ID < b.ID; });
    // Left unset when nothing was found, which is what makes the JSON say null.
    if (!found.empty()) res.Found = std::move(found);
    for (auto* list : {&res.Attached, &res.Already, &res.Missing, &res.Pruned}) std::sort(list->begin(), list->end());
    return {};
  };
  if (p.Attach || p.Prune) {
    if (base::Error err = wpRegistryUpdate(scan)) return base::Fail(err);
    return res;
  }
  // Neither attaching nor pruning: a look only, nothing is saved.
  auto reg = LoadWPRegistry();
  if (!reg) return base::Fail(reg.error());
  if (base::Error err = scan(*reg)) return base::Fail(err);
  return res;
}

base::Result<WPSiteList> wpSites(opreg::Ctx& ctx, const WPSitesParams& p) {
  auto scoped = wpScopeAccount(ctx, p.Account);
  if (!scoped) return base::Fail(scoped.error());
  auto reg = LoadWPRegistry();
  if (!reg) return base::Fail(reg.error());
  const bool one = !base::ascii::TrimSpace(p.Site).empty();
  const std::string id = one ? storedID(*reg, p.Site) : "";
  WPSiteList out;
  // Records are copied into the result because the registry ends with this function. An id that is
  // unknown or outside the scope matches nothing and gives an empty list.
  for (WPRecord* rec : reg->List(base::ascii::TrimSpace(*scoped)))
    if (!one || rec->ID == id) out.push_back(*rec);
  return out;
}

base::Result<WPAttachResult> wpAttach(opreg::Ctx& ctx, const WPAttachParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto d = state::LoadDomain(p.Domain);
  if (!d) return base::Fail(d.error());
  auto path = wpSubdir(p.Path);
  if (!path) return base::Fail(path.error());
  const std::string dir = path->empty() ? d->Docroot() : d->Docroot() + "/" + *path;
  // Only the found flag counts: an installation whose version file names no version can still be
  // attached.
  if (!wpVersionAt(dir).second)
    return base::Fail(opreg::Fail(
        "not_found", "domain",
        base::Sprintf("there is no WordPress installation at %s (no readable wp-includes/version.php)", dir)));
  WPAttachResult out;
  base::Error err = wpRegistryUpdate([&](WPRegistry& reg) -> base::Error {
    auto [stored, added] = reg.Attach({.ID = WPSiteID(d->Name, *path),
                                       .Domain = d->Name,
                                       .Account = d->Account,
                                       .Path = *path,
                                       .URL = wpSiteURL(d->Name, *path),
                                       .Source = "scan",
                                       .Label = p.Label.empty() ? "production" : p.Label},
                                      base::Time::Now().UTC());
    // Takes the stored record, not the requested one, so an already managed site is reported with
    // the label it had before.
    out = {*stored, added};
    return {};
  });
  if (err) return base::Fail(err);
  if (out.Added) ctx.Logf("attached %s", out.Site.ID);
  return out;
}

base::Result<WPDetachResult> wpDetach(opreg::Ctx& ctx, const WPDetachParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  WPDetachResult out{.Site = wpSiteKey(p.Site)};
  // Looked at first without the lock: an unknown id writes nothing.
  auto reg = LoadWPRegistry();
  if (!reg) return base::Fail(reg.error());
  if (storedID(*reg, p.Site).empty()) return out;
  base::Error err = wpRegistryUpdate([&](WPRegistry& r) -> base::Error {
    // Resolved again under the update, since the registry may have changed after the first look;
    // an id gone by then leaves Detached false.
    const std::string id = storedID(r, p.Site);
    if (id.empty()) return {};
    out.Site = id;
    out.Detached = r.Detach(id);
    return {};
  });
  if (err) return base::Fail(err);
  if (out.Detached) ctx.Logf("detached %s", out.Site);
  return out;
}

}  // namespace kelvra::wp
