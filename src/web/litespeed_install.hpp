// Putting LiteSpeed on the node and keeping it at the wanted release.
//
// OpenLiteSpeed comes from apt, from LiteSpeed's packages mirrored into the
// product's own repository, on the product's own lsphp builds: the vendor's
// lsphp packages are pinned out and kelvra-lsphp-compat provides the names
// OpenLiteSpeed depends on. The apt source follows the provider on every web
// reconcile. LiteSpeed Enterprise moves to the release node.yaml names
// (litespeed.version), up or down, with the vendor's own update script, from
// a mirrored tarball whose digest the signed application catalogue records.
//
// Runs inside mutating operations, under the node write lock.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::web {

// The apt files of LiteSpeed's packages: the product's mirror, the pin that
// keeps the vendor's lsphp out, and the vendor's direct source (always
// removed).
inline constexpr std::string_view kLiteSpeedSource = "/etc/apt/sources.list.d/kelvra-litespeed.sources";
inline constexpr std::string_view kLiteSpeedPin = "/etc/apt/preferences.d/kelvra-litespeed";
inline constexpr std::string_view kVendorLiteSpeedList = "/etc/apt/sources.list.d/litespeed.list";
// The suite of LiteSpeed's packages in the product's repository.
inline constexpr std::string_view kLiteSpeedSuite = "litespeed";

// The LiteSpeed edition on the machine: "ols" (the openlitespeed package),
// "lsws" (a server installed from the vendor's tarball), or "" when none is.
std::string liteSpeedEditionInstalled();

// The texts of the source file (for a repository URL and keyring) and of
// the pin file.
std::string liteSpeedSourceFile(std::string_view repoURL, std::string_view keyring);
std::string liteSpeedPinFile();

// Installs the node's edition (litespeed.edition) or brings an installed
// Enterprise server to litespeed.version; the other edition installed is
// litespeed_edition_conflict. A first Enterprise install only fetches and
// verifies the tarball and then fails with not_supported: the vendor's
// licensed installer puts it in place.
base::Error ensureLiteSpeedInstalled(opreg::Ctx& ctx, const state::NodeState& node);

// With `on` (the node runs LiteSpeed): removes the vendor's direct source
// and writes the mirror's source and the pin, running apt-get update when
// either changed. Without: removes all three, with one apt-get update for
// each file that was there.
base::Error ensureLiteSpeedRepo(opreg::Ctx& ctx, const state::NodeState& node, bool on);

// The mirror's source, then kelvra-lsphp83 with kelvra-lsphp-compat, then
// openlitespeed.
base::Error installOLS(opreg::Ctx& ctx, const state::NodeState& node);

}  // namespace kelvra::web
