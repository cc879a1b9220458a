// Which engine the node runs (db.engine.show) and the switch between MariaDB
// and Oracle MySQL (db.engine.set).
//
// The switch is not done in place: every customer database is dumped into a
// time-stamped directory under /var/lib/kelvra/db-migrate, the old engine
// is stopped and its data directory moved into that same directory, the new
// engine is installed fresh, the portable logins created again with their
// schema grants and the dump loaded (an account's database by a login
// limited to it, dbload.hpp); the node-wide reconcile converges the
// rest. Nothing is deleted: the dump and the previous data directory are the
// way back. db.engine.set mutates and runs under the node write lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "dbserver/dbdump.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::dbserver {

struct DBEngineShowParams {};
KV_RECORD(DBEngineShowParams);

struct DBEngineSetParams {
  std::string Engine;
  std::string AuthPlugin;
  bool Force = false;
};
KV_RECORD(DBEngineSetParams,
          KV_FIELD(Engine, R"~(json:"engine" arg:"1" doc:"Database engine to run on this node")~"),
          KV_FIELD(AuthPlugin, R"~(json:"auth_plugin" cli:"auth-plugin" enum:"default,native" doc:"Password plugin for new users: default (engine's own) or native (mysql_native_password)")~"),
          KV_FIELD(Force, R"~(json:"force" cli:"force" default:"false" doc:"Switch even when the dump reports an error (that database is left behind)")~"));

struct DBEngineView {
  std::string Engine;
  std::string Label;
  std::string Series;
  std::string SeriesSupport;
  std::string SeriesEOL;
  std::string SeriesNote;
  bool Running = false;
  std::string Version;
  std::string AuthPlugin;
  bool RootSocketAuth = false;
  int64_t Databases = 0;
  std::vector<std::string> CarriedBySwitch;
  std::vector<std::string> Warnings;
  std::string Host;
  int64_t Port = 0;
  std::string Socket;
  std::vector<std::string> Peers;
  std::string Bind;
  std::string Listening;
  std::string Text() const;
};
KV_RECORD(DBEngineView, KV_FIELD(Engine, R"(json:"engine")"), KV_FIELD(Label, R"(json:"label")"),
          KV_FIELD(Series, R"(json:"series,omitempty")"), KV_FIELD(SeriesSupport, R"(json:"series_support,omitempty")"),
          KV_FIELD(SeriesEOL, R"(json:"series_eol,omitempty")"), KV_FIELD(SeriesNote, R"(json:"series_note,omitempty")"),
          KV_FIELD(Running, R"(json:"running")"), KV_FIELD(Version, R"(json:"version,omitempty")"),
          KV_FIELD(AuthPlugin, R"(json:"auth_plugin")"), KV_FIELD(RootSocketAuth, R"(json:"root_socket_auth")"),
          KV_FIELD(Databases, R"(json:"databases")"),
          KV_FIELD(CarriedBySwitch, R"(json:"carried_by_switch,omitempty")"),
          KV_FIELD(Warnings, R"(json:"warnings,omitempty")"), KV_FIELD(Host, R"(json:"host,omitempty")"),
          KV_FIELD(Port, R"(json:"port,omitempty")"), KV_FIELD(Socket, R"(json:"socket,omitempty")"),
          KV_FIELD(Peers, R"(json:"peers,omitempty")"), KV_FIELD(Bind, R"(json:"bind,omitempty")"),
          KV_FIELD(Listening, R"(json:"listening,omitempty")"));

struct DBMigrationView {
  std::string From;
  std::string To;
  std::optional<std::vector<std::string>> Databases;  // null when nothing moved
  std::optional<std::vector<std::string>> Users;
  std::vector<std::string> Unmigrated;
  std::string DumpDir;
  std::vector<std::string> Warnings;
  std::string Text() const;
};
KV_RECORD(DBMigrationView, KV_FIELD(From, R"(json:"from")"), KV_FIELD(To, R"(json:"to")"),
          KV_FIELD(Databases, R"(json:"databases")"), KV_FIELD(Users, R"(json:"users")"),
          KV_FIELD(Unmigrated, R"(json:"unmigrated_users,omitempty")"), KV_FIELD(DumpDir, R"(json:"dump_dir")"),
          KV_FIELD(Warnings, R"(json:"warnings,omitempty")"));

// The start of a mutating engine operation: root, the node record, the db
// role (role_required without it).
base::Result<state::NodeState> loadDBNodeAsRoot();

base::Result<DBEngineView> dbEngineShow();
// The engine's label and version for the advisor's runtime pass.
void registerAdvisorHooks();
base::Result<DBEngineView> dbEngineShowOp(opreg::Ctx& ctx, const DBEngineShowParams& p);
base::Result<DBMigrationView> dbEngineSet(opreg::Ctx& ctx, const DBEngineSetParams& p);

// Dumps each database into <dir>/<dumpFileName> (0600), one consistent
// snapshot of each (dbdump.hpp). A database whose dump fails or is not
// whole stops with its name and why, before anything changes, unless
// `force`, which only warns and carries what its dump holds.
base::Error dumpDatabases(const opreg::Ctx& ctx, const std::vector<std::string>& databases, const std::string& dir,
                          bool force);
// Loads each database's dump from `dir` into the running `engine`
// (loadDatabaseDump: an account's by a login limited to it, which hands
// what it defines to her own login, so the logins are made first); the
// rewritten lines counted, what the loads warned of added to `warnings`.
// Stops at the first that fails, naming it.
base::Result<int64_t> loadDatabases(const opreg::Ctx& ctx, const std::vector<std::string>& databases,
                                    const std::string& dir, std::string_view engine,
                                    std::vector<std::string>& warnings);

// The server's data directory (one trailing "/" cut); /var/lib/mysql when
// it does not answer.
std::string runningDataDir();
// The customer databases, sorted: every database but the system schemas,
// and but the panel's own while the node store serves them.
base::Result<std::vector<std::string>> userDatabases();
// The panel schemas still in the customer engine although the node store
// serves them (the store backend "postgres" with legacy copies kept).
std::vector<std::string> storeSchemasLeftBehind(const state::NodeState& node);
// Which of kelvra_mail, kelvra_dns, kelvra_roundcube the customer engine
// holds; a failing question counts as absent.
std::vector<std::string> storeSchemasInCustomerEngine();

// db.engine.show and db.engine.set.
void registerDBEngine();

}  // namespace kelvra::dbserver
