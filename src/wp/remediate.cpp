/*
 * Changes one managed site through WP-CLI and records what the site looks like afterwards. Updates
 * and plugin switches take the same path: root check, slug check, site lookup, a runner for the
 * record, the value before, the command, then a fresh measurement that helps to tell the value
 * after. Whether something changed is decided by comparing those two values, not by the command's
 * success. The registry is written last, through storeCard, so its lock is not held while WP-CLI
 * runs or the site is measured.
 */
#include "wp/remediate.hpp"

#include <re2/re2.h>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "wp/card.hpp"
#include "wp/registry.hpp"
#include "wp/sites.hpp"

namespace kelvra::wp {

namespace {

// Stores the site's card measured again in the record as the registry holds
// it now; a site detached meanwhile stays detached.
base::Error storeCard(const WPRecord& rec, WPCard card) {
  // The record is looked up again by id because `rec` was read before the long work, and storing
  // it whole would undo what other writers changed since. A site that is gone is no error: the
  // update then succeeds without touching a record.
  return wpRegistryUpdate([&](WPRegistry& reg) -> base::Error {
    if (WPRecord* stored = reg.Get(rec.ID)) wpStoreCard(*stored, std::move(card));
    return {};
  });
}

// A plugin's or theme's field as the card measured after a change lists it
// (its list reads every component in one WordPress load), else as WP-CLI
// answers `<type> get <slug> --field=<field>`.
std::string fieldAfter(const opreg::Ctx& ctx, WPRunner& r, const WPCard& card, std::string_view type,
                       std::string_view slug, std::string_view field) {
  // Only "status" and "version" can be asked for: for a listed component every field other than
  // "status" is answered with the version.
  if (auto listed = Component(card, type, slug)) return field == "status" ? listed->Status : listed->Version;
  auto out = r.run(ctx, {std::string(type), "get", std::string(slug), "--field=" + std::string(field)});
  // A failed run gives an empty string, which the callers take as "not known" rather than as a
  // value.
  return out ? std::string(base::ascii::TrimSpace(*out)) : "";
}

// Has to run before wpSlugOK, which refuses capitals and blanks.
std::string lowered(std::string_view s) { return base::ascii::ToLower(base::ascii::TrimSpace(s)); }

}  // namespace

std::string WPUpdateResult::Text() const {
  if (Changed) return base::Sprintf("[kelvra] %s %s on %s: %s → %s", Type, Slug, Site, From, To);
  return base::Sprintf("[kelvra] %s %s on %s is already at %s; nothing to do", Type, Slug, Site, From);
}

std::string WPPluginStateResult::Text() const {
  if (Changed)
    return base::Sprintf(
        "[kelvra] %s on %s is now %s (the files are untouched; `kelvctl wp plugin activate` puts it back)", Slug, Site,
        Status);
  return base::Sprintf("[kelvra] %s on %s was already %s", Slug, Site, Status);
}

bool wpSlugOK(std::string_view slug) {
  // Compiled once, on the first call. Since the slug becomes a WP-CLI argument, the first
  // character may not be a dash, which would make it look like an option.
  static const RE2 rule("^[a-z0-9][a-z0-9-]{0,62}$");
  return RE2::FullMatch(re2::StringPiece(slug.data(), slug.size()), rule);
}

std::string wpCurrentVersion(const opreg::Ctx& ctx, WPRunner& r, std::string_view type, std::string_view slug) {
  auto out = type == "core" ? r.run(ctx, {"core", "version"})
                            : r.run(ctx, {std::string(type), "get", std::string(slug), "--field=version"});
  return out ? std::string(base::ascii::TrimSpace(*out)) : "";
}

std::vector<std::string> wpUpdateCommand(std::string_view type, std::string_view slug, std::string_view version) {
  std::vector<std::string> cmd = {std::string(type), "update"};
  if (type != "core") cmd.emplace_back(slug);
  // The version stays one element of the list, whatever it contains. Without it, WP-CLI picks the
  // newest version.
  if (auto v = base::ascii::TrimSpace(version); !v.empty()) cmd.push_back("--version=" + std::string(v));
  return cmd;
}

base::Result<WPUpdateResult> wpUpdateOp(opreg::Ctx& ctx, const WPUpdateParams& p) {
  WPUpdateResult out{.Site = wpSiteKey(p.Site), .Type = p.Type, .Slug = lowered(p.Slug)};
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  if (p.Type == "core") {
    // Only a name for the result and its text: the core commands take no slug. What the caller
    // typed is dropped unchecked, so a malformed slug does not stop a core update.
    out.Slug = "wordpress";
  } else if (out.Slug.empty()) {
    return base::Fail(opreg::Fail(
        "invalid_parameter", "slug",
        base::Sprintf("a %s update needs a slug; `kelvctl wp updates` lists what is available", p.Type)));
  } else if (!wpSlugOK(out.Slug)) {
    return base::Fail(
        opreg::Fail("invalid_parameter", "slug", base::Sprintf("%q is not a plugin or theme slug", p.Slug)));
  }
  auto sel = wpOneSite(ctx, "", p.Site);
  if (!sel) return base::Fail(sel.error());
  const WPRecord& rec = *sel->recs.front();
  auto r = wpRunnerFor(ctx, rec);
  if (!r) return base::Fail(r.error());
  // Must be read before the command runs, as the old version cannot be asked for afterwards.
  out.From = wpCurrentVersion(ctx, **r, p.Type, out.Slug);
  const std::vector<std::string> cmd = wpUpdateCommand(p.Type, out.Slug, p.Version);
  ctx.Logf("wp %s on %s", textfmt::Join(cmd, " "), rec.ID);
  // A failed command returns here, before anything is measured or stored.
  auto ran = (*r)->run(ctx, cmd);
  if (!ran) return base::Fail(ran.error());
  out.Output = textfmt::firstLines(*ran, 6);
  WPCard card = wpMeasure(ctx, rec);
  // Core is asked for directly, because fieldAfter looks only among plugins and themes.
  out.To = p.Type == "core" ? wpCurrentVersion(ctx, **r, p.Type, out.Slug)
                            : fieldAfter(ctx, **r, card, p.Type, out.Slug, "version");
  // 5.0 to 5.1 is a change and 5.0 to 5.0 is not. An empty To proves nothing, so it counts as
  // unchanged.
  out.Changed = !out.To.empty() && out.To != out.From;
  (*r)->close();
  // The site is already updated at this point, so an error here concerns only the stored card.
  if (base::Error err = storeCard(rec, std::move(card))) return base::Fail(err);
  return out;
}

base::Result<WPPluginStateResult> wpPluginSetState(opreg::Ctx& ctx, std::string_view site, std::string_view slug,
                                                   bool activate) {
  WPPluginStateResult out{.Site = wpSiteKey(site), .Slug = lowered(slug)};
  const std::string wanted = activate ? "active" : "inactive";
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  if (!wpSlugOK(out.Slug))
    return base::Fail(opreg::Fail("invalid_parameter", "slug", base::Sprintf("%q is not a plugin slug", slug)));
  auto sel = wpOneSite(ctx, "", site);
  if (!sel) return base::Fail(sel.error());
  const WPRecord& rec = *sel->recs.front();
  auto r = wpRunnerFor(ctx, rec);
  if (!r) return base::Fail(r.error());
  const std::vector<std::string> get = {"plugin", "get", out.Slug, "--field=status"};
  // This read doubles as the existence check: without an answer nothing is switched.
  auto before = (*r)->run(ctx, get);
  if (!before)
    return base::Fail(
        opreg::Fail("not_found", "slug", base::Sprintf("%s has no plugin called %q", rec.ID, out.Slug)));
  const std::string was(base::ascii::TrimSpace(*before));
  // WordPress loads these two kinds without activation, so a request to activate one is refused as
  // well.
  if (was == "must-use" || was == "dropin")
    return base::Fail(opreg::Fail(
        "conflict", "slug",
        base::Sprintf("%s is a %s plugin on %s: it runs unconditionally and cannot be deactivated from here. It is a "
                      "file in wp-content/mu-plugins; removing it is a file-manager action.",
                      out.Slug, was, rec.ID)));
  // Nothing to switch: no command runs, no card is measured and Changed stays false.
  if (was == wanted) {
    out.Status = was;
    return out;
  }
  const char* verb = activate ? "activate" : "deactivate";
  ctx.Logf("wp plugin %s %s on %s", verb, out.Slug, rec.ID);
  if (auto ran = (*r)->run(ctx, {"plugin", verb, out.Slug}); !ran) return base::Fail(ran.error());
  WPCard card = wpMeasure(ctx, rec);
  out.Status = fieldAfter(ctx, **r, card, "plugin", out.Slug, "status");
  // The command succeeded but neither the card nor WP-CLI named a status, so the requested one is
  // assumed. It differs from `was`, so the result then counts as changed.
  if (out.Status.empty()) out.Status = wanted;
  out.Changed = out.Status != was;
  (*r)->close();
  if (base::Error err = storeCard(rec, std::move(card))) return base::Fail(err);
  return out;
}

base::Result<WPPluginStateResult> wpPluginActivateOp(opreg::Ctx& ctx, const WPPluginStateParams& p) {
  return wpPluginSetState(ctx, p.Site, p.Slug, true);
}

base::Result<WPPluginStateResult> wpPluginDeactivateOp(opreg::Ctx& ctx, const WPPluginStateParams& p) {
  return wpPluginSetState(ctx, p.Site, p.Slug, false);
}

}  // namespace kelvra::wp
