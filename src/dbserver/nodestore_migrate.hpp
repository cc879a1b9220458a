// Moving the panel's own schemas (kelvra_mail, kelvra_dns) from the customer
// database engine into the node store, and the way back: node.store.status,
// node.store.migrate, node.store.rollback and node.store.remove-legacy.
//
// The copy reads each table whole through the mysql client's batch form and
// writes it with one psql call in one transaction, so a table is either
// replaced whole or left as it was. The node record's store backend switches
// only after every table of every schema has arrived with the same number of
// rows, so the customer engine serves until that moment. Between tables the
// copy only checks for cancellation: it never hands the node write lock to
// a waiting mutation, whose writes into an already-copied table would be
// lost at the switch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "dbserver/nodestore_tables.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::dbserver {

struct StoreTableCount {
  std::string Table;
  int64_t Rows = 0;
};
KV_RECORD(StoreTableCount, KV_FIELD(Table, R"(json:"table")"), KV_FIELD(Rows, R"(json:"rows")"));

struct StoreSchemaView {
  std::string Name;
  std::string Where;
  int64_t Rows = 0;
};
KV_RECORD(StoreSchemaView, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Where, R"(json:"where")"),
          KV_FIELD(Rows, R"(json:"rows")"));

struct NodeStoreView {
  std::string Backend;
  std::string Label;
  std::string MigratedAt;
  bool StoreOnline = false;
  bool LegacyPresent = false;
  std::vector<StoreSchemaView> Schemas;
  std::vector<std::string> Warnings;
  std::string Text() const;
};
KV_RECORD(NodeStoreView, KV_FIELD(Backend, R"(json:"backend")"), KV_FIELD(Label, R"(json:"label")"),
          KV_FIELD(MigratedAt, R"(json:"migrated_at,omitempty")"), KV_FIELD(StoreOnline, R"(json:"store_online")"),
          KV_FIELD(LegacyPresent, R"(json:"legacy_present")"), KV_FIELD(Schemas, R"(json:"schemas")"),
          KV_FIELD(Warnings, R"(json:"warnings,omitempty")"));

struct NodeStoreMigrationView {
  std::string From;
  std::string To;
  bool DryRun = false;
  bool WebmailOnly = false;
  std::vector<StoreTableCount> Mail;
  std::vector<StoreTableCount> DNS;
  int64_t Webmail = 0;
  std::vector<std::string> Skipped;
  std::string Text() const;
};
KV_RECORD(NodeStoreMigrationView, KV_FIELD(From, R"(json:"from")"), KV_FIELD(To, R"(json:"to")"),
          KV_FIELD(DryRun, R"(json:"dry_run")"), KV_FIELD(WebmailOnly, R"(json:"webmail_only,omitempty")"),
          KV_FIELD(Mail, R"(json:"mail,omitempty")"), KV_FIELD(DNS, R"(json:"dns,omitempty")"),
          KV_FIELD(Webmail, R"(json:"webmail,omitempty")"), KV_FIELD(Skipped, R"(json:"skipped,omitempty")"));

struct NodeStoreStatusParams {};
KV_RECORD(NodeStoreStatusParams);
struct NodeStoreRollbackParams {};
KV_RECORD(NodeStoreRollbackParams);

