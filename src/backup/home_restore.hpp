// Restoring node snapshot files that belong in an account's home.
//
// restic restores as root by path: it creates parents and opens files by
// name, so writing straight over a live home would follow every link the
// account planted since the snapshot (a directory turned into a link to
// another home or to /etc). A home's files are therefore restored into a
// fresh directory only root can reach and moved in by the account itself
// (homedoor::CopyAsAccount), where a planted link leads nowhere the account
// could not write anyway.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/node_backup.hpp"
#include "backup/restic.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::backup {

// A place in an account's home: the user and the path below the home
// ("" for the home itself).
struct HomeSpot {
  std::string user;
  std::string rel;
};
// The home spot of an absolute path below /home/<user>, if it is one.
std::optional<HomeSpot> homeSpot(std::string_view path);
// Whether the path is the root or /home (a restore of it holds every home).
bool holdsHomes(std::string_view path);

// "--sparse" when the installed restic's restore takes it (0.15 and later),
// so sparse files stay sparse; nothing for older ones.
std::vector<std::string> sparseFlag();

// Restores `include` (a path of the snapshot: a home, a path in one, or
// "/home" for every home) into a fresh staging directory below the restore
// directory, then has each account copy its staged home into the place
// given: `into` for a restore into a directory of a home (the whole staged
// selection), else each home's own place. A staged home whose user is gone
// or whose live home is not that user's stays staged, named in a warning;
// the staging directory goes once everything left it.
base::Error restoreHomesStaged(opreg::Ctx& ctx, const state::BackupConfig& b, const resticSnapshot& snap,
                               const std::string& include, const std::optional<HomeSpot>& into,
                               BackupRunResult& r);

}  // namespace kelvra::backup
