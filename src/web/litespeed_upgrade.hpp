// Moving LiteSpeed Enterprise to another release: the release tarball from
// the product's mirror, checked against the digest that the signed
// application catalogue records (entry "lsws" of kind vendor), and the
// vendor's own update script. There is no automatic way back: a failed
// script leaves what it left, and the failure says which release now runs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::web {

// Where the tarball of a release goes: lsws-<version>-ent-x86_64-linux.tar.gz
// in the server's autoupdate directory (the path below the paths root).
std::string litespeedTarballPath(std::string_view version);

// Whether a release reads like 6.3.7: at most 20 characters, digits and one
// to three dots; otherwise invalid_value on field "version".
base::Error checkLiteSpeedRelease(std::string_view version);

// Fetches the release's tarball to `dest` through `<dest>.part`, and moves
// it there only when its SHA-256 matches the catalogue's. Every failure
// leaves no file at either name.
base::Error litespeedFetchTarball(opreg::Ctx& ctx, std::string_view version, const std::string& dest);

// Brings the installed Enterprise server to `version` (nothing for an empty
// one or the release already installed); on success node.LiteSpeed.Version
// (in memory) is the release now installed. The server is restarted after
// the update script whatever its outcome.
base::Error litespeedUpgrade(opreg::Ctx& ctx, state::NodeState& node, std::string_view version);

}  // namespace kelvra::web
