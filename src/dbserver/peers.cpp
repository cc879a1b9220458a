/*
 * Lets other machines use this node's database engine and takes that access away again. A peer's
 * access has three parts: the node record, which decides the listening setting and the firewall,
 * the access file rendered from it, and a twin of each eligible localhost login at the peer's
 * address. dbPeerAdd and dbPeerRemove change the record in memory, and dbPeersApply saves it,
 * renders the file, restarts the engine only if the file changed, and then applies the firewall.
 * Adding creates the twins after that step, while removing drops them before it. A restart that
 * fails puts the earlier access file back from a snapshot taken before rendering.
 */
#include "dbserver/peers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/record.hpp"
#include "base/strconv.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "dbserver/logins.hpp"
#include "dbserver/socket.hpp"
#include "dbserver/sqlquote.hpp"
#include "firewall/desired.hpp"
#include "firewall/model.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/db.hpp"
#include "sys/account.hpp"
#include "sys/host.hpp"
#include "sys/render.hpp"
#include "sys/sockowner.hpp"
#include "sys/systemd.hpp"

namespace kelvra::dbserver {

namespace {

// Makes one login's twin at an address with the given limits; false (with
// the warning said) when the twin could not be made.
bool makeTwin(const opreg::Ctx& ctx, const dbUser& row, const std::string& addr, const std::string& engine,
              const std::vector<schemaGrant>& grants, const state::DBLimits& limits) {
  // The twin keeps all of the localhost row except its host.
  dbUser twin = row;
  twin.Host = addr;
  if (base::Error err = twin.create(engine, grants)) {
    ctx.Warnf("warning: %s could not be given access from %s: %v", row.User, addr, err);
    return false;
  }
  // The limits are set by a second statement. If it fails the twin already exists, so the function
  // warns and still returns true.
  std::string alter = base::Sprintf("ALTER USER %s@%s WITH MAX_USER_CONNECTIONS %d MAX_QUERIES_PER_HOUR %d;",
                                    sqlStr(twin.User), sqlStr(addr), limits.MaxUserConnections,
                                    limits.MaxQueriesPerHour);
  if (base::Error err = engineExec(alter))
    ctx.Warnf("warning: connection limits were not applied to %s@%s: %v", row.User, addr, err);
  return true;
}

// Failure is only a warning: the callers have made or dropped their logins by the time they flush.
void flushPrivileges(const opreg::Ctx& ctx) {
  if (base::Error err = engineExec("FLUSH PRIVILEGES;")) ctx.Warnf("warning: privileges were not flushed: %v", err);
}

}  // namespace

// Covers one login at the addresses of the recorded peers, where dbPeerGrant covers many logins at
// the addresses of one peer. Problems are only warned about, so the caller's own work on the login
// is not undone by them.
void dbGrantPeersFor(const opreg::Ctx& ctx, const state::NodeState& node, const state::Account* account,
                     std::string_view login) {
  std::vector<std::string> addresses = state::DBPeerAddresses(node);
  if (addresses.empty()) return;
  // The localhost row is the template for the twins, so it must exist before this is called.
  auto row = dbUserRow(login, "localhost");
  if (!row) return ctx.Warnf("warning: %s was not given access from this server's peers: %v", login, row.error());
  auto grants = dbSchemaGrants();
  if (!grants) return ctx.Warnf("warning: %s was not given access from this server's peers: %v", login, grants.error());
  std::string engine = state::DBEngine(node);
  state::DBLimits limits = state::EffectiveDBLimits(node, account);
  // The grants are read once and narrowed to this login by twinGrants. A twin that fails is
  // skipped and the other addresses are still tried.
  for (const std::string& addr : addresses) makeTwin(ctx, *row, addr, engine, twinGrants(*grants, row->User), limits);
  flushPrivileges(ctx);
  ctx.Logf("%s may connect from this server's %d peer address(es)", login, static_cast<int64_t>(addresses.size()));
}

void dbPeerGrant(const opreg::Ctx& ctx, const state::NodeState& node, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return;
  auto grants = dbSchemaGrants();
  if (!grants) return ctx.Warnf("warning: the peer's access could not be granted — the grants could not be read: %v", grants.error());
  auto logins = dbUsers();
  if (!logins) return ctx.Warnf("warning: the peer's access could not be granted — the logins could not be read: %v", logins.error());
  std::string engine = state::DBEngine(node);
  int64_t made = 0;
  for (const dbUser& u : *logins) {
    // Only localhost rows serve as templates. Without this test the twins at other peers would be
    // copied too, repeating the same login. Panel logins get no twin.
    if (u.Host != "localhost" || panelLogin(u.User)) continue;
    // A login that maps to no account is passed over, as the limits below are worked out from the
    // account.
    auto account = dbPrefixAccount("user", u.User);
    if (!account) continue;
    state::DBLimits limits = state::EffectiveDBLimits(node, &*account);
    // made counts pairs of login and address, so 3 logins at 2 addresses count as 6.
    for (const std::string& addr : addresses)
      if (makeTwin(ctx, u, addr, engine, twinGrants(*grants, u.User), limits)) made++;
  }
  flushPrivileges(ctx);
  if (made > 0) ctx.Logf("%d database login(s) may now connect from the peer", made);
}

// The node must already hold the new peer list, because an old address that a current peer still
// uses is kept. With old addresses A and B and current ones B and C, only the logins at A are
// dropped.
void dbPeerRevoke(const opreg::Ctx& ctx, const state::NodeState& node, const std::vector<std::string>& old) {
  std::vector<std::string> current = state::DBPeerAddresses(node);
  auto logins = dbUsers();
  if (!logins) return ctx.Warnf("warning: the peer's access could not be withdrawn — the logins could not be read: %v", logins.error());
  int64_t dropped = 0;
  for (const std::string& addr : old) {
    if (std::find(current.begin(), current.end(), addr) != current.end()) continue;
    for (const dbUser& u : *logins) {
      // Matches on the exact host text, so localhost logins and those of other peers stay. Panel
      // logins are left alone even at a withdrawn address.
      if (u.Host != addr || panelLogin(u.User)) continue;
      if (base::Error err = engineExec(base::Sprintf("DROP USER IF EXISTS %s@%s;", sqlStr(u.User), sqlStr(addr))))
        ctx.Warnf("warning: %s@%s was not dropped: %v", u.User, addr, err);
      else
        dropped++;
    }
  }
  // Nothing was dropped, so there is neither a flush nor a message; this is the usual case when a
  // peer is added for the first time.
  if (dropped == 0) return;
  flushPrivileges(ctx);
  ctx.Logf("%d database login(s) can no longer connect from the machine that was removed", dropped);
}

// 0 stands for unknown: the engine did not answer, returned no row, or gave something that is not
// a number. dbPeerAdd keeps the recorded port in that case.
int64_t dbRunningPort() {
  auto rows = engineRows("SELECT @@port;");
  if (!rows || rows->empty() || (*rows)[0].empty()) return 0;
  auto port = base::ParseInt((*rows)[0][0]);
  return port ? *port : 0;
}

// Without peers the engine gets no TCP listener and is reached by its unix socket. With peers it
// listens on all IPv4 and IPv6 interfaces, and the host part of each login limits where it may
// connect from.
std::string dbBindOf(const state::NodeState& node) {
  return state::DBServesPeers(node) ? "0.0.0.0,::" : "skip-networking";
}

// Without peers the engine opens no TCP port, so another process holding that port cannot explain
// the failure and the error is passed on unchanged.
base::Error withEnginePortHolder(base::Error err, const state::NodeState& node) {
  if (!state::DBServesPeers(node)) return err;
  return sys::withPortHolder(std::move(err), static_cast<int>(state::DBPort(node)), {"mysql"});
}

// Combines two sources: Bind and the peers come from the node record, Listening from the running
// engine. Text compares the two to tell whether a restart is due.
DBPeerList dbPeerListOf(const state::NodeState& node) {
  DBPeerList out;
  out.Bind = dbBindOf(node);
  out.Port = state::DBPort(node);
  for (const state::DBPeer& p : node.Database.Peers) {
    DBPeerView v{p.Node, p.Addresses, p.Added};
    // Sorts the view's own copy of the addresses; the record keeps its order.
    std::sort(v.Addresses.begin(), v.Addresses.end());
    out.Peers.push_back(std::move(v));
  }
  // If the engine does not answer or the row is short, Listening stays empty and Port stays as
  // recorded. A port of 0 does not replace the recorded one either.
  if (auto rows = engineRows(std::string(kDBListeningQuery)); rows && !rows->empty() && (*rows)[0].size() >= 2) {
    out.Listening = (*rows)[0][0];
    if (auto port = base::ParseInt((*rows)[0][1]); port && *port > 0) out.Port = *port;
  }
  return out;
}

std::string DBPeerList::Text() const {
  std::string out = base::Sprintf("DATABASE PEERS (%d of %d), port %d\n", static_cast<int64_t>(Peers.size()), Max, Port);
  out += base::Sprintf("  configured to listen on  %s\n", Bind);
  // An empty Listening means that the engine could not be asked, so no restart is suggested.
  if (!Listening.empty() && Listening != Bind)
    out += base::Sprintf("  the running server is on %s — restart to pick the change up\n", Listening);
  if (Peers.empty()) out += "  none — this server answers on its unix socket only\n";
  for (const DBPeerView& p : Peers) out += base::Sprintf("  %-40s %s\n", p.Node, joined(p.Addresses, ", "));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string DBPeerChange::Text() const {
  std::string out = List.Text();
  // List.Text() ends without a newline, so this line has to bring its own.
  if (Restarted) out += "\n  the database server was restarted to change what it listens on";
  return out;
}

// Turns the comma-separated parameter into a sorted list without duplicates. The first bad piece
// rejects the whole input, so a peer is not recorded with only some of its addresses.
base::Result<std::vector<std::string>> dbPeerAddresses(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    // Without a comma this is npos, and substr then takes the rest of the text as the last piece.
    size_t comma = text.find(',');
    std::string_view piece = base::ascii::TrimSpace(text.substr(0, comma));
    // Empty pieces are skipped, so a doubled or trailing comma does no harm; input made only of
    // commas is caught by the empty check at the end.
    if (!piece.empty()) {
      auto addr = firewall::ParseAddress(piece);
      if (!addr) return base::Fail(opreg::Fail("invalid_address", "addresses", addr.error().Message()));
      // The parser lets ranges through, and they show by the slash in their text. Each address
      // here becomes the host of a login, so a single machine is required.
      if (addr->Text.find('/') != std::string::npos)
        return base::Fail(opreg::Fail(
            "invalid_address", "addresses",
            base::Sprintf("%s is a range: name the peer machine's own addresses, one per family", addr->Text)));
      if (addr->Text == "0.0.0.0" || addr->Text == "::")
        return base::Fail(opreg::Fail("invalid_address", "addresses",
                                      base::Sprintf("%s is not a machine's address: name the peer's own", addr->Text)));
      // Compares the parser's text and not what was typed, so two spellings that it writes alike
      // are kept once.
      if (std::find(out.begin(), out.end(), addr->Text) == out.end()) out.push_back(addr->Text);
    }
    // This must come before remove_prefix: npos + 1 wraps to 0, nothing would be removed and the
    // loop would not end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (out.empty())
    return base::Fail(opreg::Fail("invalid_parameter", "addresses", "name at least one address the peer connects from"));
  std::sort(out.begin(), out.end());
  return out;
}

// The steps depend on their order. The snapshot has to be read before rendering overwrites the
// file, or a rollback would restore the new text. The firewall comes last, so a failed restart
// returns before the rules are touched.
base::Result<DBPeerChange> dbPeersApply(const opreg::Ctx& ctx, const state::NodeState& node, std::string_view message) {
  if (auto saved = node.Save(); !saved) return base::Fail(saved.error());
  state::DBEngineSpec spec = state::DBSpec(node);
  std::string snapshot = dbAccessSnapshot(node);
  auto changed = renderDBAccessConfig(node);
  if (!changed) return base::Fail(changed.error());
  // An unchanged file means that the engine already has these settings, so open connections are
  // not cut by a needless restart.
  if (*changed) {
    ctx.Logf("what the database server listens on changed — restarting %s", spec.Service);
    if (base::Error err = restartWithRollback(ctx, snapshot, spec)) return base::Fail(withEnginePortHolder(err, node));
  }
  if (auto fw = firewall::ApplyFirewall(&ctx, node); !fw) return base::Fail(fw.error());
  ctx.Logf("%s", message);
  return DBPeerChange{dbPeerListOf(node), *changed};
}

namespace {

// Names are stored in lower case without outer spaces, so "Web2.Example.com " and
// "web2.example.com" become the same peer.
std::string peerName(std::string_view given) { return base::ascii::ToLower(base::ascii::TrimSpace(given)); }

// Returns a copy, which stays valid while the caller changes the peer list. An unknown name gives
// an empty list, and dbPeerRevoke then finds nothing to withdraw.
std::vector<std::string> addressesOf(const state::NodeState& node, std::string_view name) {
  for (const state::DBPeer& p : node.Database.Peers)
    if (base::utf8::EqualFold(p.Node, name)) return p.Addresses;
  return {};
}

}  // namespace

base::Result<DBPeerList> dbPeerList(opreg::Ctx&, const DBPeerListParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  return dbPeerListOf(*node);
}

// Also changes the addresses of a peer that is already recorded. The name and the addresses are
// checked before the node is loaded, so bad input fails without touching any state.
base::Result<DBPeerChange> dbPeerAdd(opreg::Ctx& ctx, const DBPeerAddParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  std::string name = peerName(p.Node);
  if (name.empty() || name.find('.') == std::string::npos)
    return base::Fail(opreg::Fail("invalid_parameter", "node",
                                  "name the peer machine by its fully qualified name, such as web2.example.com"));
  auto addresses = dbPeerAddresses(p.Addresses);
  if (!addresses) return base::Fail(addresses.error());
  auto loaded = state::LoadNode();
  if (!loaded) return base::Fail(loaded.error());
  state::NodeState& node = *loaded;
  if (!node.HasRole("db"))
    return base::Fail(opreg::Fail("role_required", "", "this node does not have the db role (kelvctl role add db)"));
  bool known = std::any_of(node.Database.Peers.begin(), node.Database.Peers.end(),
                           [&](const state::DBPeer& peer) { return base::utf8::EqualFold(peer.Node, name); });
  // The ceiling applies only to new names, so a known peer can still change its addresses when the
  // list is full.
  if (!known && static_cast<int64_t>(node.Database.Peers.size()) >= kMaxDBPeers)
    return base::Fail(opreg::Fail("limit_reached", "node",
                                  base::Sprintf("this server already answers for %d machines, which is the ceiling",
                                                kMaxDBPeers)));
  // The running engine's port replaces the recorded one before the access file and the firewall
  // are worked out from the record. An unknown port leaves the record as it is.
  if (int64_t port = dbRunningPort(); port > 0) node.Database.Port = port;
  // Has to be read before SetDBPeer replaces the addresses, or there would be nothing to tell
  // which ones were given up.
  std::vector<std::string> old = addressesOf(node, name);
  std::string added = base::Time::Now().UTC().Format("2006-01-02T15:04:05Z07:00");
  // An unchanged peer is only logged. The steps below run all the same, so repeating the call also
  // restores a missing login or firewall rule.
  if (!state::SetDBPeer(node, name, *addresses, added))
    ctx.Logf("%s was already a peer of this database server", name);
  auto result = dbPeersApply(ctx, node, base::Sprintf("%s may now reach this database server", name));
  if (!result) return result;
  // Grant comes before revoke. If a peer moves from A and B to B and C, twins are made at B and C,
  // then those at A are dropped. Neither call returns an error, so problems there appear as
  // warnings beside a successful result.
  dbPeerGrant(ctx, node, *addresses);
  dbPeerRevoke(ctx, node, old);
  return result;
}

// The addresses are copied before RemoveDBPeer erases them from the record; an unknown name is an
// error here and not a silent success.
base::Result<DBPeerChange> dbPeerRemove(opreg::Ctx& ctx, const DBPeerRemoveParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  std::string name = peerName(p.Node);
  auto loaded = state::LoadNode();
  if (!loaded) return base::Fail(loaded.error());
  state::NodeState& node = *loaded;
  std::vector<std::string> old = addressesOf(node, name);
  if (!state::RemoveDBPeer(node, name))
    return base::Fail(opreg::Fail("not_found", "node", base::Sprintf("%s is not a peer of this database server", name)));
  // The record in memory no longer has this peer, so its addresses count as withdrawn unless
  // another peer shares them. The logins are dropped while the engine is still up, ahead of a
  // possible restart in dbPeersApply.
  dbPeerRevoke(ctx, node, old);
  return dbPeersApply(ctx, node, base::Sprintf("%s can no longer reach this database server", name));
}

// The three operations share one path and differ by HTTP method. Only the two that change
// something are marked Mutates.
void registerDBPeers() {
  opreg::Register<DBPeerListParams, DBPeerList>(
      {.Name = "db.peer.list", .Summary = "List the machines this database server answers for", .Method = "GET",
       .Path = "/v1/database/peers", .CLI = "db peer list"},
      dbPeerList);
  opreg::Register<DBPeerAddParams, DBPeerChange>(
      {.Name = "db.peer.add", .Summary = "Let another Kelvra machine reach this database server", .Method = "PUT",
       .Path = "/v1/database/peers", .CLI = "db peer add", .Mutates = true, .AIHidden = true},
      dbPeerAdd);
  opreg::Register<DBPeerRemoveParams, DBPeerChange>(
      {.Name = "db.peer.remove", .Summary = "Stop letting a machine reach this database server", .Method = "DELETE",
       .Path = "/v1/database/peers", .CLI = "db peer remove", .Mutates = true, .AIHidden = true},
      dbPeerRemove);
}

}  // namespace kelvra::dbserver

// ---- the access file ----------------------------------------------------------------

namespace kelvra::dbserver {

namespace {

// The values handed to the access file's template. Cert and Key are either both set or both empty,
// as dbPeerTLS returns them; CA can be empty on its own.
struct accessValues {
  std::string Bind;
  std::vector<std::string> Peers;
  int64_t Port = 0;
  std::string Cert, Key, CA;
};
KV_RECORD(accessValues, KV_FIELD(Bind, ""), KV_FIELD(Peers, ""), KV_FIELD(Port, ""), KV_FIELD(Cert, ""),
          KV_FIELD(Key, ""), KV_FIELD(CA, ""));

// Used for the snapshot, the rendering and the rollback, which must all name the same file.
constexpr std::string_view kAccessFile = "99-kelvra-access.cnf";
// This path goes into the configuration as it stands, while the copies are written through
// paths::At.
constexpr std::string_view kSSLDir = "/etc/mysql/kelvra-ssl";

// Follows symbolic links, so a certificate that is a link to a regular file is accepted.
bool isFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A host name that can name a directory of the certificate store.
bool pathSafe(std::string_view name) {
  // The name becomes one path component, so "", "." and ".." are refused, as is a slash, which
  // would lead to another directory. A NUL byte would cut the path short once it is passed on as a
  // C string.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// Finds the directory the engine reads its extra configuration from. "!includedir
// /etc/mysql/conf.d/" gives /etc/mysql/conf.d. The default is used when no main file is named,
// when it cannot be read, or when it has no such line.
std::string dbAccessConfDir(const state::DBEngineSpec& spec) {
  std::string dir;
  if (!spec.MyCnf.empty())
    if (auto text = base::ReadFile(paths::At(spec.MyCnf))) {
      std::string_view rest = *text;
      while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = base::ascii::TrimSpace(rest.substr(0, nl));
        // A last line without a newline leaves rest empty, which ends the loop.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.starts_with("!includedir")) continue;
        // 11 is the length of "!includedir"; what follows is the directory.
        std::string_view d = base::ascii::TrimSpace(line.substr(11));
        if (d.ends_with('/')) d.remove_suffix(1);
        // A later line replaces an earlier one. The engine applies the files in order and later
        // settings win, so the last directory is the one where this file takes effect.
        if (!d.empty()) dir = std::string(d);
      }
    }
  return dir.empty() ? "/etc/mysql/conf.d" : dir;
}

std::string dbAccessConfPath(const state::DBEngineSpec& spec) {
  return paths::At(dbAccessConfDir(spec)) + "/" + std::string(kAccessFile);
}

// The engine runs as the mysql user and needs files which that user can read, so it gets its own
// copy with a matching owner.
base::Error copyForDB(const std::string& source, const std::string& target, unsigned mode) {
  auto data = base::ReadFile(source);
  if (!data) return data.error();
  auto wrote = base::WriteFileAtomic(target, *data, mode, {.sync = false});
  if (!wrote) return wrote.error();
  auto ids = sys::userIDs("mysql");
  // Without a mysql user the copy keeps the owner it was written with, and this still counts as
  // success.
  if (!ids) return {};
  if (::chown(target.c_str(), ids->uid, ids->gid) != 0) return base::PathError("chown", target, errno);
  return {};
}

// Chooses the certificate and copies it to where the engine can read it. An empty result means
// that the access file is rendered without TLS paths; this happens without peers, without a
// complete pair, or when the directory or a copy fails.
dbTLSPaths dbPeerTLS(const state::NodeState& node) {
  if (!state::DBServesPeers(node)) return {};
  // The error_code form keeps a failed removal from throwing, and the outcome does not affect the
  // rest.
  std::error_code ec;
  std::filesystem::remove_all(paths::At("/etc/kelvra/rendered/db"), ec);
  std::string cert, key, ca;
  std::string hostDir = paths::Etc() + "/ssl/" + node.Hostname;
  // Both files must exist for the host's own certificate to be used. With only one of them
  // present, the agent's pair is taken, so a certificate is not matched with a key from elsewhere.
  if (pathSafe(node.Hostname) && isFile(hostDir + "/fullchain.pem") && isFile(hostDir + "/privkey.pem")) {
    cert = hostDir + "/fullchain.pem";
    key = hostDir + "/privkey.pem";
  } else {
    cert = paths::AgentDir() + "/node.crt";
    key = paths::AgentDir() + "/node.key";
    // Only the agent's pair comes with a separate CA file; the host's fullchain.pem carries its
    // own chain.
    ca = paths::AgentDir() + "/ca.crt";
  }
  if (!isFile(cert) || !isFile(key)) return {};
  const std::string dir(kSSLDir);
  if (base::MkdirAll(paths::At(dir), 0755)) return {};
  dbTLSPaths out{dir + "/server.crt", dir + "/server.key", ""};
  // If either copy fails, neither path is returned, so the configuration does not name a
  // certificate without its key. The key is readable by its owner only.
  if (copyForDB(cert, paths::At(out.Cert), 0644) || copyForDB(key, paths::At(out.Key), 0600)) return {};
  // The CA is optional: if it is missing or cannot be copied, its path stays empty and the pair is
  // still used.
  if (!ca.empty() && isFile(ca) && !copyForDB(ca, paths::At(dir + "/ca.crt"), 0644)) out.CA = dir + "/ca.crt";
  return out;
}

// The result tells whether the file's content changed, which dbPeersApply uses to decide on a
// restart. The TLS files are put in place first, so the rendered paths point to copies that exist.
base::Result<bool> renderDBAccessConfig(const state::NodeState& node) {
  state::DBEngineSpec spec = state::DBSpec(node);
  std::string dir = paths::At(dbAccessConfDir(spec));
  if (base::Error err = base::MkdirAll(dir, 0755)) return base::Fail(err);
  dbTLSPaths tls = dbPeerTLS(node);
  // The values are matched by position, so their order must follow the fields of accessValues.
  accessValues v{dbBindOf(node), state::DBPeerAddresses(node),
                 state::DBPort(node), tls.Cert, tls.Key, tls.CA};
  sys::ChangeResult r = sys::RenderToFile("db/kelvra-access.cnf.tmpl", dir + "/" + std::string(kAccessFile), v, 0644);
  if (r.err) return base::Fail(r.err);
  return r.changed;
}

// An empty string also stands for a file that was not there, which restartWithRollback takes as
// the order to remove the new one.
std::string dbAccessSnapshot(const state::NodeState& node) {
  auto text = base::ReadFile(dbAccessConfPath(state::DBSpec(node)));
  return text ? *text : "";
}

base::Error restartWithRollback(const opreg::Ctx& ctx, const std::string& snapshot, const state::DBEngineSpec& spec,
                                const EngineWaitSeams& seams) {
  // A restart that systemd reports as done is not enough: the engine must also answer in
  // waitForEngine. Either failure leads to the rollback.
  base::Error failed = sys::Systemctl({"restart", spec.Service});
  if (!failed) failed = waitForEngine(spec, seams);
  if (!failed) return {};
  const std::string path = dbAccessConfPath(spec);
  ctx.Warnf("warning: %s did not come back — putting the previous configuration back", spec.Service);
  base::Error restore;
  // An empty snapshot means there was no earlier file, so going back means deleting the new one.
  // ENOENT is fine then, because the file is already gone.
  if (!snapshot.empty()) {
    auto wrote = base::WriteFileAtomic(path, snapshot, 0644, {.sync = false});
    if (!wrote) restore = wrote.error();
  } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    restore = base::PathError("remove", path, errno);
  }
  // The second restart is not tried when the old file could not be restored, as it would only
  // start the rejected settings again. The errors below wrap the first failure, and the later one
  // appears in the text.
  if (restore)
    return base::Errorf("%s did not restart and its previous configuration could not be restored (%v): %w",
                        spec.Service, restore, failed);
  if (base::Error again = sys::Systemctl({"restart", spec.Service}))
    return base::Errorf("%s did not restart and did not come back on its previous configuration either (%v): %w",
                        spec.Service, again, failed);
  // The engine is running again, yet this is still an error, because the requested change did not
  // take effect and the caller must not go on to the firewall.
  return base::Errorf("%s refused the change and is running on what it had before: %w", spec.Service, failed);
}

}  // namespace kelvra::dbserver
