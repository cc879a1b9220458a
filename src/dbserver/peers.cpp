#include "dbserver/peers.hpp"

#include "base/fmt.hpp"
#include "dbserver/logins.hpp"
#include "dbserver/node_db.hpp"
#include "dbserver/sqlquote.hpp"
#include "sys/run.hpp"

namespace kelvra::dbserver {

void dbGrantPeersFor(const opreg::Ctx& ctx, const state::NodeState& node, const state::Account* account,
                     std::string_view login) {
  std::vector<std::string> addresses = DBPeerAddresses(node);
  if (addresses.empty()) return;
  auto row = dbUserRow(login, "localhost");
  if (!row) return ctx.Warnf("warning: %s was not given access from this server's peers: %v", login, row.error());
  auto grants = dbSchemaGrants();
  if (!grants) return ctx.Warnf("warning: %s was not given access from this server's peers: %v", login, grants.error());
  std::vector<schemaGrant> local;
  if (auto it = grants->find(row->User + "@localhost"); it != grants->end()) local = it->second;
  std::string engine = DBEngine(node);
  state::DBLimits limits = EffectiveDBLimits(node, account);
  for (const std::string& addr : addresses) {
    dbUser twin = *row;
    twin.Host = addr;
    if (base::Error err = twin.create(engine, local)) {
      ctx.Warnf("warning: %s could not be given access from %s: %v", login, addr, err);
      continue;
    }
    std::string alter = base::Sprintf("ALTER USER %s@%s WITH MAX_USER_CONNECTIONS %d MAX_QUERIES_PER_HOUR %d;",
                                      sqlStr(twin.User), sqlStr(addr), limits.MaxUserConnections,
                                      limits.MaxQueriesPerHour);
    if (base::Error err = sys::RunQ("mysql", {"--protocol=socket", "-e", alter}))
      ctx.Warnf("warning: connection limits were not applied to %s@%s: %v", login, addr, err);
  }
  if (base::Error err = sys::RunQ("mysql", {"--protocol=socket", "-e", "FLUSH PRIVILEGES;"}))
    ctx.Warnf("warning: privileges were not flushed: %v", err);
  ctx.Logf("%s may connect from this server's %d peer address(es)", login, static_cast<int64_t>(addresses.size()));
}

}  // namespace kelvra::dbserver
