// Application restore points: taking one (the installation's covered paths
// copied below files/, its database dumped into database.sql.gz), putting
// one back, pruning to the five newest of an installation, and the database
// dump and import they use. Restore points live under
// /var/lib/kelvra/apps/snapshots/<id>/ (0700), root's own tree.
//
// The installation's tree is the account's: both directions reach it from
// the account's home through real directories only (account::openDirStrict)
// and work there through directory descriptors, so a link planted anywhere
// in it never leads root's reads or writes outside the home.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/recipe.hpp"
#include "apps/records.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"

namespace kelvra::db {
class GzipReader;
}

namespace kelvra::apps {

// Restore points kept per installation.
inline constexpr size_t kSnapshotsKept = 5;

// The files half of a restore point, shared by every kind of restore point:
// the installation directory `dir` of the account (reached from its home
// through real directories only) and the restore point's directory `root`,
// whose files/ mirrors the covered paths.
struct appSavedFiles {
  std::string mode;  // "copy"
  int64_t files = 0, bytes = 0;
};
// Copies each path (relative to dir) below root/files, leaving out the
// excluded paths; the space check looks at root's parent.
base::Result<appSavedFiles> appSaveFiles(const state::Account& acc, const std::string& dir, const std::string& root,
                                         const std::vector<std::string>& paths,
                                         const std::vector<std::string>& excluded);
// Puts each path back from root/files: the copy made beside the live one
// as "<path>.kelvra-restoring", the excluded content of the live tree moved
// into it, then the two exchanged in one rename and the old tree removed;
// `restored` hears of each path done. A copy that is not whole, or a step
// of the exchange that fails, leaves the live path as it was (the excluded
// content moved back). Nothing is touched when the restore point holds
// fewer files than the `files` it recorded (-1: not known); restored links
// belong to the account.
base::Error appPutFilesBack(const state::Account& acc, const std::string& dir, const std::string& root,
                            std::string_view id, const std::vector<std::string>& paths,
                            const std::vector<std::string>& excluded, int64_t files,
                            const std::function<void(const std::string&)>& restored);

// Runs `dump` into <root>/database.sql.gz; on success names the file in
// `name` and adds its size to `bytes`.
base::Error appAddDump(const std::string& root, const std::function<base::Error(const std::string&)>& dump,
                       std::string& name, int64_t& bytes);
// Removes the restore point directories below `root` after the first five
// of `ids` (newest first), logging each removed.
void appPruneRestorePoints(const opreg::Ctx& ctx, const std::string& root, const std::vector<std::string>& ids);

// "<slug of the id>-<UTC time to the second>-<6 random a-z0-9>".
base::Result<std::string> appSnapshotID(std::string_view instance);
// Takes a restore point of an opened installation; a failure leaves nothing.
base::Result<AppSnapshot> appTakeSnapshot(opreg::Ctx& ctx, appInstance& inst, const AppSnapshotSpec& spec,
                                          std::string_view reason, std::string_view note);
// Puts the restore point's paths back (and its dump, with `database`).
base::Error appRestoreSnapshot(opreg::Ctx& ctx, appInstance& inst, const AppSnapshot& snap, bool database);
// Removes the installation's restore points after its five newest.
void appPruneSnapshots(opreg::Ctx& ctx, std::string_view instance);
// The node's dump of a database (dbserver::dumpDatabase: its tables and
// rows by the dump program, within its bounds and lock wait, its objects
// written from the server's text), made in a file beside `out` and gzipped
// into `out`, a new file of mode 0600. A dump that is not whole (a session's
// lock waited for past the lock wait, an object left out) writes nothing:
// dump_failed, "exporting <database> failed: <why>".
base::Error appDumpDatabase(std::string_view database, const std::string& out);
// Writes the decompressed dump into fd until its end or until the reader
// at the other end goes away; the decompression's error, if any.
base::Error appFeedDump(db::GzipReader& gz, int fd);
// A gzipped dump (the node's, or the dump program's own form of a restore
// point taken before it) loaded into a database as every dump of an
// account's database is (dbserver::loadDatabaseDump: by a login limited to
// it, never root's client, within the bound of the dump's size), from a
// file beside `in` removed on every way out; what the load warns of goes to
// ctx's warnings. import_failed.
base::Error appImportDatabase(const opreg::Ctx& ctx, std::string_view database, const std::string& in);

}  // namespace kelvra::apps
