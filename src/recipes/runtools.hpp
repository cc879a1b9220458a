// Small pieces the recipes that drive an application's own tools share.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/recipe.hpp"
#include "apps/runner.hpp"
#include "apps/store.hpp"
#include "base/error.hpp"

namespace kelvra::recipes {

// The shortest secret a runner masks: shorter ones would blank ordinary
// words out of the tools' messages.
inline constexpr size_t kMaskedSecretMin = 8;

// Registers the secret with the runner when it is long enough to be masked.
void maskSecret(apps::appPHPRunner& runner, const std::string& secret);
// The URL without its trailing "/" characters.
std::string withoutTrailingSlash(std::string_view url);
// The path of an installation's site URL below the website, between two
// "/" ("/shop/"), or "/" at the document root: "https://<domain>" taken off
// the front, "/" stripped at both ends of the rest.
std::string siteBasePath(std::string_view url, std::string_view domain);

// The card's Update and Security from the mirror catalogue for the card's
// version, or the card error that the catalogue has not been synced.
void lookUpUpdate(apps::AppCard& card, std::string_view slug);
// The check "installer-removed": "pass" when the installer directory (a
// plain name) is not in the installation, whatever keeps it from being
// looked up, else "fail" with the detail given.
apps::AppCheck installerRemovedCheck(const apps::appInstance& inst, std::string_view installerDir,
                                     std::string_view failDetail);
// The card of a recipe that reads what is installed and runs no tool: the
// installation opened (its error is the card's), "installed-only" with the
// version detect reads and integrity "not-checked", the website's PHP and
// certificate, what `note` adds, then the catalogue's update for the slug.
base::Result<apps::AppCard> installedOnlyCard(
    opreg::Ctx& ctx, const apps::AppRecord& rec, const apps::AppDetectFn& detect, std::string_view slug,
    const std::function<void(apps::AppCard&, const apps::appInstance&)>& note = {});
// An upgrade's file step: the staged release merged over the installation
// (never writing at or below the kept paths), then the whole installation
// given back to the account as chown -R would, from a descriptor of the
// installation and never following a link.
base::Error mergeRelease(const apps::appInstance& inst, const std::string& staged,
                         const std::vector<std::string>& kept);

}  // namespace kelvra::recipes
