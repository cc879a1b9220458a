/*
 * Answers two operations on the application catalogue: one fetches it through appengine, the other
 * reads it back and lists what it offers. Both copy the catalogue's fields into plain result
 * records, and the Text methods render those records for the terminal. The sync demands root; the
 * listing only needs an account the caller may ask for. Failures from the layers below are passed
 * on unchanged.
 */
#include "apps/mirror.hpp"

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "wp/registry.hpp"

namespace kelvra::apps {

std::string AppMirrorSyncResult::Text() const {
  return base::Sprintf("[kelvra] application catalogue %s from %s (%s channel, %d application(s), generated %s)",
                       Changed ? "updated" : "already current", URL, Channel, Apps, textfmt::humanAge(GeneratedAt));
}

std::string AppMirrorList::Text() const {
  std::string out =
      base::Sprintf("APPLICATION MIRROR — %s channel, generated %s\n", Channel, textfmt::humanAge(GeneratedAt));
  if (Apps)
    for (const AppMirrorRow& row : *Apps) {
      out += base::Sprintf("  %s (%s)\n", row.Name, row.App);
      for (const appengine::AppRelease& r : row.Versions)
        out += base::Sprintf("    %-14s %-10s %s%s\n", r.Version, textfmt::humanBytes(r.Bytes),
                             textfmt::Join(r.LocaleNames(), ","), r.Security ? "  security" : "");
    }
  // Each row ends in a newline, so the last one is dropped here and the caller decides how the
  // text ends.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

base::Result<AppMirrorSyncResult> appMirrorSync(opreg::Ctx& ctx, const AppMirrorSyncParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto synced = appengine::appSyncCatalog(ctx, p.Force);
  if (!synced) return base::Fail(synced.error());
  AppMirrorSyncResult out;
  out.URL = synced->URL;
  out.Channel = synced->Catalog.Channel;
  out.GeneratedAt = synced->Catalog.GeneratedAt;
  out.Apps = static_cast<int64_t>(synced->Catalog.Apps.size());
  out.Changed = synced->Written;
  return out;
}

base::Result<AppMirrorList> appMirrorList(opreg::Ctx& ctx, const AppMirrorListParams& p) {
  // The scope only decides whether the caller may ask: the catalogue is the
  // same for every account.
  if (auto scoped = wp::wpScopeAccount(ctx, p.Account); !scoped) return base::Fail(scoped.error());
  auto catalog = appengine::appCatalog();
  if (!catalog) return base::Fail(catalog.error());
  AppMirrorList out;
  out.Channel = catalog->Channel;
  out.GeneratedAt = catalog->GeneratedAt;
  // The typed name is trimmed and lowered before an exact comparison with the slug: " PHPBB "
  // finds "phpbb". A blank filter lets each slug through.
  const std::string filter = base::ascii::ToLower(base::ascii::TrimSpace(p.App));
  for (const std::string& slug : catalog->AppNames()) {
    if (!filter.empty() && slug != filter) continue;
    const appengine::AppCatalogE& entry = catalog->Apps.at(slug);
    // Created at the first match, so a filter that matches nothing leaves Apps null instead of an
    // empty list.
    if (!out.Apps) out.Apps.emplace();
    out.Apps->push_back({slug, entry.Name, entry.Versions});
  }
  return out;
}

}  // namespace kelvra::apps
