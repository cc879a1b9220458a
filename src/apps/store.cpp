/*
 * Ties one recipe's slug, name and detection function to the shared application registry. Listing
 * loads the registry and filters it by account and slug, while a change is made in a callback that
 * looks up the registry's own record and reports whether it altered anything. The methods given a
 * caller's record also copy the new values into it, so it matches what was stored.
 */
#include "apps/store.hpp"

#include "base/fmt.hpp"
#include "opreg/failure.hpp"

namespace kelvra::apps {

base::Result<std::vector<AppRecord>> genericStore::instances(std::string_view account) const {
  auto reg = LoadAppRegistry();
  if (!reg) return base::Fail(reg.error());
  return std::move(*reg).List(account, slug_);
}

// Detection comes first, so a directory without the application never reaches the registry.
base::Result<appAttached> genericStore::attach(opreg::Ctx& ctx, const state::Domain& site, std::string_view path,
                                               std::string_view label, std::string_view source) const {
  const std::string dir = appDirFor(site, path);
  if (!detect_(dir).second)
    return base::Fail(
        opreg::Fail("not_found", "app", base::Sprintf("there is no %s installation at %s", name_, dir)));
  // For slug phpbb, site shop.test and path forum the ID is phpbb:shop.test/forum.
  AppRecord rec{.ID = AppInstanceID(slug_, site.Name, path),
                .App = slug_,
                .Domain = site.Name,
                .Account = site.Account,
                .Path = std::string(path),
                .URL = appURLFor(site.Name, path),
                .Source = source.empty() ? "scan" : std::string(source),
                .Label = label.empty() ? "production" : std::string(label)};
  appAttached out;
  // The record is moved into the registry, so the result and the log line below use the copy taken
  // from the stored one.
  base::Error err = appRegistryUpdate([&](AppRegistry& reg) -> base::Result<bool> {
    auto [stored, added] = reg.Attach(std::move(rec), base::Time::Now().UTC());
    out = {*stored, added};
    return true;
  });
  if (err) return base::Fail(err);
  if (out.added) ctx.Logf("attached %s", out.rec.ID);
  return out;
}

// An id the registry does not hold gives false with no error and no log line.
base::Result<bool> genericStore::detach(opreg::Ctx& ctx, std::string_view id) const {
  bool removed = false;
  base::Error err = appRegistryUpdate([&](AppRegistry& reg) -> base::Result<bool> {
    removed = reg.Detach(id);
    return removed;
  });
  if (err) return base::Fail(err);
  if (removed) ctx.Logf("detached %s", id);
  return removed;
}

base::Error genericStore::recordDatabase(AppRecord& rec, std::string_view database, std::string_view login) const {
  return appRegistryUpdate([&](AppRegistry& reg) -> base::Result<bool> {
    AppRecord* stored = reg.Get(rec.ID);
    // A record detached meanwhile is not recreated, and the caller's copy keeps its old values.
    if (!stored) return false;
    stored->Database = rec.Database = std::string(database);
    stored->DBUser = rec.DBUser = std::string(login);
    return true;
  });
}

base::Error genericStore::saveCard(AppRecord& rec, const AppCard& card) const {
  return appRegistryUpdate([&](AppRegistry& reg) -> base::Result<bool> {
    AppRecord* stored = reg.Get(rec.ID);
    if (!stored) return false;
    stored->Card = rec.Card = card;
    return true;
  });
}

base::Error genericStore::updatePolicy(AppRecord& rec, const std::function<void(AppPolicy&)>& change) const {
  return appRegistryUpdate([&](AppRegistry& reg) -> base::Result<bool> {
    AppRecord* stored = reg.Get(rec.ID);
    // Unlike the two methods above, a missing record is an error here.
    if (!stored) return base::Fail(opreg::Fail("not_found", "app", base::Sprintf("%s is not managed", rec.ID)));
    // The change starts from the effective policy, and the result is stored whole, including
    // fields the change left alone.
    AppPolicy policy = EffectivePolicy(stored);
    change(policy);
    stored->Policy = rec.Policy = policy;
    return true;
  });
}

}  // namespace kelvra::apps
