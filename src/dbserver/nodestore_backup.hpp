// The node store in the node backup: plain SQL dumps of the node's own
// databases (kelvra_mail, kelvra_dns) written into a fixed directory that
// the node backup carries with the rest of /var/lib/kelvra.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::dbserver {

// /var/lib/kelvra/backup/node/store
std::string storeDumpDir();

// The node backup's step. Nothing happens unless the node serves from the
// node store; a dry run only says where the dumps would go. Each database
// of the node's roles is dumped by pg_dump (--clean --if-exists --no-owner
// --no-privileges) into "<database>.sql", mode 0600, in the dump directory
// (mode 0700); on a mail node the live webmail store is copied beside them
// as "roundcube.db" (SQLite's online backup, mode 0600). The first failure
// ends the step; files already written stay.
base::Error dumpNodeStore(const opreg::Ctx& ctx, const state::NodeState& node, bool dryRun);

struct NodeStoreRestoreParams {
  std::string From;
  bool Confirm = false;
};
KV_RECORD(NodeStoreRestoreParams,
          KV_FIELD(From, R"~(json:"from" cli:"from" doc:"Directory holding the store dumps (default: the node backup's staging directory)")~"),
          KV_FIELD(Confirm, R"~(json:"confirm" cli:"confirm" doc:"Required: replace the live node store with the dump")~"));

struct NodeStoreRestoreView {
  std::string From;
  std::vector<std::string> Restored;
  std::vector<std::string> Skipped;
  std::string Text() const;
};
KV_RECORD(NodeStoreRestoreView, KV_FIELD(From, R"(json:"from")"), KV_FIELD(Restored, R"(json:"restored")"),
          KV_FIELD(Skipped, R"(json:"skipped,omitempty")"));

// node.store.restore: the dumps of `from` (default: the dump directory)
// loaded into the live node store, each database ensured first and granted
// again after, then the node reconciled. Refuses a node in the customer
// engine, a missing directory, and (after those) a call without confirm.
// On a mail node the webmail's store comes back from "roundcube.db" when
// the directory holds one.
base::Result<NodeStoreRestoreView> nodeStoreRestore(opreg::Ctx& ctx, const NodeStoreRestoreParams& p);

}  // namespace kelvra::dbserver