struct NodeStoreMigrateParams {
  bool DryRun = false;
  bool WebmailOnly = false;
};
KV_RECORD(NodeStoreMigrateParams,
          KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" doc:"Report what would move without moving it")~"),
          KV_FIELD(WebmailOnly,
                   R"~(json:"webmail_only" cli:"webmail-only" doc:"Carry only the webmail's own data (allowed on an already-migrated node)")~"));

struct NodeStoreRemoveLegacyParams {
  bool Confirm = false;
};
KV_RECORD(NodeStoreRemoveLegacyParams,
          KV_FIELD(Confirm,
                   R"~(json:"confirm" cli:"confirm" doc:"Required: drop the pre-migration copy, making the move irreversible")~"));

// What the migration needs of the subsystems built on this one; each is
// filled at registration (an empty one fails with a clear error).
struct NodeStoreSchemaHooks {
  // kelvra_dns in the node store with its schema and grants.
  std::function<base::Error(const opreg::Ctx&)> DNSEnsure;
  // kelvra_mail in the node store with its schema and grants.
  std::function<base::Error(const opreg::Ctx&)> MailEnsure;
  // The webmail's own data into its SQLite store; the rows carried.
  std::function<base::Result<int64_t>(opreg::Ctx&)> WebmailMigrate;
  // A copy of the webmail's live store written at that path.
  std::function<base::Error(const opreg::Ctx&, const std::string&)> WebmailCopy;
  // The webmail's live store put back from the copy at that path.
  std::function<base::Error(opreg::Ctx&, const std::string&)> WebmailRestore;
  // The node-wide reconcile (tests replace it).
  std::function<base::Error(opreg::Ctx&, state::NodeState&)> Reconcile;
};
NodeStoreSchemaHooks& nodeStoreHooks();

// The schema in the node store with its tables and grants, by its owner's
// hook.
base::Error storeEnsureSchema(const opreg::Ctx& ctx, const std::string& schema);

// The node's schemas from its roles: "mail" gives kelvra_mail, then "dns"
// gives kelvra_dns.
std::vector<std::string> storeSchemas(const state::NodeState& node);

// Every table of the list copied from the customer engine into the node
// store, counted after; stops at the first failure (earlier tables stay).
base::Result<std::vector<StoreTableCount>> storeCopy(opreg::Ctx& ctx, const std::string& database,
                                                     const std::vector<storeTableSpec>& tables);
// One row of a table as it is read; an error from the sink stops the read.
using StoreRowSink = std::function<base::Error(const std::vector<std::string>& row)>;

// One table of the customer engine through the mysql client's batch form,
// each row (a list of field texts; a NULL of a nullable column reads as an
// empty text) handed to `sink` as soon as its line has arrived; the rows
// read. The sink's error is returned as it is.
base::Result<int64_t> storeReadLegacy(const std::string& database, const std::string& table,
                                      const std::vector<std::string>& columns,
                                      const std::vector<std::string>& nullable, const StoreRowSink& sink);

// The SQL that replaces one node store table in one transaction, in its
// parts: the head opens the transaction and empties the table; each row is
// one INSERT, an empty field of a nullable column written NULL and every
// other field a string literal; the tail moves a serial column's sequence
// to the copied maximum (when rows arrived) and commits.
class StoreTableSQL {
 public:
  explicit StoreTableSQL(const storeTableSpec& t);
  std::string Head() const;
  void AppendRow(std::string& out, const std::vector<std::string>& row) const;
  std::string Tail(int64_t rows) const;

 private:
  const storeTableSpec& t_;
  std::string insert_;
  std::vector<bool> nullable_;
};
// The whole script for the rows at once.
std::string storeWriteSQL(const std::vector<std::vector<std::string>>& rows, const storeTableSpec& t);

// Replaces the node store table with the rows that `read` hands to the sink
// it is given (storeReadLegacy of the same table), in one transaction of one
// psql run. The rows are written in chunks as they come, so neither the
// table nor its SQL is held whole; a read that fails leaves the transaction
// uncommitted and the table as it was. Answers the rows written; the read's
// error comes back as it is, psql's as "writing %s.%s into the node store: %w".
base::Result<int64_t> storeWriteTable(const std::string& database, const storeTableSpec& t,
                                      const std::function<base::Result<int64_t>(const StoreRowSink&)>& read);
// The customer engine's row counts; a table whose count fails is left out.
std::vector<StoreTableCount> storeLegacyCounts(const std::string& database, const std::vector<storeTableSpec>& tables);

base::Result<NodeStoreView> nodeStoreStatus(opreg::Ctx& ctx, const NodeStoreStatusParams& p);
base::Result<NodeStoreMigrationView> nodeStoreMigrate(opreg::Ctx& ctx, const NodeStoreMigrateParams& p);
base::Result<NodeStoreView> nodeStoreRollback(opreg::Ctx& ctx, const NodeStoreRollbackParams& p);
base::Result<NodeStoreView> nodeStoreRemoveLegacy(opreg::Ctx& ctx, const NodeStoreRemoveLegacyParams& p);

// The node store's operations (position 22 of the registration plan).
void registerNodeStore();

}  // namespace kelvra::dbserver
