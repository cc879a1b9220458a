// The restore point operations of WordPress sites: wp.snapshot.create (open
// to account users for their own sites), wp.snapshot.list,
// wp.snapshot.restore and wp.snapshot.remove (administrators).
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "db/listtype.hpp"
#include "opreg/ctx.hpp"
#include "wpupdate/snapshot.hpp"

namespace kelvra::wpupdate {

// The "on" defaults repeat those in the field tags below, so a caller that fills the struct in C++
// gets the same behaviour as the command line. Keep the two in step.
struct WPSnapshotParams {
  std::string Site, Note, Database = "on", Files = "on", Account;
};
KV_RECORD(WPSnapshotParams,
          KV_FIELD(Site, R"~(json:"site" arg:"1" required:"true" doc:"Site id, e.g. example.com or example.com/blog")~"),
          KV_FIELD(Note, R"~(json:"note" cli:"note" doc:"Free-text note stored with the restore point")~"),
          KV_FIELD(Database, R"~(json:"database" cli:"database" default:"on" enum:"on,off" doc:"Include a database dump")~"),
          KV_FIELD(Files, R"~(json:"files" cli:"files" default:"on" enum:"on,off" doc:"Include the installation's files")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Refuse unless the site belongs to this account")~"));

// Both filters may be empty, and then only the caller's own scope narrows the list.
struct WPSnapshotListParams {
  std::string Site, Account;
};
KV_RECORD(WPSnapshotListParams, KV_FIELD(Site, R"~(json:"site" cli:"site" doc:"Only this site's restore points")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Only this account's restore points")~"));

// A type of its own, not an alias of the vector, so that it can carry Text(); it adds no data.
struct WPSnapshotList : std::vector<WPSnapshot> {
  std::string Text() const;
};

}  // namespace kelvra::wpupdate

// Stands at global scope, hence the full name, and after the struct so that the type is complete.
KV_LIST(kelvra::wpupdate::WPSnapshotList, "WPSnapshotList")

namespace kelvra::wpupdate {

// Site is a check and not a choice: the point's record decides which site is written, and a
// different name here ends in not_found.
struct WPRestoreParams {
  std::string Snapshot, Database = "on", Site, Account;
};
KV_RECORD(WPRestoreParams,
          KV_FIELD(Snapshot,
                   R"~(json:"snapshot" arg:"1" required:"true" doc:"Restore point id; kelvctl wp snapshots lists them")~"),
          KV_FIELD(Database, R"~(json:"database" cli:"database" default:"on" enum:"on,off" doc:"Also import the database dump")~"),
          KV_FIELD(Site, R"~(json:"site" cli:"site" doc:"Refuse unless the restore point belongs to this site")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Refuse unless the site belongs to this account")~"));

// Files tells whether the point covered any paths; Database tells whether a dump was really
// imported.
struct WPRestoreResult {
  std::string Snapshot, Site;
  bool Files = false, Database = false;
  std::string Text() const;
};
KV_RECORD(WPRestoreResult, KV_FIELD(Snapshot, R"(json:"snapshot")"), KV_FIELD(Site, R"(json:"site")"),
          KV_FIELD(Files, R"(json:"files")"), KV_FIELD(Database, R"(json:"database")"));

// The id alone selects the point; neither site nor account narrows a removal.
struct WPSnapshotRemoveParams {
  std::string Snapshot;
};
KV_RECORD(WPSnapshotRemoveParams,
          KV_FIELD(Snapshot, R"~(json:"snapshot" arg:"1" required:"true" doc:"Restore point id")~"));

// Removed stays false, without an error, when no such point was found.
struct WPSnapshotRemoveResult {
  std::string Snapshot;
  bool Removed = false;
  std::string Text() const;
};
KV_RECORD(WPSnapshotRemoveResult, KV_FIELD(Snapshot, R"(json:"snapshot")"), KV_FIELD(Removed, R"(json:"removed")"));

// Create, restore and remove fail without root. The list works for any caller and is cut down to
// the account that caller may see.
base::Result<WPSnapshot> wpSnapshotCreate(opreg::Ctx& ctx, const WPSnapshotParams& p);
base::Result<WPSnapshotList> wpSnapshotList(opreg::Ctx& ctx, const WPSnapshotListParams& p);
base::Result<WPRestoreResult> wpSnapshotRestore(opreg::Ctx& ctx, const WPRestoreParams& p);
base::Result<WPSnapshotRemoveResult> wpSnapshotRemove(opreg::Ctx& ctx, const WPSnapshotRemoveParams& p);

}  // namespace kelvra::wpupdate
