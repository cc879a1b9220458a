// The node's database peers: twin logins at their addresses, and the access
// file that opens the engine to the network with TLS while there are peers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "dbserver/engine.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/db.hpp"
#include "state/node.hpp"

namespace kelvra::dbserver {

// ---- the peers: db.peer.list, db.peer.add, db.peer.remove ----

inline constexpr int64_t kMaxDBPeers = 50;

struct DBPeerView {
  std::string Node;
  std::vector<std::string> Addresses;
  std::string Added;
};
KV_RECORD(DBPeerView, KV_FIELD(Node, R"(json:"node")"), KV_FIELD(Addresses, R"(json:"addresses")"),
          KV_FIELD(Added, R"(json:"added,omitempty")"));

struct DBPeerList {
  std::vector<DBPeerView> Peers;
  std::string Bind;
  std::string Listening;
  int64_t Port = 0;
  int64_t Max = kMaxDBPeers;
  std::string Text() const;
};
KV_RECORD(DBPeerList, KV_FIELD(Peers, R"(json:"peers")"), KV_FIELD(Bind, R"(json:"bind")"),
          KV_FIELD(Listening, R"(json:"listening,omitempty")"), KV_FIELD(Port, R"(json:"port")"),
          KV_FIELD(Max, R"(json:"max")"));

struct DBPeerChange {
  DBPeerList List;
  bool Restarted = false;
  std::string Text() const;
};
KV_RECORD(DBPeerChange, KV_EMBED(List), KV_FIELD(Restarted, R"(json:"restarted")"));

struct DBPeerListParams {};
KV_RECORD(DBPeerListParams);
struct DBPeerAddParams {
  std::string Node;
  std::string Addresses;
};
KV_RECORD(DBPeerAddParams, KV_FIELD(Node, R"~(json:"node" arg:"1" doc:"The peer machine's fully qualified name")~"),
          KV_FIELD(Addresses, R"~(json:"addresses" cli:"addresses" required:"--addresses is required" doc:"Comma-separated addresses or CIDRs the peer connects from")~"));
struct DBPeerRemoveParams {
  std::string Node;
};
KV_RECORD(DBPeerRemoveParams, KV_FIELD(Node, R"~(json:"node" arg:"1" doc:"The peer machine's fully qualified name")~"));

// What the server is configured to listen on: "0.0.0.0,::" while it
// serves peers, otherwise "skip-networking" (its unix socket alone).
std::string dbBindOf(const state::NodeState& node);
// The same of the running server (empty when it does not answer), and its
// port, in one row of `SELECT`.
inline constexpr std::string_view kDBListeningQuery =
    "SELECT IF(@@skip_networking, 'skip-networking', @@bind_address), @@port;";
// `err` of an engine that did not start, with who holds its TCP port when
// the server listens on TCP (it serves peers) and someone other than its
// own user does.
base::Error withEnginePortHolder(base::Error err, const state::NodeState& node);

// The peers of the node record, what the server is configured to listen on
// and what the running one reports.
DBPeerList dbPeerListOf(const state::NodeState& node);
// The addresses of a comma-separated text: single machine addresses in
// canonical form, sorted, each once; the first bad piece is the failure
// (field "addresses").
base::Result<std::vector<std::string>> dbPeerAddresses(std::string_view text);
// Saves the record, renders the access file, restarts with rollback when it
// changed, applies the firewall and logs `message`.
base::Result<DBPeerChange> dbPeersApply(const opreg::Ctx& ctx, const state::NodeState& node, std::string_view message);
// Twins of every customer login at the new addresses; only warns.
void dbPeerGrant(const opreg::Ctx& ctx, const state::NodeState& node, const std::vector<std::string>& addresses);
// Drops the twins at old addresses no peer uses any more; only warns.
void dbPeerRevoke(const opreg::Ctx& ctx, const state::NodeState& node, const std::vector<std::string>& old);
// The running server's port, or 0.
int64_t dbRunningPort();

base::Result<DBPeerList> dbPeerList(opreg::Ctx& ctx, const DBPeerListParams& p);
base::Result<DBPeerChange> dbPeerAdd(opreg::Ctx& ctx, const DBPeerAddParams& p);
base::Result<DBPeerChange> dbPeerRemove(opreg::Ctx& ctx, const DBPeerRemoveParams& p);
// db.peer.list, db.peer.add, db.peer.remove.
void registerDBPeers();

// Creates the login's twin at every peer address of the node (same stored
// authentication, same schema grants as at localhost, the account's
// effective connection limits), then flushes privileges. Does nothing when
// the node records no peer addresses. Never fails: every failure is a
// warning on the context.
void dbGrantPeersFor(const opreg::Ctx& ctx, const state::NodeState& node, const state::Account* account,
                     std::string_view login);


// ---- the access file: what the engine listens on, with TLS for peers ----

// The engine's drop-in directory read last: the last non-empty
// "!includedir" of its MyCnf (one trailing "/" cut), else /etc/mysql/conf.d.
std::string dbAccessConfDir(const state::DBEngineSpec& spec);
// 99-kelvra-access.cnf in that directory (a machine path, under paths::At).
std::string dbAccessConfPath(const state::DBEngineSpec& spec);

// The server's copies of its TLS material, as the configuration names them;
// all empty when the node serves no peers or the material is missing.
struct dbTLSPaths {
  std::string Cert, Key, CA;
};
// The host name's certificate (no CA), else the fleet identity with its CA,
// copied into /etc/mysql/kelvra-ssl for the mysql account. Never fails: a
// missing file or a failed copy gives empty paths (a failed CA copy only an
// empty CA).
dbTLSPaths dbPeerTLS(const state::NodeState& node);
// Writes the source's bytes to the target through a temporary file created
// with `mode`, then gives it to the mysql user and group when that user
// exists ("chown <target>: ..." when that fails).
base::Error copyForDB(const std::string& source, const std::string& target, unsigned mode);

// Renders the access file; whether its content changed.
base::Result<bool> renderDBAccessConfig(const state::NodeState& node);
// The access file's content now; empty when it cannot be read.
std::string dbAccessSnapshot(const state::NodeState& node);
// Restarts the engine and waits for it; when it does not come back, puts
// the snapshot back (removes the file for an empty one), restarts again and
// fails with what happened.
base::Error restartWithRollback(const opreg::Ctx& ctx, const std::string& snapshot, const state::DBEngineSpec& spec,
                                const EngineWaitSeams& seams = {});

}  // namespace kelvra::dbserver
