/*
 * Reports which database engine the node runs and moves the node between MariaDB and MySQL by
 * dump, fresh install and reload. The node record says what should run, while the live server is
 * queried for what it holds. dbEngineSet therefore gathers databases, logins, grants and the data
 * directory path, and writes the dumps, while the old server still answers; only then does
 * engineChange stop it and move its files. From the stop until the loads are done, a failing step
 * returns through change.undo. The two register functions at the end make the results reachable
 * from the operation registry and the advisor.
 */
#include "dbserver/switch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <re2/re2.h>

#include "advisor/hooks.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "base/time.hpp"
#include "dbserver/change.hpp"
#include "dbserver/dumpbin.hpp"
#include "dbserver/engine.hpp"
#include "dbserver/logins.hpp"
#include "dbserver/socket.hpp"
#include "dbserver/sqlquote.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/db.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"

namespace kelvra::dbserver {

namespace {

// These schemas belong to the panel, not to a customer. They are left out of the customer count,
// and left out of a switch only while the node store's backend is "postgres".
constexpr std::string_view kPanelSchemas[] = {"kelvra_mail", "kelvra_dns", "kelvra_roundcube"};
// The server's own schemas are not dumped, since a freshly installed engine brings its own.
// Accounts live in "mysql", which is why the switch carries logins and grants separately.
constexpr std::string_view kSystemSchemas[] = {"information_schema", "performance_schema", "mysql", "sys"};

bool among(std::string_view name, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// systemctl is-active exits non-zero for a unit that is not active, so an error of any kind here
// reads as "not running".
bool isActive(const std::string& unit) { return !sys::Systemctl({"is-active", "--quiet", unit}); }

}  // namespace

// ---- show ------------------------------------------------------------------------

base::Result<DBEngineView> dbEngineShow() {
  // Only an unreadable node record makes the call fail. A missing role or a stopped engine returns
  // a partly filled view with a warning, and a query that fails just leaves its fields at their
  // defaults.
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  state::DBEngineSpec spec = state::DBSpec(*node);
  DBEngineView v;
  v.Engine = spec.Name;
  v.Label = spec.Label;
  v.AuthPlugin = state::DBAuthPlugin(*node);
  v.Running = isActive(spec.Service);
  if (spec.Name == "mariadb") {
    state::DBSeriesSpec series = state::DBSeriesSpecOf(*node);
    // One clock reading serves both calls below, so the support state and its note are judged at
    // the same instant.
    base::Time now = base::Time::Now();
    v.Series = series.ID;
    v.SeriesEOL = series.EOL;
    v.SeriesSupport = state::DBSeriesSupport(now, series);
    v.SeriesNote = state::DBSeriesSupportNote(now, series);
  }
  // What follows these two early returns needs a running server or comes after parts that do, so
  // Bind and Peers stay empty here too, although they come from the node record.
  if (!node->HasRole("db")) {
    v.Warnings.push_back("this node does not have the db role");
    return v;
  }
  if (!v.Running) {
    v.Warnings.push_back(base::Sprintf("%s is not running — kelvctl reconcile starts it", spec.Service));
    return v;
  }
  if (auto version = engineQuery("SELECT VERSION();")) v.Version = *version;
  if (auto plugin = engineQuery("SELECT plugin FROM mysql.user WHERE user='root' AND host='localhost';"))
    v.RootSocketAuth = *plugin == spec.SocketPlugin;
  // The two figures can differ: with a backend other than "postgres", two customer databases plus
  // kelvra_mail give three names in CarriedBySwitch but a count of 2.
  if (auto dbs = userDatabases()) {
    v.CarriedBySwitch = *dbs;
    v.Databases = static_cast<int64_t>(
        std::count_if(dbs->begin(), dbs->end(), [](const std::string& d) { return !among(d, kPanelSchemas); }));
  }
  v.Host = "localhost";
  // The size check guards the three columns read below. With networking off, the third column is
  // the text "skip-networking" in place of an address. A port that does not parse becomes 0, which
  // Text() shows as a socket-only connection.
  if (auto rows = engineRows("SELECT @@port, @@socket, IF(@@skip_networking, 'skip-networking', @@bind_address);");
      rows && !rows->empty() && (*rows)[0].size() > 2) {
    const auto& r = (*rows)[0];
    auto port = base::ParseInt(r[0]);
    v.Port = port ? *port : 0;
    v.Socket = r[1];
    v.Listening = r[2];
  }
  v.Bind = dbBindOf(*node);
  for (const state::DBPeer& p : node->Database.Peers) v.Peers.push_back(p.Node);
  return v;
}

base::Result<DBEngineView> dbEngineShowOp(opreg::Ctx&, const DBEngineShowParams&) { return dbEngineShow(); }

std::string DBEngineView::Text() const {
  std::string out = base::Sprintf("engine     %s (%s)\n", Engine, Label);
  if (!Version.empty()) out += base::Sprintf("version    %s\n", Version);
  if (!Series.empty()) out += base::Sprintf("series     %s (%s, end of life %s)\n", Series, SeriesSupport, SeriesEOL);
  out += base::Sprintf("service    %s\n", Running ? "running" : "NOT running");
  out += base::Sprintf("root auth  %s\n", RootSocketAuth ? "unix socket" : "NOT socket — password authentication");
  out += base::Sprintf("new users  %s\n", AuthPlugin == "native" ? "mysql_native_password (portable between engines)"
                                                                  : "the engine's own default");
  out += base::Sprintf("databases  %d\n", Databases);
  if (!CarriedBySwitch.empty()) out += base::Sprintf("a switch would carry  %s\n", joined(CarriedBySwitch, ", "));
  if (Port > 0) {
    out += base::Sprintf("connect    host %s, port %d, socket %s\n", Host, Port, Socket);
  } else if (!Socket.empty()) {
    // A server on no TCP port reports port 0.
    out += base::Sprintf("connect    host %s, socket %s\n", Host, Socket);
  }
  if (!Peers.empty())
    out += base::Sprintf("serves     %s — they connect to this machine by name, not to localhost\n", joined(Peers, ", "));
  if (!Bind.empty()) {
    out += base::Sprintf("listens    %s", Bind);
    // Bind is what the node record asks for and Listening is what the running server reported. If
    // that query gave no answer, Listening is empty and no restart is suggested.
    if (!Listening.empty() && Listening != Bind)
      out += base::Sprintf(" (the running server is still on %s — restart to pick it up)", Listening);
    out += "\n";
  }
  for (const std::string& w : Warnings) out += base::Sprintf("\nwarning: %s\n", w);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string DBMigrationView::Text() const {
  // From and To are equal only when no move took place, so the counts and the dump directory have
  // nothing to show.
  if (From == To) return base::Sprintf("[kelvra] this node already runs %s", To);
  std::string out = base::Sprintf("[kelvra] engine switched: %s -> %s\n", From, To);
  out += base::Sprintf("  databases  %d migrated\n", static_cast<int64_t>(Databases ? Databases->size() : 0));
  out += base::Sprintf("  users      %d migrated\n", static_cast<int64_t>(Users ? Users->size() : 0));
  if (!Unmigrated.empty()) {
    out += base::Sprintf("  NOT migrated: %s\n", joined(Unmigrated, ", "));
    out += "  Their databases are there; their password is not portable to this\n";
    out += "  engine. Give each a new one with: kelvctl db passwd <user>\n";
  }
  out += base::Sprintf("  kept       %s (dump + the previous data directory)\n", DumpDir);
  for (const std::string& w : Warnings) out += base::Sprintf("\nwarning: %s\n", w);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// ---- what a switch carries ---------------------------------------------------------

std::string runningDataDir() {
  // This has to be asked before the engine is stopped; afterwards the query fails and the default
  // path comes back, even for a server whose data lies elsewhere.
  auto dir = engineQuery("SELECT @@datadir;");
  if (!dir || dir->empty()) return "/var/lib/mysql";
  std::string d = *dir;
  if (d.ends_with('/')) d.pop_back();
  return d;
}

base::Result<std::vector<std::string>> userDatabases() {
  auto out = sys::RunInput("", "mysql", {"--protocol=socket", "-N", "-B", "-e", "SHOW DATABASES;"});
  if (!out) return base::Fail(out.error());
  // A node record that cannot be read leaves storeServes false, so the panel schemas stay in the
  // list instead of being dropped from it unnoticed.
  auto node = state::LoadNode();
  bool storeServes = node && node->Store.Backend == "postgres";
  std::vector<std::string> names;
  std::string_view text = *out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // In batch output a tab or newline inside a name arrives escaped, so splitting at raw newlines
    // cuts between names only. Trimming comes before unescaping, so such a character at the edge
    // of a name survives.
    std::string name = unescapeField(base::ascii::TrimSpace(text.substr(0, nl)));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (name.empty() || among(name, kSystemSchemas) || (storeServes && among(name, kPanelSchemas))) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> storeSchemasInCustomerEngine() {
  std::vector<std::string> out;
  for (std::string_view s : kPanelSchemas) {
    auto n = engineQuery(
        base::Sprintf("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name=%s;", sqlStr(s)));
    if (n && *n != "0") out.emplace_back(s);
  }
  return out;
}

std::vector<std::string> storeSchemasLeftBehind(const state::NodeState& node) {
  // With another backend, userDatabases lists the panel schemas and the switch carries them, so
  // none are left behind. Without LegacyPresent the server is not asked at all.
  if (node.Store.Backend != "postgres" || !node.Store.LegacyPresent) return {};
  return storeSchemasInCustomerEngine();
}

// ---- dump and load ---------------------------------------------------------------------

base::Error dumpDatabases(const opreg::Ctx& ctx, const std::vector<std::string>& databases, const std::string& dir,
                          bool force) {
  ctx.Logf("dumping %d database(s) to %s", static_cast<int64_t>(databases.size()), dir);
  for (const std::string& database : databases) {
    // loadDatabases builds the same path from the directory and dumpFileName, so the two must keep
    // agreeing on it.
    const dumpedDatabase dumped = dumpDatabase(database, dir + "/" + dumpFileName(database));
    for (const std::string& r : dumped.remade)
      ctx.Logf("%s of %s is carried in utf8mb4", r, database);
    if (dumped.whole()) continue;
    // The first dump that is not whole ends the loop. The message can say that nothing has been
    // changed because dbEngineSet dumps before it stops the old engine.
    if (!force)
      return base::Errorf("the database %s cannot be carried, nothing has been changed: %s", database, dumped.Why());
    ctx.Warnf("the database %s is carried as its dump holds it (--force): %s", database, dumped.Why());
  }
  return {};
}

base::Result<int64_t> loadDatabases(const opreg::Ctx& ctx, const std::vector<std::string>& databases,
                                    const std::string& dir, std::string_view engine,
                                    std::vector<std::string>& warnings) {
  // The sum runs over all databases: loads that rewrote 3, 0 and 2 statements return 5. On a
  // failure the count is dropped, but warnings already added stay with the caller.
  int64_t rewritten = 0;
  for (const std::string& database : databases) {
    ctx.Logf("loading %s", database);
    auto loaded = loadDatabaseDump(ctx, database, dir + "/" + dumpFileName(database), engine, warnings);
    if (!loaded) return base::Fail(base::Errorf("the database %s: %w", database, loaded.error()));
    rewritten += *loaded;
  }
  return rewritten;
}

// ---- the switch --------------------------------------------------------------------------

base::Result<state::NodeState> loadDBNodeAsRoot() {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (!node->HasRole("db"))
    return base::Fail(opreg::Fail("role_required", "", "this node does not have the db role (kelvctl role add db)"));
  return node;
}

base::Result<DBMigrationView> dbEngineSet(opreg::Ctx& ctx, const DBEngineSetParams& p) {
  auto loaded = loadDBNodeAsRoot();
  if (!loaded) return base::Fail(loaded.error());
  state::NodeState& node = *loaded;
  // The name is checked before DBSpecFor turns it into a spec, so an unknown engine is refused
  // before anything is read from the server or written.
  if (!state::FindDBEngine(p.Engine))
    return base::Fail(opreg::Fail("invalid_parameter", "engine",
                                  base::Sprintf("unknown engine %q — one of: mariadb, mysql", opreg::Clip(p.Engine))));
  state::DBEngineSpec target = state::DBSpecFor(p.Engine, state::DBSeries(node));
  std::string current = state::DBEngine(node);
  DBMigrationView view;
  view.From = current;
  view.To = target.Name;
  // This changes only the loaded record. An empty parameter keeps the plugin the node already has.
  if (!p.AuthPlugin.empty()) node.Database.AuthPlugin = p.AuthPlugin;

  // Asking for the engine already in use still has an effect: a new AuthPlugin is saved and the
  // node is reconciled. Databases and Users stay null in the returned view.
  if (current == target.Name) {
    if (auto saved = node.Save(); !saved) return base::Fail(saved.error());
    if (base::Error err = lifecycle::reconcile(ctx, node)) return base::Fail(err);
    ctx.Logf("this node already runs %s", target.Label);
    return view;
  }

  ctx.Logf("switching %s -> %s: reading what has to move", current, target.Name);
  // From here to runningDataDir the old server must be up, because what these calls return cannot
  // be queried once it has stopped.
  auto databases = userDatabases();
  if (!databases) return base::Fail(databases.error());
  // A non-empty list means the store backend is "postgres", so userDatabases has already skipped
  // these schemas. They are neither dumped nor loaded, and survive only inside the data directory
  // moved aside.
  std::vector<std::string> leftBehind = storeSchemasLeftBehind(node);
  if (!leftBehind.empty()) {
    std::string names = joined(leftBehind, " and ");
    ctx.Warnf(
        "[kelvra] the pre-migration copy of %s stays in the %s data directory\n         that is moved aside, and is "
        "not loaded into %s. `kelvctl node store\n         rollback` will no longer have anything to point back at.\n",
        names, current, target.Name);
    view.Warnings.push_back(base::Sprintf(
        "%s stayed behind in the %s data directory; the node store keeps serving them, and `node store rollback` is "
        "no longer available",
        names, current));
  }
  auto users = dbUsers();
  if (!users) return base::Fail(users.error());
  auto grants = dbSchemaGrants();
  if (!grants) return base::Fail(grants.error());
  std::string dataDir = runningDataDir();

  std::string dir = dbMigrateDir() + "/" + utcStamp();
  // The chmod that follows is not subject to the umask and also covers a directory that was
  // already there, so the dumps lie where only the owner can enter.
  if (base::Error err = base::MkdirAll(dir, 0700)) return base::Fail(err);
  ::chmod(dir.c_str(), 0700);
  view.DumpDir = dir;
  // A failed dump returns without an undo, since the old engine is still running and its data
  // directory has not been touched.
  if (base::Error err = dumpDatabases(ctx, *databases, dir, p.Force)) return base::Fail(err);

  std::vector<dbUser> portable;
  // A login that is not portable does not stop the switch. Its databases are still carried, and
  // its name goes into the view, without the host, so that its owner can be given a new password.
  for (const dbUser& u : *users) {
    if (u.portableTo(target.Name))
      portable.push_back(u);
    else
      view.Unmigrated.push_back(u.User);
  }
  // An explicit AuthPlugin wins over this. Without one, a single portable mysql_native_password
  // account is enough to set the whole node to "native" when the target is MySQL.
  if (target.Name == "mysql" && p.AuthPlugin.empty() &&
      std::any_of(portable.begin(), portable.end(), [](const dbUser& u) { return u.Plugin == "mysql_native_password"; })) {
    node.Database.AuthPlugin = "native";
    view.Warnings.push_back(
        "this node now creates users with mysql_native_password, so the existing password hashes keep working. "
        "MySQL 9.x removes that plugin — see docs/database.md");
  }

  const std::string dataPath = paths::At(dataDir);
  struct stat st;
  // Checking before the stop means that a wrong or missing path ends the switch with the old
  // engine still serving. This also catches the default path that runningDataDir falls back to.
  if (::stat(dataPath.c_str(), &st) != 0)
    return base::Fail(base::Errorf("the %s data directory (%s) is not there — refusing to switch without a copy of it",
                                   current, dataDir));
  // From the stop on, a step that fails puts the old engine back, running.
  engineChange change(ctx, node, dataDir);
  if (base::Error err = change.stop()) return base::Fail(change.undo(err));
  // For a node leaving MariaDB this is "datadir-mariadb" beside the dumps, so one directory holds
  // both ways back. The files move only after the stop, as a running server would still be writing
  // to them.
  std::string kept = dir + "/datadir-" + current;
  ctx.Logf("keeping the %s data directory (%s) at %s", current, dataDir, kept);
  if (base::Error err = change.moveAside(kept))
    return base::Fail(change.undo(base::Errorf("move %s aside: %w", dataDir, err)));
  node.Database.Engine = target.Name;
  // The legacy copies have left with the old data directory. With the flag cleared,
  // storeSchemasLeftBehind returns nothing on a later switch.
  if (!leftBehind.empty()) node.Store.LegacyPresent = false;
  if (base::Error err = change.record()) return base::Fail(change.undo(err));

  if (base::Error err = installEngine(ctx, node, target)) return base::Fail(change.undo(err));
  // The logins first: each account's database is loaded by a login limited
  // to it, which hands what the dump defines to her own login.
  view.Users = std::vector<std::string>{};
  for (const dbUser& u : portable) {
    // Grants are keyed by user and host, such as "alice@localhost", so the same user name on two
    // hosts keeps separate rights. An account without an entry is created with an empty grant
    // list.
    std::vector<schemaGrant> mine;
    if (auto it = grants->find(u.User + "@" + u.Host); it != grants->end()) mine = it->second;
    if (base::Error err = u.create(target.Name, mine))
      return base::Fail(change.undo(base::Errorf("recreate %s: %w", u.User, err)));
    view.Users->push_back(u.User);
  }
  // Makes the server reread its grant tables before the loads, which depend on the logins just
  // created.
  if (base::Error err = engineExec("FLUSH PRIVILEGES;")) return base::Fail(change.undo(err));
  ctx.Logf("loading %d database(s) back", static_cast<int64_t>(databases->size()));
  auto rewritten = loadDatabases(ctx, *databases, dir, target.Name, view.Warnings);
  if (!rewritten)
    return base::Fail(change.undo(base::Errorf("load the dump into %s: %w", target.Name, rewritten.error())));
  if (*rewritten > 0)
    view.Warnings.push_back(base::Sprintf(
        "%d statement(s) named a MariaDB-only collation (…_uca1400_…) and were loaded as the same character set's "
        "_unicode_ci — those columns now sort by UCA 4.0.0 instead of 14.0.0",
        *rewritten));
  // Set only once every load has succeeded, so a non-null list means that the data is in the new
  // engine.
  view.Databases = *databases;
  // By now the logins and data are in the new engine, so a reconcile error is returned as it is,
  // without going through change.undo.
  if (base::Error err = lifecycle::reconcile(ctx, node)) return base::Fail(err);
  ctx.Logf("engine is now %s", target.Label);
  return view;
}

void registerDBEngine() {
  // Both operations share one path and are told apart by method: GET shows the engine, PUT
  // switches it.
  opreg::Register<DBEngineShowParams, DBEngineView>(
      {.Name = "db.engine.show", .Summary = "Show the database engine this node runs", .Method = "GET",
       .Path = "/v1/database/engine", .CLI = "db engine show", .Aliases = {"db engine status"}},
      dbEngineShowOp);
  opreg::Register<DBEngineSetParams, DBMigrationView>(
      {.Name = "db.engine.set", .Summary = "Switch this node between MariaDB and Oracle MySQL", .Method = "PUT",
       .Path = "/v1/database/engine", .CLI = "db engine set", .Mutates = true, .AIHidden = true},
      dbEngineSet);
}

void registerAdvisorHooks() {
  // Each call of the hook runs dbEngineShow again, so the facts are current. Version can be empty
  // without an error, for instance while the engine is stopped.
  advisor::advisorHooks().dbEngine = []() -> base::Result<advisor::engineFacts> {
    auto view = dbEngineShow();
    if (!view) return base::Fail(view.error());
    return advisor::engineFacts{.Label = view->Label, .Version = view->Version};
  };
}

}  // namespace kelvra::dbserver
