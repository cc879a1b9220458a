// WordPress restore points: taking one of a managed site (its WordPress
// directory copied by scope below files/, its database exported by WP-CLI
// as the site's account into database.sql.gz), putting one back, pruning to
// the five newest per site, and the database export and import that the
// staging clones and pushes use too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "wp/runner.hpp"
#include "wpupdate/snapshot.hpp"

namespace kelvra::wpupdate {

// The limit of one database export or import.
inline constexpr base::Duration kWPDBLimit(1200 * base::Duration::Second);
// Tests only: a shorter limit.
void setWPDBLimitForTesting(base::Duration d);

// "<site slug>-<UTC yyyymmddThhmmssZ>-<6 random a-z0-9>".
base::Result<std::string> wpSnapshotID(std::string_view site);
// The covered and left-out paths of a scope: "none", "component" (the
// caller's paths), "everything", and "full" for every other word.
struct WPScope {
  std::vector<std::string> paths, excluded;
};
WPScope wpScopeOf(std::string_view scope, const std::vector<std::string>& paths);
// Takes a restore point of an opened site; a failure leaves nothing.
base::Result<WPSnapshot> wpTakeSnapshot(const opreg::Ctx& ctx, wp::wpSite& site, std::string_view reason,
                                        std::string_view scope, const std::vector<std::string>& paths, bool database,
                                        std::string_view note);
// Puts a restore point back (its database too with `database`).
base::Error wpRestoreSnapshot(const opreg::Ctx& ctx, wp::wpSite& site, const WPSnapshot& snap, bool database);
// Removes the site's restore points after its five newest.
void wpPruneSnapshots(const opreg::Ctx& ctx, std::string_view site);
// WP-CLI's `db export -` gzipped into a new 0600 file (removed on failure).
base::Error wpDumpTo(const opreg::Ctx& ctx, wp::wpSite& site, const std::string& out,
                     const std::vector<std::string>& extra);
// The named tables only; invalid_parameter on `tables` without any.
base::Error wpDumpTables(const opreg::Ctx& ctx, wp::wpSite& site, const std::string& out,
                         const std::vector<std::string>& tables);
// A gzipped dump fed to WP-CLI's `db import -`.
base::Error wpImportDatabase(const opreg::Ctx& ctx, wp::wpSite& site, const std::string& in);
// The WP-CLI arguments of an export on this node.
std::vector<std::string> wpExportArgs(const std::vector<std::string>& extra);

}  // namespace kelvra::wpupdate
