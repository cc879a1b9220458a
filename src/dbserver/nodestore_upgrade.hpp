// node.store.upgrade: moving the node store to a newer PostgreSQL major.
//
// The new major is installed beside the old one, the daemons that read the
// store (postfix, dovecot, pdns) are stopped, Debian's pg_upgradecluster
// runs (one hour at most), and the rows of every known table are counted
// before and after. Only when both counts agree does node.yaml keep the new
// major; every failure after the tool ran takes the node back to the old
// cluster, which the tool leaves stopped and intact on disk, and the new
// cluster is stopped and kept for inspection. The readers this operation
// stopped are started again on every way out. Runs under the node write lock.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::dbserver {

struct StoreCensusRow {
  std::string Database;
  std::string Table;
  int64_t Rows = 0;
};
KV_RECORD(StoreCensusRow, KV_FIELD(Database, R"(json:"database")"), KV_FIELD(Table, R"(json:"table")"),
          KV_FIELD(Rows, R"(json:"rows")"));

struct NodeStoreUpgradeParams {
  std::string To;
  bool DryRun = false;
  bool DropOld = false;
};
KV_RECORD(NodeStoreUpgradeParams,
          KV_FIELD(To, R"~(json:"to" arg:"1" doc:"The PostgreSQL major to move to (e.g. 19)")~"),
          KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" doc:"Report the plan and the row counts, change nothing")~"),
          KV_FIELD(DropOld, R"~(json:"drop_old" cli:"drop-old" doc:"Remove the old cluster once the row counts match")~"));

struct NodeStoreUpgradeView {
  std::string From;
  std::string To;
  bool DryRun = false;
  std::vector<StoreCensusRow> Before;
  std::vector<StoreCensusRow> After;
  bool Equal = false;
  std::string OldCluster;
  std::string Note;
  std::string Text() const;
};
KV_RECORD(NodeStoreUpgradeView, KV_FIELD(From, R"(json:"from")"), KV_FIELD(To, R"(json:"to")"),
          KV_FIELD(DryRun, R"(json:"dry_run")"), KV_FIELD(Before, R"(json:"before")"),
          KV_FIELD(After, R"(json:"after,omitempty")"), KV_FIELD(Equal, R"(json:"equal")"),
          KV_FIELD(OldCluster, R"(json:"old_cluster,omitempty")"), KV_FIELD(Note, R"(json:"note,omitempty")"));

base::Result<NodeStoreUpgradeView> nodeStoreUpgrade(opreg::Ctx& ctx, const NodeStoreUpgradeParams& p);

// The known (database, table) pairs, sorted, with no counts.
std::vector<StoreCensusRow> storeCountTables();
// The rows of every known table that exists; not_configured when none does.
base::Result<std::vector<StoreCensusRow>> storeCensus();
base::Result<bool> storeDatabaseExists(std::string_view database);
base::Result<bool> storeTableExists(std::string_view database, std::string_view table);
// Whether two censuses agree, and the first difference when not.
std::pair<bool, std::string> storeCensusEqual(const std::vector<StoreCensusRow>& before,
                                              const std::vector<StoreCensusRow>& after);
// The major of the cluster that answers on the socket directory.
base::Result<std::string> storeLiveMajor();
// The configured port of that major's main cluster, or empty.
std::string storeClusterPort(std::string_view major);
// The active readers among postfix, dovecot and pdns, stopped; those stopped.
std::vector<std::string> storeStopReaders(const opreg::Ctx& ctx);
void storeStartReaders(const opreg::Ctx& ctx, const std::vector<std::string>& units);
// The way back to `oldMajor`; always a store_upgrade_failed failure.
base::Error storeUpgradeBack(const opreg::Ctx& ctx, state::NodeState& node, const std::string& oldMajor,
                             const std::string& oldPort, const std::string& reason, const NodeStoreUpgradeView& view);

// node.store.upgrade (position 23 of the registration plan).
void registerNodeStoreUpgrade();

}  // namespace kelvra::dbserver
