// What the recipes on the generic store share when they work on an opened
// installation: a PHP runner for its account and directory, the update the
// catalogue offers for a card, and giving the tree back to the account after
// root merged a release over it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apps/recipe.hpp"
#include "apps/runner.hpp"
#include "base/error.hpp"

namespace kelvra::recipes {

// A runner for the installation's account, the website's PHP and the
// installation directory, on the database server's own socket.
base::Result<std::unique_ptr<apps::appPHPRunner>> instanceRunner(const apps::appInstance& inst);

// The runner of an installation's own installer: the request's account,
// PHP, directory and database socket, with the database password and the
// administrator password registered as secrets when 8 bytes or longer
// (a shorter one would mask ordinary words in the output).
base::Result<std::unique_ptr<apps::appPHPRunner>> installRunner(const apps::AppInstallRequest& req);

// The URL without its trailing "/" characters, then `page`.
std::string urlBelow(std::string_view url, std::string_view page);

// Looks the card's version up in the node's catalogue: Update and Security
// when the catalogue offers a newer release of the slug. A catalogue that
// cannot be loaded (most often one never synced) adds the error line
// kCatalogNotSynced.
void cardLookUpUpdate(apps::AppCard& card, std::string_view slug);
inline constexpr std::string_view kCatalogNotSynced =
    "the mirror catalogue has not been synced on this node, so no update could be looked up";

// chown -R <account>:<account> <installation> (15 minutes at most).
base::Error giveBackToAccount(const apps::appInstance& inst);

}  // namespace kelvra::recipes
